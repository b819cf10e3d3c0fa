#pragma once
// Whether the trace sinks lost lines: the first trace file of the process that could not be
// opened or written, and why. A sink that fails goes on without its file (its lines are lost)
// and the process keeps running; a host asks here at its end and says so.

#include <string>

#include "tracelibs/TraceLibsExport.h"

namespace tracelibs {

// "FILE: cannot be opened: No such file or directory", "FILE: a write failed: No space left
// on device; trace lines are missing" (FILE is "standard error" for LL_TRACE_DIR=-), or empty
// while every trace file has been opened and written.
TRACELIBS_API std::string TraceFileFailure();

}  // namespace tracelibs
