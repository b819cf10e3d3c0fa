// Unnamed auto-reset and manual-reset events.

#include "Waitable.h"

namespace win32::detail {
namespace {

class EventObject : public WaitableObject {
public:
    explicit EventObject(bool manualReset) : m_manualReset(manualReset) {}

    // An auto-reset event lets exactly one wait through per signal.
    void ConsumeLocked() override {
        if (!m_manualReset) ResetLocked();
    }

private:
    const bool m_manualReset;
};

}  // namespace
}  // namespace win32::detail

using namespace win32::detail;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
    if (name != nullptr) {
        // Named events would be shared between processes; nothing here needs that.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto event = std::make_shared<EventObject>(manualReset != FALSE);
    if (initialState) {
        // Nobody can be waiting yet: the wake list stays empty.
        WakeList wake;
        std::lock_guard<std::mutex> guard(WaitLock());
        event->SignalLocked(wake);
    }
    return MakeHandle(std::move(event));
}

BOOL SetEvent(HANDLE handle) {
    std::shared_ptr<EventObject> event = HandleObjectAs<EventObject>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    WakeList wake;  // notified after the guard below has released the lock
    std::lock_guard<std::mutex> guard(WaitLock());
    event->SignalLocked(wake);
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    std::shared_ptr<EventObject> event = HandleObjectAs<EventObject>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(WaitLock());
    event->ResetLocked();
    return TRUE;
}
