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
    auto it = std::find_if(m_waiters.begin(), m_waiters.end(), [waiter](const Registration& registered) {
        return registered.waiter.get() == waiter;
    });
    if (it != m_waiters.end()) m_waiters.erase(it);
}

long WaitableObject::WaiterCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<long>(std::count_if(m_waiters.begin(), m_waiters.end(), [](const Registration& registered) {
        return registered.waiter->IsWaiting();
    }));
}

std::shared_ptr<KernelObject> CurrentProcessObject() {
    // Not counted among the live objects, and never freed: threads may wait on it through
    // static destruction.
    static const auto* process = new std::shared_ptr<KernelObject>(
        std::make_shared<WaitableObject>(WaitableObject::Kind::kProcess, false));
    return *process;
}

namespace {

using Clock = std::chrono::steady_clock;

// The thread's waiter, kept for all its waits. Thread-local destructors may still wait (the
// thread's end is signalled after them): once the owner is gone, each wait gets one of its own.
thread_local std::shared_ptr<Waiter>* t_waiter = nullptr;
thread_local bool t_waiterGone = false;

struct WaiterOwner {
    std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
    ~WaiterOwner() {
        t_waiter = nullptr;
        t_waiterGone = true;
    }
};

std::shared_ptr<Waiter> ThisThreadWaiter() {
    if (t_waiter != nullptr) return *t_waiter;
    if (t_waiterGone) return std::make_shared<Waiter>();
    thread_local WaiterOwner owner;
    t_waiter = &owner.waiter;
    return owner.waiter;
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

// The lowest-indexed signalled object, its signal consumed (and only its); -1 when none is.
// For several objects the caller holds all their locks.
int TakeLowestLocked(WaitableObject* const* objects, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->TryTake()) return static_cast<int>(i);
    }
    return -1;
}

int TakeLowest(WaitableObject* const* objects, DWORD count) {
    if (count == 1) return objects[0]->TryTake() ? 0 : -1;
    // With every lock held no object can become signalled during the look; one may still lose
    // its signal to a single-object wait, and is then not signalled for this look either.
    ObjectLocks locks(objects, count);
    return TakeLowestLocked(objects, count);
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

// Two handles to one object (a handle and its duplicate) register it once, under its lowest
// index: a set then releases the wait once, with that index.
bool FirstPlaceOf(WaitableObject* const* objects, DWORD i) {
    for (DWORD j = 0; j < i; ++j) {
        if (objects[j] == objects[i]) return false;
    }
    return true;
}

// No spinning before the sleep. A spin of a few microseconds makes a lone hand-over much
// quicker, but a queue's reader that spins catches every post of a busy poster the moment it is
// made and then fights the poster for the queue's lock and lists item by item; that was
// measured slower than letting the posts gather while the reader sleeps.
DWORD WaitAny(WaitableObject* const* objects, DWORD count, DWORD milliseconds) {
    // A wait that may sleep need not lock several objects only to find none signalled: it
    // looks again, under the locks, before it registers.
    const bool worthALook =
        milliseconds == 0 || count == 1 || AnyLooksSignalled(objects, count);
    int taken = worthALook ? TakeLowest(objects, count) : -1;
    if (taken >= 0 || milliseconds == 0) return Result(objects, taken);

    // Taken once: wake-ups, spurious or not, wait only for what is left of it.
    const bool infinite = milliseconds == INFINITE;
    const Clock::time_point deadline =
        infinite ? Clock::time_point::max()
                 : Clock::now() + std::chrono::milliseconds(milliseconds);

    const std::shared_ptr<Waiter> self = ThisThreadWaiter();
    {
        // Look and register under every lock: a set either comes before the look and is
        // seen by it, or after the registration and releases this waiter.
        ObjectLocks locks(objects, count);
        taken = TakeLowestLocked(objects, count);
        if (taken < 0) {
            self->Arm();
            for (DWORD i = 0; i < count; ++i) {
                if (FirstPlaceOf(objects, i)) objects[i]->AddWaiterLocked(self, static_cast<int>(i));
            }
        }
    }
    // Outside the object locks: taking a thread's end passes through ThreadEndLock, which an
    // ending thread holds while it takes its object's lock to signal.
    if (taken >= 0) return Result(objects, taken);
    // Released by a set, which consumed the signal for this wait, or timed out, which then
    // took nothing: a signal that comes later stays for the next wait.
    taken = self->SleepUntil(infinite ? nullptr : &deadline);
    for (DWORD i = 0; i < count; ++i) {
        if (FirstPlaceOf(objects, i)) objects[i]->RemoveWaiter(self.get());
    }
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
    // One handle twice is refused, as on Win32.
    for (DWORD i = 1; i < count; ++i) {
        for (DWORD j = 0; j < i; ++j) {
            if (handles[i] == handles[j]) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
        }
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
