#pragma once
// A two-thread ping-pong over two of the platform's auto-reset events (SetEvent and
// WaitForSingleObject): the common baseline of the benchmarks that hand work between threads,
// as the send and receive threads do with their acknowledgement event.
//
//     EventPingPong pingPong;
//     pingPong.Start();
//     for ([[maybe_unused]] auto _ : state) pingPong.RoundTrip();
//     pingPong.Stop();

#include <atomic>
#include <thread>

#include "win32/Win32.h"

class EventPingPong {
public:
    EventPingPong()
        : m_ping(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          m_pong(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~EventPingPong() {
        Stop();
        CloseHandle(m_ping);
        CloseHandle(m_pong);
    }
    EventPingPong(const EventPingPong&) = delete;
    EventPingPong& operator=(const EventPingPong&) = delete;

    // Starts the partner thread, which answers every ping with a pong.
    void Start() {
        if (m_partner.joinable()) return;
        m_stop.store(false);
        m_partner = std::thread([this] {
            for (;;) {
                WaitForSingleObject(m_ping, INFINITE);
                if (m_stop.load(std::memory_order_acquire)) return;
                SetEvent(m_pong);
            }
        });
    }

    // One ping to the partner and its pong back.
    void RoundTrip() {
        SetEvent(m_ping);
        WaitForSingleObject(m_pong, INFINITE);
    }

    // n round trips, for callers that time a batch themselves.
    void RoundTrips(long n) {
        for (long i = 0; i < n; ++i) RoundTrip();
    }

    void Stop() {
        if (!m_partner.joinable()) return;
        m_stop.store(true, std::memory_order_release);
        SetEvent(m_ping);
        m_partner.join();
    }

private:
    const HANDLE m_ping;
    const HANDLE m_pong;
    std::atomic<bool> m_stop{false};
    std::thread m_partner;
};

// The baseline as a benchmark body: one round trip per iteration.
template <class BenchmarkState>
void EventPingPongRoundTrips(BenchmarkState& state) {
    EventPingPong pingPong;
    pingPong.Start();
    for ([[maybe_unused]] auto _ : state) pingPong.RoundTrip();
    pingPong.Stop();
}
