/*
 * Reads a capture's bytes from a path or standard input, once for Windows and once for POSIX with
 * the same results. Reading returns as soon as one byte is there; at the end it gives 0, or, when
 * following, sleeps 50 ms and tries again. The two queries look at the kind of input and what it
 * holds without consuming any bytes, so they can be asked between reads. Failures to open or read
 * become CaptureError with the system's text.
 */
#include "InputFile.h"

#include <chrono>
#include <thread>

#include "CaptureReader.h"

#if defined(_WIN32)
// After the capture headers: <windows.h> defines names they use (interface).
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

// How often a followed file is looked at again once its end is reached.
const std::chrono::milliseconds kFollowPoll{50};

#if defined(_WIN32)
// The system's text for an error code, without its closing period and line end.
std::string ErrorText(DWORD error) {
    char text[256] = {};
    // Inserts are ignored because no arguments are passed for the placeholders some system texts
    // contain. On failure the length is 0, and the caller gets "error" and the number instead.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        text, sizeof(text), nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                                message.back() == ' ')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(error) : message;
}
#endif

}  // namespace

#if defined(_WIN32)

InputFile::InputFile(const std::string& path, bool follow)
    : m_name(path == "-" ? "standard input" : path), m_handle(nullptr), m_bOwnHandle(path != "-"), m_bFollow(follow) {
    if (path == "-") {
        m_handle = GetStdHandle(STD_INPUT_HANDLE);
        return;
    }
    // Shared for writing and deleting: the capture may be one a program is still writing.
    m_handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_handle == INVALID_HANDLE_VALUE) {
        throw CaptureError("cannot open capture '" + path + "': " + ErrorText(GetLastError()));
    }
}

InputFile::~InputFile() {
    if (m_bOwnHandle) CloseHandle(m_handle);
}

bool InputFile::MayWait() const {
    switch (GetFileType(m_handle)) {
    case FILE_TYPE_DISK: {
        LARGE_INTEGER at{}, size{};
        // Moving by zero from the current place reports the position and leaves it alone. At 4096
        // of 10000 bytes the answer is false, at 10000 it is true; a failed query also counts as
        // true.
        return !SetFilePointerEx(m_handle, LARGE_INTEGER{}, &at, FILE_CURRENT) || !GetFileSizeEx(m_handle, &size) ||
               at.QuadPart >= size.QuadPart;
    }
    case FILE_TYPE_PIPE: {
        DWORD waiting = 0;
        // Without a buffer the peek only counts the waiting bytes and leaves them in the pipe.
        return !PeekNamedPipe(m_handle, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0;
    }
    default:
        return true;
    }
}

bool InputFile::EndsByItself() const { return !m_bFollow && GetFileType(m_handle) == FILE_TYPE_DISK; }

size_t InputFile::Read(void* buffer, size_t size) {
    // ReadFile takes a 32-bit count: a size of exactly 4 GiB would be cut to 0 without this cap of
    // 1 GiB.
    const DWORD want = size > 0x40000000 ? DWORD(0x40000000) : static_cast<DWORD>(size);
    for (;;) {
        DWORD n = 0;
        if (ReadFile(m_handle, buffer, want, &n, nullptr)) {
            if (n > 0) return n;
        } else {
            // A pipe whose writer has gone is at its end.
            const DWORD error = GetLastError();
            if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) {
                throw CaptureError("cannot read " + m_name + ": " + ErrorText(error));
            }
        }
        if (!m_bFollow) return 0;
        std::this_thread::sleep_for(kFollowPoll);
    }
}

#else

InputFile::InputFile(const std::string& path, bool follow)
    : m_name(path == "-" ? "standard input" : path), m_fd(0), m_bFollow(follow) {
    if (path != "-") {
        m_fd = open(path.c_str(), O_RDONLY);
        if (m_fd < 0) throw CaptureError("cannot open capture '" + path + "': " + std::strerror(errno));
    }
}

InputFile::~InputFile() {
    // Descriptor 0 stands for standard input, which is left open.
    if (m_fd != 0) close(m_fd);
}

bool InputFile::MayWait() const {
    struct stat status;
    if (fstat(m_fd, &status) != 0) return true;
    if (S_ISREG(status.st_mode)) {
        const off_t at = lseek(m_fd, 0, SEEK_CUR);
        return at < 0 || at >= status.st_size;
    }
    pollfd input{m_fd, POLLIN, 0};
    // The zero timeout makes poll answer at once. POLLIN itself is required: a hang-up with
    // nothing left to read counts as may wait.
    return poll(&input, 1, 0) != 1 || (input.revents & POLLIN) == 0;
}

bool InputFile::EndsByItself() const {
    struct stat status;
    return !m_bFollow && fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode);
}

// size must be above 0, since a read of no bytes also returns 0 and would pass for the end.
size_t InputFile::Read(void* buffer, size_t size) {
    for (;;) {
        const ssize_t n = read(m_fd, buffer, size);
        if (n > 0) return static_cast<size_t>(n);
        // A signal came before any byte did: that is neither an error nor the end, so the read is
        // repeated without the pause.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CaptureError("cannot read " + m_name + ": " + std::strerror(errno));
        if (!m_bFollow) return 0;
        std::this_thread::sleep_for(kFollowPoll);
    }
}

#endif
