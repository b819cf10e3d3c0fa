// Trace files: the directory rule, opening, and whole-line writes.

#include "TraceFiles.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "win32/Crt.h"

namespace tracelibs::detail {
namespace {

const char kDirectoryVariable[] = "LL_TRACE_DIR";

#if defined(_WIN32)
// Binary: the runtime would otherwise write every "\n" as "\r\n".
const int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_BINARY | O_NOINHERIT;
const int kStandardError = 2;
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
#else
// O_APPEND puts each write at the current end of the file, so reopening a trace adds to it.
// O_CLOEXEC keeps the descriptor out of programs this process executes.
const int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
const int kStandardError = STDERR_FILENO;
bool IsSeparator(char c) { return c == '/'; }
#endif

// Folds errno values into the few Win32 codes the sinks report; one without a case becomes
// ERROR_GEN_FAILURE. A missing trace directory, for example, gives ENOENT and so
// ERROR_PATH_NOT_FOUND.
DWORD Win32Error(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace

TraceTarget OpenTraceTarget(const WCHAR* name, const char* suffix) {
    TraceTarget target;
    const char* directory = std::getenv(kDirectoryVariable);
    if (directory != nullptr && std::string(directory) == "-") {
        // owned stays false here, which is what makes CloseTraceTarget leave standard error open.
        target.fd = kStandardError;
        return target;
    }
    const size_t length = std::wcslen(name);
    // Sized for the worst case of four UTF-8 bytes a character, then cut to the bytes really
    // produced.
    std::string file(length * 4 + 1, '\0');
    file.resize(WideToUtf8(name, length, &file[0], file.size()));
    // Replacing after the conversion is sound because every byte of a multibyte UTF-8 character is
    // 0x80 or above and cannot match a separator.
    for (char& c : file) {
        if (IsSeparator(c)) c = '_';
    }
    std::string path;
    // An unset or empty variable leaves the path relative, hence in the working directory. The
    // test for empty also guarantees that path.back() has a character to read.
    if (directory != nullptr && directory[0] != 0) {
        path = directory;
        if (!IsSeparator(path.back())) path += '/';
    }
    path += file;
    path += suffix;
    target.fd = ::open(path.c_str(), kOpenFlags, 0644);
    if (target.fd < 0) {
        target.error = Win32Error(errno);
    } else {
        target.owned = true;
    }
    return target;
}

void CloseTraceTarget(TraceTarget& target) {
    if (target.owned) ::close(target.fd);
    // Back to fd -1 and not owned, so closing the same target again does nothing.
    target = TraceTarget();
}

size_t EncodeLine(const WCHAR* text, size_t length, char* out) {
    // One byte is kept back for the newline.
    size_t size = WideToUtf8(text, length, out, kLineBytes - 1);
    out[size++] = '\n';
    return size;
}

DWORD WriteLine(int fd, const char* bytes, size_t size) {
    // An interrupted write is repeated; a partial one continues behind the bytes taken, so 60 of
    // 100 leaves 40 for the next pass. Another error abandons the rest of the line.
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return Win32Error(errno);
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return ERROR_SUCCESS;
}

}  // namespace tracelibs::detail
