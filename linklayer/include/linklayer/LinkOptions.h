#pragma once
// Options of one link, for CreateLinkLayerThreadEx. A controller that drives several printers
// from one process gives each link its own name, receive abandon time, trace, capture and
// thread priority; CreateLinkLayerThread() is CreateLinkLayerThreadEx with every field left to
// the settings.
//
// Where a field is left to the settings, the link's own settings key comes first, then the
// global value, then the default:
//   [HKEY_LOCAL_MACHINE\Software\Quorvel\Controler\LinkLayer_AL\Links\<name>]   this link
//   [HKEY_LOCAL_MACHINE\Software\Quorvel\Controler\LinkLayer_AL]                every link
// and the trace switch of a named link is its own trace instance, LLBIN_TRACE.<name>.

#include "linklayer/LinkLayerExport.h"
#include "win32/Win32.h"

class LLThread_AL;

// A DWORD field with this value is taken from the settings (and their default).
const DWORD LINK_OPTION_FROM_SETTINGS = 0xFFFFFFFFu;
// The priority field's value that leaves it to the settings: time-critical, unless the
// settings ("RealTime"=dword:0: normal) or LL_NO_REALTIME=1 (no SCHED_FIFO) say otherwise.
const int LINK_PRIORITY_FROM_SETTINGS = 0x7FFFFFFF;
// The longest name: it becomes part of a file name and of a settings key.
const unsigned LINK_NAME_MAX = 32;

struct LinkOptions {
    // sizeof(LinkOptions): fields are only ever added at the end.
    DWORD cbSize;
    // The link's name: letters, digits, '_', '-' and '.', not starting with '.', at most
    // LINK_NAME_MAX characters; null or empty: an unnamed link, as CreateLinkLayerThread makes.
    // Two running links cannot have the same name (told apart without regard to case); the
    // name is free again once its link's Finalize has returned.
    LPCWSTR name;
    // A message being received that gets no packet for this long (ms, 10..60000) is dropped.
    DWORD receiveAbandonMs;
    // 0 trace off, 1 on; LINK_OPTION_FROM_SETTINGS: the trace instance's switches.
    DWORD trace;
    // The debug level (above 2: packet hex dumps too); LINK_OPTION_FROM_SETTINGS: DebugLevel.
    DWORD traceLevel;
    // The trace file, written by the trace-file sink whatever QuickTrace says; one that cannot
    // be opened costs its lines, never the link. Null: <LL_TRACE_DIR>/LLBIN_TRACE.trace, or
    // LLBIN_TRACE.<name>.trace for a named link.
    LPCWSTR traceFile;
    // A capture of every packet the link hands to its driver and gets from it (pcapng, for
    // linkmon), created or overwritten, closed when the link stops; null: none.
    LPCWSTR captureFile;
    // THREAD_PRIORITY_* of both link threads; LINK_PRIORITY_FROM_SETTINGS: as described above.
    int priority;
};

// Fills options with every field left to the settings, and no name.
inline void InitLinkOptions(LinkOptions* options) {
    options->cbSize = sizeof(LinkOptions);
    options->name = nullptr;
    options->receiveAbandonMs = LINK_OPTION_FROM_SETTINGS;
    options->trace = LINK_OPTION_FROM_SETTINGS;
    options->traceLevel = LINK_OPTION_FROM_SETTINGS;
    options->traceFile = nullptr;
    options->captureFile = nullptr;
    options->priority = LINK_PRIORITY_FROM_SETTINGS;
}

// The running send thread object of a link with these options (null: as CreateLinkLayerThread).
// Null, with GetLastError, when the options are refused (87: a size, name or value out of
// range; 183: a running link has that name), the capture file cannot be created (the open's
// error, 3 for a missing folder) or the thread cannot be created. A refusal is traced, with
// its reason, on the default trace channel (LLBIN_TRACE).
extern "C" LINKLAYER_API LLThread_AL* CreateLinkLayerThreadEx(const LinkOptions* options);
