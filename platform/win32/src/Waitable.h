#pragma once
// Private to the POSIX implementation: what events and threads share so that one wait can
// watch several of them.
//
// All wait state of the process sits under one lock, WaitLock(). A waiting thread checks its
// objects, and consumes the signal it takes, under that lock, and sleeps on a condition
// variable of its own (its Waiter) that it has registered with every object it watches. A
// signaller changes the state under the same lock and wakes the registered waiters after
// leaving it. Because the check-and-consume and the signal are serialised by one lock, a
// time-out that crosses a SetEvent can neither lose the signal nor take it twice.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "KernelObject.h"

namespace win32::detail {

// The sleeping place of one thread's waits; one per thread, reused by all its waits.
// Signallers hold a reference while they notify it outside the wait lock, so a waiter that has
// already gone (time-out, thread exit) costs at most a spurious wake-up of its next wait.
struct Waiter {
    std::condition_variable wake;
};

// The process-wide wait lock; never destroyed, so that threads still running at exit can wait.
std::mutex& WaitLock();

// Waiters to notify once the wait lock has been left. Declare it before the lock guard: its
// destructor runs after the guard's, outside the lock, so that the woken thread does not wake
// only to block on the lock the signaller still holds.
class WakeList {
public:
    WakeList() = default;
    ~WakeList();
    WakeList(const WakeList&) = delete;
    WakeList& operator=(const WakeList&) = delete;

    void Add(const std::shared_ptr<Waiter>& waiter);

private:
    // Nearly every object has one or two waiters: no allocation on the signalling path then.
    static constexpr size_t kInline = 4;
    std::shared_ptr<Waiter> m_inline[kInline];
    size_t m_count = 0;
    std::vector<std::shared_ptr<Waiter>> m_more;
};

class WaitableObject : public KernelObject {
public:
    using KernelObject::KernelObject;

    // The members below are called with WaitLock() held.
    bool IsSignalledLocked() const { return m_signalled; }
    // A wait was satisfied by this object: an auto-reset event clears itself here.
    virtual void ConsumeLocked() {}
    // Makes the object signalled and queues every registered waiter on wake. All of them, not
    // one: a waiter woken by this object may take a lower-indexed one of its wait-any instead,
    // and must not leave another waiter of this object asleep while it stays signalled.
    void SignalLocked(WakeList& wake);
    void ResetLocked() { m_signalled = false; }
    void AddWaiterLocked(const std::shared_ptr<Waiter>& waiter);
    void RemoveWaiterLocked(const Waiter* waiter);
    size_t WaiterCountLocked() const { return m_waiters.size(); }

private:
    bool m_signalled = false;
    std::vector<std::shared_ptr<Waiter>> m_waiters;
};

}  // namespace win32::detail
