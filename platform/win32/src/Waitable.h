#pragma once
// Private to the POSIX implementation: what events and threads share so that one wait can
// watch several of them.
//
// Each object keeps its signal in an atomic flag and has a lock of its own, m_lock:
// - A set hands its signal to the threads already waiting, at the moment of the set, as Win32
//   does: an auto-reset event releases the first waiting thread (in the order they came) and
//   stays clear, so a second quick set is not merged into the first; a manual-reset event and a
//   thread's end release every waiting thread. Only a signal that found nobody waiting stays in
//   the flag.
// - A waiter is released once per wait: a set claims it with one compare-and-swap on the
//   waiter's claim word, which names the index of the object that released it; a waiter that
//   times out closes its claim the same way, so a time-out and a set crossing each other end
//   in exactly one of the two (a signal is never taken by a wait that does not return it).
// - The flag goes from clear to set only with m_lock held. A wait on several objects holds the
//   locks of all of them while it looks and, when it finds none signalled, while it registers
//   with each: no set can come between its look and its registration, and the lowest
//   signalled index it finds is the lowest one at that moment.
// - The flag goes from set to clear without the lock: a wait takes an auto-reset signal with one
//   atomic exchange, and only the exchange that saw it set has it, so a signal is taken once.
// - While the flag is set no waiter of the object is still waiting (a registration needs the
//   flag clear under the lock, and a set that finds a waiter claims it), so a set on an object
//   that is already signalled changes nothing and takes no lock.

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
// has already gone (its wait ended, the thread exited) costs at most a spurious wake-up of its
// next wait, which sleeps on its claim word, not on the wake-up.
class Waiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kWaiting = -1;  // registered, not yet released
    static constexpr int kClosed = -2;   // not in a wait, or timed out

    // Before registering: called with the locks of every object of the wait held.
    void Arm() { m_claim.store(kWaiting, std::memory_order_relaxed); }
    bool IsWaiting() const { return m_claim.load(std::memory_order_relaxed) == kWaiting; }

    // A set releases the waiter with the object's index in its wait; false when it has been
    // released already or has timed out. Called with that object's lock held.
    bool Claim(int index) {
        int expected = kWaiting;
        // Release: the waiter that reads the claim sees what the signaller did before its set.
        return m_claim.compare_exchange_strong(expected, index, std::memory_order_release,
                                               std::memory_order_relaxed);
    }

    void Wake() {
        // Taking the lock orders the wake after the sleeper's look at its claim: it is either
        // asleep and notified, or looks after the claim was made.
        { std::lock_guard<std::mutex> guard(m_lock); }
        m_wake.notify_one();
    }

    // Sleeps until a set has claimed the waiter: its index. At the deadline (never earlier;
    // a null deadline is no time limit) the claim is closed and -1 returned, unless a set
    // claimed it first, whose index is returned then.
    int SleepUntil(const Clock::time_point* deadline) {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            const int claim = m_claim.load(std::memory_order_acquire);
            if (claim != kWaiting) return claim;
            if (deadline == nullptr) {
                m_wake.wait(guard);
            } else if (m_wake.wait_until(guard, *deadline) == std::cv_status::timeout &&
                       Clock::now() >= *deadline) {
                int expected = kWaiting;
                if (m_claim.compare_exchange_strong(expected, kClosed, std::memory_order_acquire,
                                                    std::memory_order_acquire)) {
                    return -1;
                }
                return expected;
            }
        }
    }

private:
    std::atomic<int> m_claim{kClosed};
    std::mutex m_lock;
    std::condition_variable m_wake;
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
    // kProcess: the object behind the current-process pseudo handle, never signalled while
    // the process runs.
    enum class Kind { kAutoResetEvent, kManualResetEvent, kThread, kProcess };

    explicit WaitableObject(Kind kind, bool counted = true) : KernelObject(counted), m_kind(kind) {}

    WaitableObject* AsWaitable() override { return this; }
    bool IsEvent() const { return m_kind == Kind::kAutoResetEvent || m_kind == Kind::kManualResetEvent; }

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

    // Hands the signal to the waiting threads: the first one for an auto-reset event, which
    // then stays clear; all of them otherwise. The flag is set only when no waiter took it.
    void Signal() {
        // Already signalled: nobody is waiting (see above) and the set changes nothing. The
        // exchange of true for true still publishes, like any set, what this thread did
        // before it to the wait that takes the signal.
        bool expected = true;
        if (m_signalled.compare_exchange_strong(expected, true, std::memory_order_release,
                                                std::memory_order_relaxed)) {
            return;
        }
        WakeList wake;  // woken after the guard below has released the lock
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_signalled.load(std::memory_order_relaxed)) return;
        for (const Registration& registered : m_waiters) {
            if (!registered.waiter->Claim(registered.index)) continue;
            wake.Add(registered.waiter);
            if (m_kind == Kind::kAutoResetEvent) return;  // consumed by the waiter it released
        }
        m_signalled.store(true, std::memory_order_release);
    }

    // Clearing needs no lock: it cannot make a wait-any's look wrong (see above).
    void Reset() { m_signalled.store(false, std::memory_order_release); }

    // For the wait-any's look at several objects at once.
    void Lock() { m_lock.lock(); }
    void Unlock() { m_lock.unlock(); }

    // m_lock held (the wait's ObjectLocks); index is the object's place in the wait.
    void AddWaiterLocked(const std::shared_ptr<Waiter>& waiter, int index) {
        m_waiters.push_back(Registration{waiter, index});
    }
    void RemoveWaiter(const Waiter* waiter);
    // Waits registered and not yet released.
    long WaiterCount();

private:
    struct Registration {
        std::shared_ptr<Waiter> waiter;
        int index;
    };

    const Kind m_kind;
    std::atomic<bool> m_signalled{false};
    std::mutex m_lock;
    std::vector<Registration> m_waiters;  // guarded by m_lock; in the order the waits came
};

}  // namespace win32::detail
