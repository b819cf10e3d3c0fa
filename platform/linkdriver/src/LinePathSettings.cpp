#include "LinePathSettings.h"

#include <map>

#include "LineCapture.h"
#include "LineTrace.h"

namespace linkdriver::detail {
namespace {

struct PathTable {
    ll::Mutex lock;
    std::map<std::wstring, std::shared_ptr<LinePathSettings>> paths LL_GUARDED_BY(lock);
};

PathTable& Paths() {
    static PathTable* table = new PathTable;  // used by lines that may outlive static destruction
    return *table;
}

}  // namespace

DWORD LinePathSettings::ReceiveTimeoutMs() const {
    const DWORD own = m_timeoutMs.load();
    return own != INFINITE ? own : DefaultReceiveTimeoutMs();
}

bool LinePathSettings::TraceOn() const { return m_traceOn.load() || LineTraceOn(); }

void LinePathSettings::TraceWrite(const std::string& line) {
    if (m_traceOn.load()) {
        ll::LockGuard guard(m_traceLock);
        if (m_trace) {
            m_trace(line);
            return;
        }
    }
    LineTraceWrite(line);
}

void LinePathSettings::SetTrace(std::function<void(const std::string&)> sink) {
    std::function<void(const std::string&)> old;  // released after the lock is left
    ll::LockGuard guard(m_traceLock);
    m_traceOn = static_cast<bool>(sink);
    old = std::move(m_trace);
    m_trace = std::move(sink);
}

void LinePathSettings::Capture(linkcapture::Direction direction, const BYTE* bytes, size_t count) {
    if (m_captureOn.load(std::memory_order_relaxed)) {
        ll::LockGuard guard(m_captureLock);
        if (m_tap) {
            m_tap->Bytes(direction, bytes, count);
            return;
        }
    }
    CaptureLineBytes(direction, bytes, count);
}

bool LinePathSettings::SetCapture(const std::string& file, linkcapture::Format format) {
    std::unique_ptr<linkcapture::LineTap> tap;
    if (!file.empty()) {
        std::unique_ptr<linkcapture::CaptureWriter> writer = linkcapture::CaptureWriter::Open(file, format);
        if (!writer) return false;
        tap = std::make_unique<linkcapture::LineTap>(std::move(writer));
    }
    std::unique_ptr<linkcapture::LineTap> old;  // writes out what it held once the lock is left
    {
        ll::LockGuard guard(m_captureLock);
        old = std::move(m_tap);
        m_tap = std::move(tap);
        m_captureOn = m_tap != nullptr;
    }
    return true;
}

std::shared_ptr<LinePathSettings> SettingsOfPath(const std::wstring& path) {
    PathTable& table = Paths();
    ll::LockGuard guard(table.lock);
    std::shared_ptr<LinePathSettings>& slot = table.paths[path];
    if (!slot) slot = std::make_shared<LinePathSettings>();
    return slot;
}

}  // namespace linkdriver::detail
