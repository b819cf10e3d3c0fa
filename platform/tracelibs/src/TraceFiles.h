#pragma once
// Where the sinks' lines go and how one line is written. Private to the trace libraries.

#include <cstddef>
#include <string>

#include "tracelibs/TraceLibsTesting.h"
#include "win32/Win32.h"

namespace tracelibs::detail {

// Wide characters of one line a sink formats or takes: the trace channel's 2080 and room for
// the time stamp in front.
inline constexpr size_t kLineChars = 2080 + 64;
// UTF-8 of such a line (4 bytes a character at most) with its newline.
inline constexpr size_t kLineBytes = kLineChars * 4 + 2;

struct TraceTarget {
    int fd = -1;         // -1: could not be opened
    bool owned = false;  // false for standard error, which is never closed
    DWORD error = ERROR_SUCCESS;
    std::string path;    // as the failure report names it
};

// Opens <LL_TRACE_DIR or the working directory>/<name><suffix> for appending, or standard
// error when LL_TRACE_DIR is "-". A '/' in the name becomes '_', so the file stays in the
// directory. A file that cannot be opened is recorded for TraceFileFailure.
TraceTarget OpenTraceTarget(const WCHAR* name, const char* suffix);
// Opens the file at path (UTF-8) for appending, whatever LL_TRACE_DIR says; a failure is
// recorded as above.
TraceTarget OpenTraceFile(const std::string& path);
void CloseTraceTarget(TraceTarget& target);

// Converts text to UTF-8 with a newline into out (kLineBytes); returns the bytes.
size_t EncodeLine(const WCHAR* text, size_t length, char* out);

// Writes the bytes with one write call (more only when the system takes part of them), so a
// line reaches the file whole. Returns ERROR_SUCCESS or the Win32 error of the failure, which
// is recorded for TraceFileFailure. Nothing is written to a target that is not open.
DWORD WriteLine(const TraceTarget& target, const char* bytes, size_t size);

// The observer set by the tests, or null.
tracelibs_testing::ITraceObserver* Observer();

}  // namespace tracelibs::detail
