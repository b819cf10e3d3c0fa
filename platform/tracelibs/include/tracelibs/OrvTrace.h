#pragma once
// COrvTrace: the trace-file sink. Each trace instance writes to its own file,
// <directory>/<instance name>.trace, where the directory is the environment variable
// LL_TRACE_DIR (default: the working directory); LL_TRACE_DIR=- sends every line to standard
// error instead. An instance may be given a file of its own instead. Lines are UTF-8, one per
// Output call, appended whole even when several threads write at once.

#include "tracelibs/TraceLibsExport.h"
#include "win32/Win32.h"

class TRACELIBS_API COrvTrace {
public:
    COrvTrace();
    virtual ~COrvTrace();
    COrvTrace(const COrvTrace&) = delete;
    COrvTrace& operator=(const COrvTrace&) = delete;

    // Opens (or, when it is open already, counts once more) the instance `name`; Output then
    // writes to it. Returns the number of live references to that instance.
    DWORD CreateTraceInstance(const WCHAR* name);
    // The same, but the instance's file is path (appended to, whatever LL_TRACE_DIR says)
    // when the instance is not open yet.
    DWORD CreateTraceInstanceFile(const WCHAR* name, const WCHAR* path);
    // Formats one line (wide format, %s takes a wide string) into the most recently created
    // live instance. Returns the characters written, or -1 when no instance is open.
    int Output(const WCHAR* format, ...);
    // Drops one reference to `name`; the file closes with the last. Returns the references
    // left, or -1 for an unknown name.
    int ReleaseInstance(const WCHAR* name);
    DWORD GetErrorStatus() const { return m_dwErrorStatus; }

private:
    struct Impl;
    Impl* m_pImpl;
    DWORD m_dwErrorStatus;
};
