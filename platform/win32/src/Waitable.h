#pragma once
// Private to the POSIX implementation: what events and threads share so that one wait can
// watch several of them.
//
// Each object keeps its signal in an atomic flag and has a lock of its own, m_lock:
// - The flag goes from clear to set only with m_lock held. A wait on several objects holds the
//   locks of all of them while it looks, so none can become signalled in the middle of its look:
//   the lowest signalled index it finds is the lowest one at that moment.
// - The flag goes from set to clear without the lock: a wait takes an auto-reset signal with one
//   atomic exchange, and only the exchange that saw it set has it, so a signal is taken once.
// - A set on an object that is already signalled changes nothing and takes no lock.
// A wait that finds nothing registers its thread's Waiter with each object (under that
// object's lock), looks again and sleeps. Only a set that finds registered waiters wakes
// anyone; one with nobody registered costs its atomic operations and nothing else.
//
// Why a sleeper cannot miss a set: a set changes the flag and reads the registered waiters
// under one hold of m_lock, and a waiter registers under m_lock before it looks. So either the
// waiter's look sees the flag, or the set sees the waiter and counts a wake-up on it; the waiter
// reads its wake-up count before it looks and sleeps only while the count is unchanged.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "KernelObject.h"

namespace win32::detail {

// The sleeping place of one thread's waits; one per thread, reused by all its waits.
// Signallers hold a reference while they wake it outside the object's lock, so a waiter that
// has already gone (time-out, thread exit) costs at most a spurious wake-up of its next wait.
class Waiter {
public:
    using Clock = std::chrono::steady_clock;

    unsigned long long Wakeups() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_wakeups;
    }
    void Wake() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_wakeups;
        }
        m_wake.notify_one();
    }
    // Sleeps until a wake-up after seen has been counted (true), or until deadline has passed
    // (false; never earlier). A null deadline is no time limit.
    bool SleepUntil(unsigned long long seen, const Clock::time_point* deadline) {
        std::unique_lock<std::mutex> guard(m_lock);
        while (m_wakeups == seen) {
            if (deadline == nullptr) {
                m_wake.wait(guard);
            } else if (m_wake.wait_until(guard, *deadline) == std::cv_status::timeout &&
                       Clock::now() >= *deadline) {
                return m_wakeups != seen;
            }
        }
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    unsigned long long m_wakeups = 0;  // guarded by m_lock
};

// Waiters to wake once the object's lock has been left. Declare it before the lock guard: its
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

// The lock a thread holds while it records its exit code, signals its end and drops its own
// reference to its object; a wait that has taken a thread's end passes through it once, so
// that everything the ending thread did is over when the wait returns. Never destroyed.
std::mutex& ThreadEndLock();

class WaitableObject : public KernelObject {
public:
    enum class Kind { kAutoResetEvent, kManualResetEvent, kThread };

    explicit WaitableObject(Kind kind, bool counted = true) : KernelObject(counted), m_kind(kind) {}

    WaitableObject* AsWaitable() override { return this; }
    bool IsEvent() const { return m_kind != Kind::kThread; }

    // A glance without the lock, so that a wait-any about to sleep does not lock every object
    // only to find none signalled: whether a signal may be there to take.
    bool LooksSignalled() const { return m_signalled.load(std::memory_order_relaxed); }

    // Takes the signal if the object is signalled: an auto-reset event clears itself, so of
    // several threads only one gets it. Needs no lock; the wait-any calls it with m_lock held.
    bool TryTake() {
        // Acquire, here and in the exchange: pairs with the release of Signal, so what the
        // signaller did before its set is seen by the wait that takes it.
        if (!m_signalled.load(std::memory_order_acquire)) return false;
        if (m_kind != Kind::kAutoResetEvent) return true;
        return m_signalled.exchange(false, std::memory_order_acquire);
    }

    // A wait has taken this object and holds no object lock any more.
    void AfterTaken() {
        if (m_kind == Kind::kThread) {
            std::lock_guard<std::mutex> passThrough(ThreadEndLock());
        }
    }

    // Sets the signal and wakes every registered waiter. All of them, not one: a waiter woken
    // by this object may take a lower-indexed one of its wait-any instead, and must not leave
    // another waiter of this object asleep while it stays signalled.
    void Signal() {
        // Already signalled: the set changes nothing and the waiters were woken by the set
        // that made it so. The exchange of true for true still publishes, like any set, what
        // this thread did before it to the wait that takes the signal.
        bool expected = true;
        if (m_signalled.compare_exchange_strong(expected, true, std::memory_order_release,
                                                std::memory_order_relaxed)) {
            return;
        }
        WakeList wake;  // woken after the guard below has released the lock
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_signalled.exchange(true, std::memory_order_release)) return;
        for (const auto& waiter : m_waiters) wake.Add(waiter);
    }

    // Clearing needs no lock: it cannot make a wait-any's look wrong (see above).
    void Reset() { m_signalled.store(false, std::memory_order_release); }

    // For the wait-any's look at several objects at once.
    void Lock() { m_lock.lock(); }
    void Unlock() { m_lock.unlock(); }

    void AddWaiter(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_waiters.push_back(waiter);
    }
    void RemoveWaiter(const Waiter* waiter);
    long WaiterCount() {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<long>(m_waiters.size());
    }

private:
    const Kind m_kind;
    std::atomic<bool> m_signalled{false};
    std::mutex m_lock;
    std::vector<std::shared_ptr<Waiter>> m_waiters;  // guarded by m_lock
};

}  // namespace win32::detail
