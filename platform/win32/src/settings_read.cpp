// Reading the settings file's bytes: only a regular file, and only up to the size limit, so that
// a directory, a FIFO nobody writes, a device or a huge file named by mistake cannot stop, hang
// or swamp the process that reads its settings.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <filesystem>
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "registry_file.h"
#include "win32/Registry.h"

namespace win32::detail {
namespace {

std::string TooLarge() {
    char text[80];
    std::snprintf(text, sizeof(text), "larger than the limit of %u bytes (1 MiB)", static_cast<unsigned>(kSettingsFileLimit));
    return text;
}

SettingsFileBytes Refused(std::string problem) {
    SettingsFileBytes result;
    result.state = SettingsFileBytes::State::Refused;
    result.problem = std::move(problem);
    return result;
}

#if !defined(_WIN32)

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// What a path that is not a regular file is instead, for the reason's brackets.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

std::string NotRegular(mode_t mode) { return std::string("not a regular file (") + KindOf(mode) + ")"; }

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

#endif

}  // namespace

#if !defined(_WIN32)

SettingsFileBytes ReadSettingsFileBytes(const std::string& path) {
    // Non-blocking: the open of a FIFO without a writer returns at once instead of waiting for one.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return SettingsFileBytes();  // no settings file: the usual case
        struct stat what {};
        if (::stat(path.c_str(), &what) == 0 && !S_ISREG(what.st_mode)) return Refused(NotRegular(what.st_mode));
        return Refused("cannot be opened: " + ErrnoText(error));
    }
    struct stat what {};
    if (::fstat(file.get(), &what) != 0) return Refused("cannot be read: " + ErrnoText(errno));
    if (!S_ISREG(what.st_mode)) return Refused(NotRegular(what.st_mode));
    if (what.st_size < 0 || static_cast<unsigned long long>(what.st_size) > kSettingsFileLimit) return Refused(TooLarge());

    // A file that grows while it is read is still held to the limit: one byte more than it is
    // read at most, and that byte refuses the file.
    SettingsFileBytes result;
    result.state = SettingsFileBytes::State::Read;
    result.bytes.resize(static_cast<size_t>(what.st_size) + 1);
    size_t have = 0;
    for (;;) {
        if (have == result.bytes.size()) {
            if (have > kSettingsFileLimit) return Refused(TooLarge());
            result.bytes.resize(std::min(kSettingsFileLimit + 1, have * 2 + 4096));
        }
        const ssize_t got = ::read(file.get(), &result.bytes[have], result.bytes.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Refused("cannot be read: " + ErrnoText(errno));
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    if (have > kSettingsFileLimit) return Refused(TooLarge());
    result.bytes.resize(have);
    return result;
}

#else

// Windows: only the tools that check or import a settings file read one; the link layer reads
// the registry itself.
SettingsFileBytes ReadSettingsFileBytes(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) return SettingsFileBytes();
    if (error) return Refused("cannot be opened: " + error.message());
    if (status.type() == fs::file_type::directory) return Refused("not a regular file (a directory)");
    if (status.type() != fs::file_type::regular) return Refused("not a regular file");
    const auto size = fs::file_size(path, error);
    if (error) return Refused("cannot be read: " + error.message());
    if (size > kSettingsFileLimit) return Refused(TooLarge());
    std::ifstream file(path, std::ios::binary);
    if (!file) return Refused("cannot be opened");
    SettingsFileBytes result;
    result.state = SettingsFileBytes::State::Read;
    result.bytes.resize(kSettingsFileLimit + 1);
    file.read(&result.bytes[0], static_cast<std::streamsize>(result.bytes.size()));
    const auto have = static_cast<size_t>(file.gcount());
    if (have > kSettingsFileLimit) return Refused(TooLarge());
    result.bytes.resize(have);
    return result;
}

#endif

}  // namespace win32::detail
