#pragma once
// The trace channel every class of the link layer writes to. Whether tracing is on, and which
// sink takes the lines, is read from the registry once, when the channel is built.

#include <string>

#include "win32/Win32.h"

class CQTrace;

// Wide characters of one formatted line, terminator included; a longer line is cut.
const unsigned TRACE_LINE_CHARS = 2080;

class ITraceChannel {
public:
    virtual ~ITraceChannel() {}
    // One line, printf-style; %s takes a wide string. Nothing is written while tracing is off.
    virtual void Trace(const WCHAR* format, ...) = 0;
    virtual DWORD IsEnabled() = 0;
};

class CTraceChannel : public ITraceChannel {
public:
    explicit CTraceChannel(const WCHAR* instanceName);
    ~CTraceChannel() override;
    CTraceChannel(const CTraceChannel&) = delete;
    CTraceChannel& operator=(const CTraceChannel&) = delete;

    void Trace(const WCHAR* format, ...) override;
    DWORD IsEnabled() override { return m_level; }
    // 0 off, 1 on; while on, a "DebugLevel" above 1 is reported instead (byte dumps above 2).
    virtual DWORD GetLevel() { return m_level; }

private:
    std::wstring m_instanceName;
    DWORD m_level;
    double m_ticksPerSecond;
    CQTrace* m_pQuickTrace;
};
