#include "SlaveLink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace linksim {

bool SlaveLink::Point(const std::string& path, const std::string& target, std::string* error) {
    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
        *error = path + " exists and is not a symbolic link";
        return false;
    }
    // A new link beside it, renamed over it: the name is never missing.
    const std::string fresh = path + ".new-" + std::to_string(getpid());
    unlink(fresh.c_str());
    if (symlink(target.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), path.c_str()) != 0) {
        *error = "cannot link " + path + ": " + std::strerror(errno);
        unlink(fresh.c_str());
        return false;
    }
    m_path = path;
    m_target = target;
    return true;
}

void SlaveLink::Remove() {
    if (m_path.empty()) return;
    // Someone may have pointed the name elsewhere since: that link is theirs.
    std::vector<char> now(m_target.size() + 2);
    const ssize_t length = readlink(m_path.c_str(), now.data(), now.size());
    if (length >= 0 && std::string(now.data(), static_cast<size_t>(length)) == m_target) unlink(m_path.c_str());
    m_path.clear();
}

}  // namespace linksim
