// The raw baselines side by side: the platform's event ping-pong, a futex one, an eventfd one,
// and a pty ping-pong of a one-packet message's bytes. The in-process figures of the other
// programs are quoted against the fastest of futex and eventfd in the same round; this
// program shows how far the platform's events and a pty line are from that floor.

#include <benchmark/benchmark.h>

#include "common/EventPingPong.h"
#include "common/PtyPingPong.h"
#include "common/RawPingPong.h"
#include "common/Rounds.h"

namespace {

void BM_EventPingPong(benchmark::State& state) { EventPingPongRoundTrips(state); }
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_FutexPingPong(benchmark::State& state) { RawRoundTrips<FutexPingPong>(state); }
BENCHMARK(BM_FutexPingPong)->UseRealTime();

void BM_EventfdPingPong(benchmark::State& state) { RawRoundTrips<EventfdPingPong>(state); }
BENCHMARK(BM_EventfdPingPong)->UseRealTime();

// The 6 bytes of the reply-hint packet out, a one-byte ACK back.
void BM_PtyPingPong(benchmark::State& state) {
    PtyPingPong pingPong(6);
    if (!pingPong.Ready()) {
        state.SkipWithError("no pty");
        return;
    }
    pingPong.Start();
    for (auto _ : state) {
        if (!pingPong.RoundTrip()) {
            state.SkipWithError("the pty failed");
            break;
        }
    }
    pingPong.Stop();
}
BENCHMARK(BM_PtyPingPong)->UseRealTime();

const std::vector<rounds::Figure> kFigures = {
    rounds::Ratio("platform event ping-pong / raw", "BM_EventPingPong", {"BM_FutexPingPong", "BM_EventfdPingPong"}),
    rounds::Ratio("eventfd ping-pong / futex ping-pong", "BM_EventfdPingPong", {"BM_FutexPingPong"}),
    rounds::Ratio("pty ping-pong (6 bytes, ACK back) / raw in-process", "BM_PtyPingPong",
                  {"BM_FutexPingPong", "BM_EventfdPingPong"}),
};

}  // namespace

int main(int argc, char** argv) { return rounds::Main(argc, argv, kFigures); }
