#pragma once
// std::mutex as a lock the thread-safety analysis knows (libstdc++'s has no attributes), and
// the two ways to hold it for a scope. Header only: the same on every platform.

#include <condition_variable>
#include <mutex>

#include "win32/ThreadAnnotations.h"

namespace ll {

class LL_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() LL_ACQUIRE() { m_mutex.lock(); }
    void unlock() LL_RELEASE() { m_mutex.unlock(); }

private:
    friend class UniqueLock;
    std::mutex m_mutex;
};

// Holds the mutex from construction to destruction.
class LL_SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex& mutex) LL_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~LockGuard() LL_RELEASE() { m_mutex.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& m_mutex;
};

// Holds the mutex from construction, may give it up and take it again, and waits on a
// condition with it. A wait gives the mutex up while it sleeps and holds it again when it
// returns, so the analysis rightly sees it held across the call. Predicates are written as
// loops around the waits: the analysis cannot see a predicate's lambda run with the lock held.
class LL_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) LL_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~UniqueLock() LL_RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() LL_ACQUIRE() { m_lock.lock(); }
    void unlock() LL_RELEASE() { m_lock.unlock(); }

    void Wait(std::condition_variable& condition) { condition.wait(m_lock); }
    // False when the deadline passed first.
    template <class TimePoint>
    bool WaitUntil(std::condition_variable& condition, const TimePoint& deadline) {
        return condition.wait_until(m_lock, deadline) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace ll
