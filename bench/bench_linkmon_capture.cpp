// linkmon on the same packets as raw bytes and as pcapng, in the same run: the pcapng capture
// rendered plain (one translator) and by direction (a translator per direction, time and
// direction in front of each text), against the raw capture; and --follow against the same
// file read to its end, both into a pipe read to the last byte of the text.
// Each benchmark iteration is one linkmon run over a 16 MiB capture. Each round runs them in
// random order (at least 12 rounds); the figures are the medians of the per-round ratios,
// printed at the end.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/CaptureFile.h"
#include "linklayer/PacketFormat.h"

extern char** environ;

namespace {

const size_t kCaptureBytes = 16u << 20;

struct Captures {
    std::string raw;
    std::string pcapng;
    size_t plainTextBytes = 0;  // what linkmon prints for the raw capture
};

// Mixed packets as the link carries them: the PC's messages of one or several packets, each
// acknowledged by the printer, and the printer's own messages; now and then a SYN.
Captures MakeCaptures() {
    Captures c;
    c.raw = "/tmp/bench_linkmon_" + std::to_string(getpid()) + ".cap";
    c.pcapng = "/tmp/bench_linkmon_" + std::to_string(getpid()) + ".pcapng";
    auto raw = linkcapture::CaptureWriter::Open(c.raw, linkcapture::Format::Raw);
    auto pcapng = linkcapture::CaptureWriter::Open(c.pcapng, linkcapture::Format::Pcapng);
    std::mt19937 random(20241224);
    BYTE packet[MAX_PACKET_SIZE];
    BYTE data[4 * MAX_PACKET_DATA];
    BYTE sequence[3] = {0, 0, 0};
    std::uint64_t time = 1700000000000000000ULL;
    size_t written = 0;
    auto put = [&](linkcapture::Direction d, const BYTE* bytes, size_t n) {
        raw->Packet(d, time, bytes, n);
        pcapng->Packet(d, time, bytes, n);
        time += 20000 + random() % 50000;
        written += n;
    };
    while (written < kCaptureBytes) {
        const unsigned pick = static_cast<unsigned>(random() % 100);
        if (pick < 3) {
            const BYTE syn[] = {SYN, 0, 0};
            put(linkcapture::Direction::ToPrinter, syn, 3);
            continue;
        }
        const auto from = pick < 60 ? linkcapture::Direction::ToPrinter : linkcapture::Direction::ToPc;
        const unsigned n = pick % 10 == 0 ? 1 + static_cast<unsigned>(random() % (3 * MAX_PACKET_DATA)) : 1 + static_cast<unsigned>(random() % 64);
        const DWORD type = 0x3000 | (random() & 0xFFF);
        for (unsigned i = 0; i < n; ++i) data[i] = static_cast<BYTE>(random());
        data[0] = static_cast<BYTE>(type);
        BYTE& bit = sequence[static_cast<int>(from)];
        for (unsigned at = 0; at < n; at += MAX_PACKET_DATA) {
            const unsigned piece = std::min(n - at, MAX_PACKET_DATA);
            const unsigned length = BuildDataPacket(packet, at + piece < n ? STX_M : STX, type, data + at, piece, bit);
            put(from, packet, length);
            if (from == linkcapture::Direction::ToPrinter) {
                const BYTE ack = static_cast<BYTE>(ACK | bit);
                put(linkcapture::Direction::ToPc, &ack, 1);
            }
            bit ^= SEQUENCE_BIT;
        }
    }
    return c;
}

const Captures& TheCaptures() {
    static const Captures captures = MakeCaptures();
    return captures;
}

// Runs linkmon with args; its output goes to /dev/null, or into a pipe read until stopAfter
// bytes have come (then it is stopped: --follow never ends by itself) or its end.
void RunLinkmon(const std::vector<std::string>& args, bool pipeOut, size_t stopAfter, benchmark::State& state) {
    std::vector<std::string> argv = {LINKMON_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(&a[0]);
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int out[2] = {-1, -1};
    if (pipeOut) {
        if (pipe(out) != 0) state.SkipWithError("pipe");
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t child = 0;
    if (posix_spawn(&child, cargs[0], &actions, nullptr, cargs.data(), environ) != 0) state.SkipWithError("spawn");
    posix_spawn_file_actions_destroy(&actions);
    if (pipeOut) {
        close(out[1]);
        std::vector<char> buffer(1 << 16);
        size_t seen = 0;
        for (;;) {
            const ssize_t n = read(out[0], buffer.data(), buffer.size());
            if (n <= 0) break;
            seen += static_cast<size_t>(n);
            if (stopAfter != 0 && seen >= stopAfter) break;
        }
        close(out[0]);
        if (stopAfter != 0) kill(child, SIGTERM);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

size_t PlainTextBytes() {
    static size_t bytes = [] {
        const std::string out = "/tmp/bench_linkmon_" + std::to_string(getpid()) + ".txt";
        std::system((std::string(LINKMON_PATH) + " " + TheCaptures().raw + " > " + out).c_str());
        std::FILE* f = std::fopen(out.c_str(), "rb");
        std::fseek(f, 0, SEEK_END);
        const size_t size = static_cast<size_t>(std::ftell(f));
        std::fclose(f);
        std::remove(out.c_str());
        return size;
    }();
    return bytes;
}

// The text of the raw capture and of the same packets read from pcapng with --plain are the
// same bytes: what is timed is the same work.
bool SameTextRawAndPcapng() {
    const std::string base = "/tmp/bench_linkmon_" + std::to_string(getpid());
    std::system((std::string(LINKMON_PATH) + " " + TheCaptures().raw + " > " + base + ".raw.txt").c_str());
    std::system((std::string(LINKMON_PATH) + " --plain " + TheCaptures().pcapng + " > " + base + ".pcapng.txt").c_str());
    auto read = [](const std::string& path) {
        std::string text;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            char block[1 << 16];
            for (size_t n; (n = std::fread(block, 1, sizeof(block), f)) != 0;) text.append(block, n);
            std::fclose(f);
        }
        return text;
    };
    const std::string raw = read(base + ".raw.txt");
    const bool same = !raw.empty() && raw == read(base + ".pcapng.txt");
    std::remove((base + ".raw.txt").c_str());
    std::remove((base + ".pcapng.txt").c_str());
    return same;
}

void BM_LinkmonRaw(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) RunLinkmon({TheCaptures().raw}, false, 0, state);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCaptureBytes));
}
void BM_LinkmonPcapngPlain(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) RunLinkmon({"--plain", TheCaptures().pcapng}, false, 0, state);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCaptureBytes));
}
void BM_LinkmonPcapngByDirection(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) RunLinkmon({TheCaptures().pcapng}, false, 0, state);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCaptureBytes));
}
void BM_LinkmonRawIntoPipe(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) RunLinkmon({TheCaptures().raw}, true, 0, state);
}
void BM_LinkmonFollowRawIntoPipe(benchmark::State& state) {
    const size_t text = PlainTextBytes();
    for ([[maybe_unused]] auto _ : state) RunLinkmon({"--follow", TheCaptures().raw}, true, text, state);
}

BENCHMARK(BM_LinkmonRaw)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinkmonPcapngPlain)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinkmonPcapngByDirection)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinkmonRawIntoPipe)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinkmonFollowRawIntoPipe)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Keeps each repetition's time, to pair the runs of one round.
class RoundReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                m_times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Median over the rounds of subject / baseline, its quartiles, the lowest and highest ratio.
    // Also a table row for scripts/bench.sh: figure|name|goal|median|p25|p75|rounds|verdict, the
    // goal at most goalMax (none when goalMax is 0).
    void Print(const char* what, const std::string& subject, const std::string& baseline, const char* goal,
               const char* row, double goalMax) const {
        auto s = m_times.find(subject);
        auto b = m_times.find(baseline);
        if (s == m_times.end() || b == m_times.end()) return;
        std::vector<double> ratios;
        for (size_t i = 0; i < std::min(s->second.size(), b->second.size()); ++i) ratios.push_back(s->second[i] / b->second[i]);
        if (ratios.empty()) return;
        std::sort(ratios.begin(), ratios.end());
        std::printf("median of %zu rounds: %s takes %.3fx (p25..p75 %.3f..%.3f, min..max %.3f..%.3f) %s\n",
                    ratios.size(), what, ratios[ratios.size() / 2], ratios[ratios.size() / 4],
                    ratios[3 * ratios.size() / 4], ratios.front(), ratios.back(), goal);
        const double median = ratios[ratios.size() / 2];
        // "figure" apart from its bar: scripts/bench.sh tells a program of rounds by that text.
        std::printf("%s|%s|%s|%.3g|%.3g|%.3g|%zu|%s\n", "figure", row, goalMax > 0 ? ("<= " + Format(goalMax) + "x").c_str() : "-",
                    median, ratios[ratios.size() / 4], ratios[3 * ratios.size() / 4], ratios.size(),
                    goalMax > 0 ? (median <= goalMax ? "met" : "not met") : "-");
    }

private:
    static std::string Format(double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value);
        return text;
    }

    std::map<std::string, std::vector<double>> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=12";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool told = false;
    for (int i = 1; i < argc; ++i) told = told || std::strstr(argv[i], "--benchmark_repetitions") != nullptr;
    if (!told) args.push_back(repetitions.data());
    args.push_back(interleave.data());
    // The figures pair the single runs of each round: they must be reported even when the
    // caller asks for aggregates only (scripts/bench.sh does).
    std::string everyRun = "--benchmark_report_aggregates_only=false";
    args.push_back(everyRun.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    TheCaptures();
    if (!SameTextRawAndPcapng()) {
        std::fprintf(stderr, "bench_linkmon_capture: linkmon --plain prints other text for the pcapng capture than for the raw one\n");
        return 1;
    }
    RoundReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.Print("linkmon --plain on pcapng", "BM_LinkmonPcapngPlain", "BM_LinkmonRaw",
                   "the raw capture's time (goal at most 1.2x)", "linkmon --plain, pcapng / the same packets raw", 1.2);
    reporter.Print("linkmon by direction on pcapng", "BM_LinkmonPcapngByDirection", "BM_LinkmonRaw",
                   "the raw capture's time (goal at most 1.2x)", "linkmon by direction, pcapng / the same packets raw",
                   1.2);
    reporter.Print("linkmon --follow", "BM_LinkmonFollowRawIntoPipe", "BM_LinkmonRawIntoPipe",
                   "the same file read to its end (goal: no per-byte cost, about 1x)",
                   "linkmon --follow / the same file read to its end", 0);
    // BENCH_LINKMON_KEEP=1 keeps the captures, to look at one run with perf.
    if (std::getenv("BENCH_LINKMON_KEEP") == nullptr) {
        std::remove(TheCaptures().raw.c_str());
        std::remove(TheCaptures().pcapng.c_str());
    } else {
        std::printf("captures: %s %s\n", TheCaptures().raw.c_str(), TheCaptures().pcapng.c_str());
    }
    benchmark::Shutdown();
    return 0;
}
