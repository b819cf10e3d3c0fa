#pragma once
// The raw baselines of a hand-over between two threads, with nothing between the threads but
// the kernel's own primitive: a futex word each way, and an eventfd each way. Neither spins:
// like the link's threads, each side sleeps until the other wakes it, so these are the honest
// floor of a blocking hand-over (one wake and one wait per direction).
//
//     FutexPingPong pingPong;   // or EventfdPingPong
//     pingPong.Start();
//     for (auto _ : state) pingPong.RoundTrip();
//     pingPong.Stop();

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace rawpingpong {

// One direction as a futex word: 0 nothing to take, 1 signalled, 2 the taker sleeps (or is about
// to), so the giver must wake it. The wake call is made only when the taker said it sleeps.
class FutexSignal {
public:
    void Give() {
        if (m_word.exchange(kSignalled, std::memory_order_release) == kSleeping) {
            syscall(SYS_futex, &m_word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }
    void Take() {
        for (;;) {
            int seen = m_word.load(std::memory_order_acquire);
            if (seen == kSignalled) {
                m_word.store(kEmpty, std::memory_order_relaxed);
                return;
            }
            if (seen == kEmpty && !m_word.compare_exchange_strong(seen, kSleeping, std::memory_order_acquire)) {
                continue;
            }
            syscall(SYS_futex, &m_word, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
        }
    }

private:
    static constexpr int kEmpty = 0;
    static constexpr int kSignalled = 1;
    static constexpr int kSleeping = 2;
    std::atomic<int> m_word{kEmpty};
};

// One direction as an eventfd: a write gives, a blocking read takes.
class EventfdSignal {
public:
    EventfdSignal() : m_fd(eventfd(0, EFD_CLOEXEC)) {}
    ~EventfdSignal() { close(m_fd); }
    EventfdSignal(const EventfdSignal&) = delete;
    EventfdSignal& operator=(const EventfdSignal&) = delete;
    void Give() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_fd, &one, sizeof(one));
    }
    void Take() {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t got = read(m_fd, &value, sizeof(value));
    }

private:
    const int m_fd;
};

template <class Signal>
class PingPong {
public:
    PingPong() = default;
    ~PingPong() { Stop(); }
    PingPong(const PingPong&) = delete;
    PingPong& operator=(const PingPong&) = delete;

    void Start() {
        if (m_partner.joinable()) return;
        m_stop.store(false);
        m_partner = std::thread([this] {
            for (;;) {
                m_ping.Take();
                if (m_stop.load(std::memory_order_acquire)) return;
                m_pong.Give();
            }
        });
    }
    void RoundTrip() {
        m_ping.Give();
        m_pong.Take();
    }
    void RoundTrips(long n) {
        for (long i = 0; i < n; ++i) RoundTrip();
    }
    void Stop() {
        if (!m_partner.joinable()) return;
        m_stop.store(true, std::memory_order_release);
        m_ping.Give();
        m_partner.join();
    }

private:
    Signal m_ping;
    Signal m_pong;
    std::atomic<bool> m_stop{false};
    std::thread m_partner;
};

}  // namespace rawpingpong

using FutexPingPong = rawpingpong::PingPong<rawpingpong::FutexSignal>;
using EventfdPingPong = rawpingpong::PingPong<rawpingpong::EventfdSignal>;

// The baselines as benchmark bodies: `hand-offs` round trips per iteration.
template <class PingPongType, class BenchmarkState>
void RawRoundTrips(BenchmarkState& state, long handOffs = 1) {
    PingPongType pingPong;
    pingPong.Start();
    for ([[maybe_unused]] auto _ : state) pingPong.RoundTrips(handOffs);
    pingPong.Stop();
}
