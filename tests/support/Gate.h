#pragma once
// Holds a thread (the send thread, from a trace hook) inside what it is doing until the test
// releases it, so that items can be queued behind it deterministically.

#include <condition_variable>
#include <mutex>

class Gate {
public:
    void Arrive() {
        std::unique_lock<std::mutex> guard(m_lock);
        m_arrived = true;
        m_changed.notify_all();
        m_changed.wait(guard, [&] { return m_open; });
    }
    void WaitArrived() {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return m_arrived; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_arrived = false;
    bool m_open = false;
};
