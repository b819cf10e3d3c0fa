#pragma once
// What one line path has of its own: a receive time-out, a trace sink, a capture tap (the
// per-path calls of SerialLineDriver.h). Where a path has none of its own, the process-wide
// setting holds. Kept for the path, by the path exactly as opened, whether a line is open on it
// or not: a line opened later finds it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "capture/CaptureFile.h"
#include "capture/LineTap.h"
#include "win32/Mutex.h"
#include "win32/Win32.h"

namespace linkdriver::detail {

class LinePathSettings {
public:
    // The path's own time-out, or the process-wide one.
    DWORD ReceiveTimeoutMs() const;
    // INFINITE: none of its own.
    void SetReceiveTimeoutMs(DWORD milliseconds) { m_timeoutMs = milliseconds; }

    // The path's own sink when it has one, else the process-wide one. Costs an atomic load or
    // two while neither is set.
    bool TraceOn() const;
    void TraceWrite(const std::string& line) LL_EXCLUDES(m_traceLock);
    // Empty: none of its own.
    void SetTrace(std::function<void(const std::string&)> sink) LL_EXCLUDES(m_traceLock);

    // The bytes go to the path's own tap when it has one, else to the process-wide one.
    void Capture(linkcapture::Direction direction, const BYTE* bytes, size_t count) LL_EXCLUDES(m_captureLock);
    // An empty file: none of its own (the one it had writes out what it holds). False when the
    // file cannot be created; the tap it had then stays.
    bool SetCapture(const std::string& file, linkcapture::Format format) LL_EXCLUDES(m_captureLock);

private:
    std::atomic<DWORD> m_timeoutMs{INFINITE};
    ll::Mutex m_traceLock;
    std::function<void(const std::string&)> m_trace LL_GUARDED_BY(m_traceLock);
    std::atomic<bool> m_traceOn{false};
    ll::Mutex m_captureLock;  // held while the tap takes bytes, and while it is replaced
    std::unique_ptr<linkcapture::LineTap> m_tap LL_GUARDED_BY(m_captureLock);
    std::atomic<bool> m_captureOn{false};
};

// The settings of path, made on first use.
std::shared_ptr<LinePathSettings> SettingsOfPath(const std::wstring& path);

}  // namespace linkdriver::detail
