#pragma once
// CQTrace: the QuickTrace sink. Lines are taken as they are (no time stamp) and written to
// <directory>/<instance name>.quick, with the directory chosen as for COrvTrace
// (LL_TRACE_DIR, "-" for standard error).

#include "tracelibs/TraceLibsExport.h"
#include "win32/Win32.h"

class TRACELIBS_API CQTrace {
public:
    CQTrace();
    virtual ~CQTrace();
    CQTrace(const CQTrace&) = delete;
    CQTrace& operator=(const CQTrace&) = delete;

    // Opens the instance; 0 on failure (the file cannot be opened), nonzero on success.
    // options is reserved and must be 0.
    int Init(const WCHAR* name, DWORD options);
    // Writes text as one line; dropped when Init has not succeeded.
    void TraceMessage(DWORD level, const WCHAR* text);

private:
    struct Impl;
    Impl* m_pImpl;
};
