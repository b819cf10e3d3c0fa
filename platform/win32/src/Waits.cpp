// WaitForSingleObject, WaitForMultipleObjects (wait-any) and Sleep over the objects of
// Waitable.h.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "Waitable.h"
#include "win32/Win32Testing.h"

namespace win32::detail {

std::mutex& ThreadEndLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

WakeList::~WakeList() {
    for (size_t i = 0; i < m_count; ++i) m_inline[i]->Wake();
    for (const auto& waiter : m_more) waiter->Wake();
}

void WakeList::Add(const std::shared_ptr<Waiter>& waiter) {
    if (m_count < kInline) {
        m_inline[m_count++] = waiter;
    } else {
        m_more.push_back(waiter);
    }
}

void WaitableObject::RemoveWaiter(const Waiter* waiter) {
    std::lock_guard<std::mutex> guard(m_lock);
    // One entry per registration: a handle listed twice in one wait-any registers twice.
    auto it = std::find_if(m_waiters.begin(), m_waiters.end(), [waiter](const auto& registered) {
        return registered.get() == waiter;
    });
    if (it != m_waiters.end()) m_waiters.erase(it);
}

namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<Waiter>& ThisThreadWaiter() {
    thread_local const std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
    return waiter;
}

// The locks of every distinct object of a wait-any, taken in address order so that two waits
// on the same objects in different orders cannot deadlock.
class ObjectLocks {
public:
    ObjectLocks(WaitableObject* const* objects, DWORD count) {
        std::copy(objects, objects + count, m_objects);
        std::sort(m_objects, m_objects + count, std::less<WaitableObject*>());
        m_count = static_cast<DWORD>(std::unique(m_objects, m_objects + count) - m_objects);
        for (DWORD i = 0; i < m_count; ++i) m_objects[i]->Lock();
    }
    ~ObjectLocks() {
        for (DWORD i = m_count; i > 0; --i) m_objects[i - 1]->Unlock();
    }
    ObjectLocks(const ObjectLocks&) = delete;
    ObjectLocks& operator=(const ObjectLocks&) = delete;

private:
    WaitableObject* m_objects[MAXIMUM_WAIT_OBJECTS];
    DWORD m_count;
};

// Takes the lowest-indexed signalled object and consumes its signal only; -1 when none is.
int TakeLowest(WaitableObject* const* objects, DWORD count) {
    if (count == 1) return objects[0]->TryTake() ? 0 : -1;
    // With every lock held no object can become signalled during the look; one may still lose
    // its signal to a single-object wait, and is then not signalled for this look either.
    ObjectLocks locks(objects, count);
    for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->TryTake()) return static_cast<int>(i);
    }
    return -1;
}

DWORD Result(WaitableObject* const* objects, int taken) {
    if (taken < 0) return WAIT_TIMEOUT;
    objects[taken]->AfterTaken();
    return WAIT_OBJECT_0 + static_cast<DWORD>(taken);
}

bool AnyLooksSignalled(WaitableObject* const* objects, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->LooksSignalled()) return true;
    }
    return false;
}

// No spinning before the sleep. A spin of a few microseconds makes a lone hand-over much
// quicker, but a queue's reader that spins catches every post of a busy poster the moment it is
// made and then fights the poster for the queue's lock and lists item by item; that was
// measured slower than letting the posts gather while the reader sleeps.
DWORD WaitAny(WaitableObject* const* objects, DWORD count, DWORD milliseconds) {
    // A wait that may sleep need not lock several objects only to find none signalled: it
    // looks again, under the locks, after it has registered.
    const bool worthALook =
        milliseconds == 0 || count == 1 || AnyLooksSignalled(objects, count);
    int taken = worthALook ? TakeLowest(objects, count) : -1;
    if (taken >= 0 || milliseconds == 0) return Result(objects, taken);

    // Taken once: wake-ups, spurious or not, wait only for what is left of it.
    const bool infinite = milliseconds == INFINITE;
    const Clock::time_point deadline =
        infinite ? Clock::time_point::max()
                 : Clock::now() + std::chrono::milliseconds(milliseconds);

    const std::shared_ptr<Waiter>& self = ThisThreadWaiter();
    for (DWORD i = 0; i < count; ++i) objects[i]->AddWaiter(self);
    for (;;) {
        // Read before the look: a set after the look counts a wake-up after this one.
        const unsigned long long seen = self->Wakeups();
        taken = TakeLowest(objects, count);
        if (taken >= 0) break;
        if (!self->SleepUntil(seen, infinite ? nullptr : &deadline)) {
            // A signal that arrived together with the deadline still counts: it is taken
            // here, or left for the next wait, never both.
            taken = TakeLowest(objects, count);
            break;
        }
    }
    for (DWORD i = 0; i < count; ++i) objects[i]->RemoveWaiter(self.get());
    return Result(objects, taken);
}

}  // namespace
}  // namespace win32::detail

using namespace win32::detail;

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // The pin keeps the object alive for the wait even if another thread closes its handle
    // meanwhile.
    HandleRef ref = PinHandle(handle);
    WaitableObject* object = ref ? ref.get()->AsWaitable() : nullptr;
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitAny(&object, 1, milliseconds);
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
    HandleRef refs[MAXIMUM_WAIT_OBJECTS];
    WaitableObject* objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        refs[i] = PinHandle(handles[i]);
        objects[i] = refs[i] ? refs[i].get()->AsWaitable() : nullptr;
        if (objects[i] == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    return WaitAny(objects, count, milliseconds);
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
    HandleRef ref = PinHandle(handle);
    WaitableObject* object = ref ? ref.get()->AsWaitable() : nullptr;
    if (object == nullptr) return -1;
    return object->WaiterCount();
}
