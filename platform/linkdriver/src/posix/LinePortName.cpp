// POSIX: a port is a tty's path. A relative one is resolved against the working directory.

#include "LinePortName.h"

#include <cerrno>
#include <climits>

#include <sys/stat.h>
#include <unistd.h>

namespace linkdriver::detail {

bool NamesPort(const std::string& name) {
    // The system's device names (\\.\SimPrinter0) are never files of the working directory.
    if (!name.empty() && name[0] == '\\') return false;
    if (!name.empty() && name[0] == '/') return true;
    // A relative path is ours only when it names something in the working directory (a
    // dangling symlink too, which the open then reports): a bare word that is nothing there
    // stays "no such device" for the other backends.
    struct stat status {};
    return lstat(name.c_str(), &status) == 0 || errno == ENAMETOOLONG || errno == ELOOP;
}

bool PortPath(const std::string& name, std::string* path, std::string* error) {
    *path = name;
    if (name[0] == '/') return true;
    // Resolved once, at the open: a later reopen finds the same line whatever the working
    // directory has become.
    char here[PATH_MAX];
    if (getcwd(here, sizeof(here)) == nullptr) {
        *error = "the working directory, which the relative path '" + name + "' needs, is unknown";
        return false;
    }
    *path = std::string(here) + "/" + name;
    if (path->size() > kLongestPath) {
        *error = "the path is " + std::to_string(path->size()) +
                 " characters long in the working directory, more than the " + std::to_string(kLongestPath) +
                 " a path may have";
        return false;
    }
    return true;
}

}  // namespace linkdriver::detail
