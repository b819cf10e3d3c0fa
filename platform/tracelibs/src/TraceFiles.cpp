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
#include <mutex>
#include <string>
#include <system_error>

#include "tracelibs/TraceFileFailure.h"

#include "win32/Crt.h"

namespace tracelibs::detail {
namespace {

// Turns an instance name into an append-only file, or standard error, and writes encoded lines to
// it. OpenTraceTarget applies the directory rule and hands the finished path to OpenTraceFile; a
// sink then passes each text through EncodeLine and WriteLine, and ends with CloseTraceTarget.
// Failures come back as Win32 codes, while the first one in the process is also kept as text for
// TraceFileFailure. That record has its own lock, but a target has none, so callers serialize its
// use.
const char kDirectoryVariable[] = "LL_TRACE_DIR";

#if defined(_WIN32)
// Binary: the runtime would otherwise write every "\n" as "\r\n".
const int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_BINARY | O_NOINHERIT;
const int kStandardError = 2;
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
#else
const int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
const int kStandardError = STDERR_FILENO;
bool IsSeparator(char c) { return c == '/'; }
#endif

// Codes without a case, ENOSPC among them, become ERROR_GEN_FAILURE; the recorded text still
// carries the precise reason.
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

// The first failure of the process. Never destroyed: a sink may still write while static
// objects are torn down.
struct FailureRecord {
    std::mutex lock;
    std::string text;
};

FailureRecord& Failure() {
    static FailureRecord* record = new FailureRecord;
    return *record;
}

// Empty text means nothing is recorded yet, so the first failure stays until ClearTraceFileFailure
// empties it.
void RecordFailure(const std::string& path, const char* what, int error, const char* after) {
    FailureRecord& record = Failure();
    std::lock_guard<std::mutex> guard(record.lock);
    if (!record.text.empty()) return;
    record.text = path + ": " + what + ": " + std::error_code(error, std::generic_category()).message() + after;
}

}  // namespace

TraceTarget OpenTraceTarget(const WCHAR* name, const char* suffix) {
    TraceTarget target;
    const char* directory = std::getenv(kDirectoryVariable);
    // Checked before any path is built: the name and suffix play no part here, and all instances
    // share the one stream.
    if (directory != nullptr && std::string(directory) == "-") {
        target.fd = kStandardError;
        target.path = "standard error";
        return target;
    }
    const size_t length = std::wcslen(name);
    // UTF-8 needs at most four bytes per character, so a name of 3 gets 13 bytes; the resize then
    // trims to what was written.
    std::string file(length * 4 + 1, '\0');
    file.resize(WideToUtf8(name, length, &file[0], file.size()));
    // Keeps the name a single path component: with LL_TRACE_DIR=/tmp, "a/b" and ".trace" give
    // /tmp/a_b.trace.
    for (char& c : file) {
        if (IsSeparator(c)) c = '_';
    }
    std::string path;
    // An empty value counts as unset, leaving the path relative to the working directory; the test
    // also ensures back() has a character to read.
    if (directory != nullptr && directory[0] != 0) {
        path = directory;
        if (!IsSeparator(path.back())) path += '/';
    }
    path += file;
    path += suffix;
    return OpenTraceFile(path);
}

TraceTarget OpenTraceFile(const std::string& path) {
    TraceTarget target;
    target.path = path;
#if defined(_WIN32)
    target.fd = ::open(path.c_str(), kOpenFlags, 0644);
#else
    // Non-blocking for the open only: a FIFO without a reader fails it instead of hanging it.
    target.fd = ::open(path.c_str(), kOpenFlags | O_NONBLOCK, 0644);
    if (target.fd >= 0) {
        const int flags = ::fcntl(target.fd, F_GETFL);
        // Back to blocking, so that a full FIFO makes a later write wait instead of failing with
        // EAGAIN.
        if (flags >= 0) ::fcntl(target.fd, F_SETFL, flags & ~O_NONBLOCK);
    }
#endif
    if (target.fd < 0) {
        // Saved at once, since later calls may overwrite errno.
        const int error = errno;
        target.error = Win32Error(error);
        RecordFailure(path, "cannot be opened", error, "");
    } else {
        target.owned = true;
    }
    return target;
}

void CloseTraceTarget(TraceTarget& target) {
    // Standard error is not owned, so it stays open for the rest of the process.
    if (target.owned) ::close(target.fd);
    target = TraceTarget();
}

size_t EncodeLine(const WCHAR* text, size_t length, char* out) {
    // One byte is kept back for the newline.
    size_t size = WideToUtf8(text, length, out, kLineBytes - 1);
    out[size++] = '\n';
    return size;
}

DWORD WriteLine(const TraceTarget& target, const char* bytes, size_t size) {
    if (target.fd < 0) return ERROR_INVALID_HANDLE;
    // A write may take only part of the line: after 4 of 10 bytes, the loop goes on with the other
    // 6. The caller's lock keeps other threads' lines out of the gap.
    while (size > 0) {
        const ssize_t written = ::write(target.fd, bytes, size);
        if (written < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            RecordFailure(target.path, "a write failed", error, "; trace lines are missing");
            return Win32Error(error);
        }
        // Zero bytes written is treated as a full disk; retrying could loop forever.
        if (written == 0) {
            RecordFailure(target.path, "a write failed", ENOSPC, "; trace lines are missing");
            return Win32Error(ENOSPC);
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return ERROR_SUCCESS;
}

}  // namespace tracelibs::detail

namespace tracelibs {
std::string TraceFileFailure() {
    detail::FailureRecord& record = detail::Failure();
    std::lock_guard<std::mutex> guard(record.lock);
    return record.text;
}
}  // namespace tracelibs

namespace tracelibs_testing {
void ClearTraceFileFailure() {
    tracelibs::detail::FailureRecord& record = tracelibs::detail::Failure();
    std::lock_guard<std::mutex> guard(record.lock);
    record.text.clear();
}
}  // namespace tracelibs_testing
