// Unnamed auto-reset and manual-reset events.

#include "Waitable.h"

using namespace win32::detail;

namespace {

// The event behind handle, or null with ERROR_INVALID_HANDLE set.
WaitableObject* EventOf(const HandleRef& ref) {
    WaitableObject* object = ref ? ref.get()->AsWaitable() : nullptr;
    if (object == nullptr || !object->IsEvent()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
    if (name != nullptr) {
        // Named events would be shared between processes; nothing here needs that.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // An auto-reset event lets exactly one wait through per signal.
    using Kind = WaitableObject::Kind;
    const Kind kind = manualReset ? Kind::kManualResetEvent : Kind::kAutoResetEvent;
    auto event = std::make_shared<WaitableObject>(kind);
    if (initialState) event->Signal();  // nobody can be waiting yet
    return MakeHandle(std::move(event));
}

BOOL SetEvent(HANDLE handle) {
    HandleRef ref = PinHandle(handle);
    WaitableObject* event = EventOf(ref);
    if (event == nullptr) return FALSE;
    event->Signal();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    HandleRef ref = PinHandle(handle);
    WaitableObject* event = EventOf(ref);
    if (event == nullptr) return FALSE;
    event->Reset();
    return TRUE;
}
