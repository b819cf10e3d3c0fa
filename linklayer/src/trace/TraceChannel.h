#pragma once
// The trace channel every class of the link layer writes to. Whether tracing is on, and which
// sink takes the lines, is read from the registry once, when the channel is built.

#include <string>

#include "linklayer/LinkOptions.h"
#include "win32/Win32.h"

class COrvTrace;
class CQTrace;

// What a link's options make of its channel; left as built, the channel is as the settings
// say, and its lines go to the library's shared trace file.
struct TraceSetup {
    // The link's own settings key (full path below HKEY_LOCAL_MACHINE), looked in before the
    // global values for QuickTrace and DebugLevel; empty: none.
    std::wstring linkKey;
    // 0 off, 1 on; LINK_OPTION_FROM_SETTINGS: the instance's UseTraceFile switches.
    DWORD trace = LINK_OPTION_FROM_SETTINGS;
    // The debug level while on; LINK_OPTION_FROM_SETTINGS: DebugLevel.
    DWORD level = LINK_OPTION_FROM_SETTINGS;
    // A trace file of the channel's own (the file sink, whatever QuickTrace says); empty: the
    // instance's file.
    std::wstring file;
    // The instance gets a file sink of its own, so that its lines never go to another
    // instance's file.
    bool ownSink = false;
};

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
    CTraceChannel(const WCHAR* instanceName, const TraceSetup& setup);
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
    // The channel's own file sink, or null for the library's shared one.
    COrvTrace* m_pOwnFile;
};
