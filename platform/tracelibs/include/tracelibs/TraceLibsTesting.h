#pragma once
// Lets a test see what reaches the trace sinks, and make CQTrace::Init fail. Not part of the
// sinks' own interface.

#include <string>

#include "tracelibs/TraceLibsExport.h"
#include "win32/Win32.h"

namespace tracelibs_testing {

class ITraceObserver {
public:
    virtual ~ITraceObserver() = default;
    virtual void OnCreateInstance(const std::wstring& /*name*/) {}
    // The finished line as COrvTrace::Output formatted it.
    virtual void OnOutput(const std::wstring& /*line*/) {}
    virtual void OnReleaseInstance(const std::wstring& /*name*/) {}
    // Returning false makes CQTrace::Init fail.
    virtual bool OnQuickInit(const std::wstring& /*name*/, DWORD /*options*/) { return true; }
    virtual void OnQuickMessage(DWORD /*level*/, const std::wstring& /*text*/) {}
};

// Observer called (in addition to the files) by every sink call; null to stop. Not
// thread-safe to change while sinks are in use.
TRACELIBS_API void SetObserver(ITraceObserver* observer);

// Forgets the trace file failure that tracelibs::TraceFileFailure reports, so the next one is
// recorded.
TRACELIBS_API void ClearTraceFileFailure();

}  // namespace tracelibs_testing
