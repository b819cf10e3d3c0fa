// WaitForSingleObject, WaitForMultipleObjects (wait-any) and Sleep over the wait lock of
// Waitable.h.

#include <algorithm>
#include <chrono>
#include <thread>

#include "Waitable.h"
#include "win32/Win32Testing.h"

namespace win32::detail {

std::mutex& WaitLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

WakeList::~WakeList() {
    for (size_t i = 0; i < m_count; ++i) m_inline[i]->wake.notify_one();
    for (const auto& waiter : m_more) waiter->wake.notify_one();
}

void WakeList::Add(const std::shared_ptr<Waiter>& waiter) {
    if (m_count < kInline) {
        m_inline[m_count++] = waiter;
    } else {
        m_more.push_back(waiter);
    }
}

void WaitableObject::SignalLocked(WakeList& wake) {
    m_signalled = true;
    for (const auto& waiter : m_waiters) wake.Add(waiter);
}

void WaitableObject::AddWaiterLocked(const std::shared_ptr<Waiter>& waiter) {
    m_waiters.push_back(waiter);
}

void WaitableObject::RemoveWaiterLocked(const Waiter* waiter) {
    // One entry per registration: a handle listed twice in one wait-any registers twice.
    auto it = std::find_if(m_waiters.begin(), m_waiters.end(),
                           [waiter](const std::shared_ptr<Waiter>& w) { return w.get() == waiter; });
    if (it != m_waiters.end()) m_waiters.erase(it);
}

namespace {

const std::shared_ptr<Waiter>& ThisThreadWaiter() {
    thread_local const std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
    return waiter;
}

// Takes the lowest-indexed signalled object and consumes its signal only. WaitLock() held.
int TakeSignalledLocked(WaitableObject* const* objects, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->IsSignalledLocked()) {
            objects[i]->ConsumeLocked();
            return static_cast<int>(i);
        }
    }
    return -1;
}

DWORD WaitAny(WaitableObject* const* objects, DWORD count, DWORD milliseconds) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(WaitLock());
    int taken = TakeSignalledLocked(objects, count);
    if (taken >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(taken);
    if (milliseconds == 0) return WAIT_TIMEOUT;

    // Taken once: wake-ups, spurious or not, wait only for what is left of it.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    const std::shared_ptr<Waiter>& self = ThisThreadWaiter();
    for (DWORD i = 0; i < count; ++i) objects[i]->AddWaiterLocked(self);
    for (;;) {
        if (milliseconds == INFINITE) {
            self->wake.wait(lock);
        } else {
            self->wake.wait_until(lock, deadline);
        }
        // A signal that arrived together with the deadline still counts: it is taken here,
        // under the lock, or left for the next wait, never both.
        taken = TakeSignalledLocked(objects, count);
        if (taken >= 0) break;
        if (milliseconds != INFINITE && Clock::now() >= deadline) break;
    }
    for (DWORD i = 0; i < count; ++i) objects[i]->RemoveWaiterLocked(self.get());
    return taken >= 0 ? WAIT_OBJECT_0 + static_cast<DWORD>(taken) : WAIT_TIMEOUT;
}

}  // namespace
}  // namespace win32::detail

using namespace win32::detail;

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<WaitableObject> object = HandleObjectAs<WaitableObject>(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    WaitableObject* raw = object.get();
    return WaitAny(&raw, 1, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (waitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    // The references keep every object alive for the wait even if another thread closes its
    // handle meanwhile.
    std::shared_ptr<WaitableObject> objects[MAXIMUM_WAIT_OBJECTS];
    WaitableObject* raw[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = HandleObjectAs<WaitableObject>(handles[i]);
        if (!objects[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        raw[i] = objects[i].get();
    }
    return WaitAny(raw, count, milliseconds);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    // sleep_for measures on the steady clock and sleeps again after an interruption.
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

long win32_testing::WaitersOn(HANDLE handle) {
    std::shared_ptr<WaitableObject> object = HandleObjectAs<WaitableObject>(handle);
    if (!object) return -1;
    std::lock_guard<std::mutex> guard(WaitLock());
    return static_cast<long>(object->WaiterCountLocked());
}
