// The platform layer's hand-over and locking costs against the standard library doing the
// same in the same binary: event ping-pong vs a mutex + condition variable ping-pong, and a
// critical section's enter/leave vs std::mutex lock/unlock. Run in rounds (common/Rounds.h):
// the figures are medians of per-round ratios.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/EventPingPong.h"
#include "common/RawPingPong.h"
#include "common/Rounds.h"
#include "win32/Win32.h"

namespace {

void BM_EventPingPong(benchmark::State& state) {
    EventPingPong pingPong;
    pingPong.Start();
    for (auto _ : state) pingPong.RoundTrip();
    pingPong.Stop();
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

// The baseline: the same two hand-overs with one mutex, one condition variable per direction
// and a flag each, notified after the lock is released.
class CondvarPingPong {
public:
    void Start() {
        m_partner = std::thread([this] {
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(m_lock);
                    m_pingCv.wait(lock, [this] { return m_ping || m_stop; });
                    if (m_stop) return;
                    m_ping = false;
                    m_pong = true;
                }
                m_pongCv.notify_one();
            }
        });
    }
    void RoundTrip() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_ping = true;
        }
        m_pingCv.notify_one();
        std::unique_lock<std::mutex> lock(m_lock);
        m_pongCv.wait(lock, [this] { return m_pong; });
        m_pong = false;
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_pingCv.notify_one();
        m_partner.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_pingCv;
    std::condition_variable m_pongCv;
    bool m_ping = false;
    bool m_pong = false;
    bool m_stop = false;
    std::thread m_partner;
};

void BM_CondvarPingPong(benchmark::State& state) {
    CondvarPingPong pingPong;
    pingPong.Start();
    for (auto _ : state) pingPong.RoundTrip();
    pingPong.Stop();
}
BENCHMARK(BM_CondvarPingPong)->UseRealTime();

void BM_FutexPingPong(benchmark::State& state) { RawRoundTrips<FutexPingPong>(state); }
BENCHMARK(BM_FutexPingPong)->UseRealTime();

void BM_EventfdPingPong(benchmark::State& state) { RawRoundTrips<EventfdPingPong>(state); }
BENCHMARK(BM_EventfdPingPong)->UseRealTime();

// One section for the whole run, shared by the benchmark's threads.
struct SharedSection {
    SharedSection() { InitializeCriticalSection(&section); }
    ~SharedSection() { DeleteCriticalSection(&section); }
    CRITICAL_SECTION section;
};

void BM_CriticalSection(benchmark::State& state) {
    static SharedSection shared;
    long counter = 0;
    for (auto _ : state) {
        EnterCriticalSection(&shared.section);
        benchmark::DoNotOptimize(++counter);
        LeaveCriticalSection(&shared.section);
    }
}
BENCHMARK(BM_CriticalSection)->Threads(1)->Threads(2);

void BM_StdMutex(benchmark::State& state) {
    static std::mutex mutex;
    long counter = 0;
    for (auto _ : state) {
        mutex.lock();
        benchmark::DoNotOptimize(++counter);
        mutex.unlock();
    }
}
BENCHMARK(BM_StdMutex)->Threads(1)->Threads(2);

const std::vector<rounds::Figure> kFigures = {
    rounds::Ratio("event ping-pong / raw ping-pong", "BM_EventPingPong", {"BM_FutexPingPong", "BM_EventfdPingPong"}),
    rounds::Ratio("event ping-pong / mutex+condvar ping-pong", "BM_EventPingPong", {"BM_CondvarPingPong"}),
    rounds::Ratio("critical section enter+leave / std::mutex, 1 thread", "BM_CriticalSection/threads:1",
                  {"BM_StdMutex/threads:1"}),
    rounds::Ratio("critical section enter+leave / std::mutex, 2 threads", "BM_CriticalSection/threads:2",
                  {"BM_StdMutex/threads:2"}),
};

}  // namespace

int main(int argc, char** argv) { return rounds::Main(argc, argv, kFigures); }
