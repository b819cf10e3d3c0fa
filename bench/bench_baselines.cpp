// The raw baselines side by side: the platform's event ping-pong, a futex one and an eventfd
// one. The in-process figures of the other programs are quoted against the fastest of futex and
// eventfd in the same round; this program shows how far the platform's events are from that
// floor. (The pty figures have their own raw baseline, a pty ping-pong of the same bytes, in
// bench_real_line.)

#include <benchmark/benchmark.h>

#include "common/EventPingPong.h"
#include "common/RawPingPong.h"
#include "common/Rounds.h"

namespace {

void BM_EventPingPong(benchmark::State& state) { EventPingPongRoundTrips(state); }
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_FutexPingPong(benchmark::State& state) { RawRoundTrips<FutexPingPong>(state); }
BENCHMARK(BM_FutexPingPong)->UseRealTime();

void BM_EventfdPingPong(benchmark::State& state) { RawRoundTrips<EventfdPingPong>(state); }
BENCHMARK(BM_EventfdPingPong)->UseRealTime();

const std::vector<rounds::Figure> kFigures = {
    rounds::Ratio("platform event ping-pong / raw", "BM_EventPingPong", {"BM_FutexPingPong", "BM_EventfdPingPong"}),
    rounds::Ratio("eventfd ping-pong / futex ping-pong", "BM_EventfdPingPong", {"BM_FutexPingPong"}),
};

}  // namespace

int main(int argc, char** argv) { return rounds::Main(argc, argv, kFigures); }
