// N links in one process against N processes of one link each, the same traffic: each link
// sends kMessages messages of 200 bytes to an embedded echoing printer of its own and takes
// their echoes, at most 8 in flight (common/EchoLinks.h). Both sides are processes of the
// helper echo_links started here (one with N links, or N with one each), so that each side's
// figures are its own alone:
//   - messages a second: one process over N processes (a rate figure: above 1, one process is
//     the faster), from start to the last process reaped, starting the links included;
//   - CPU seconds (user + sys of the processes, as wait4 reports each): one process over the
//     sum of the N;
//   - peak RSS: the one process's over the sum of the N processes' peaks (each process's own
//     high-water mark, which echo_links prints).
// And the CPU that 64 started links with nothing to send take in this process, per wall
// second (a fraction of one core), their printers' threads included.
// Run in rounds (common/Rounds.h).

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/EchoLinks.h"
#include "common/Rounds.h"

extern char** environ;

namespace {

const unsigned kMessages = 2000;

struct Usage {
    bool ok = true;
    double cpuSeconds = 0;
    double peakRssKb = 0;  // summed over the processes
};

double Seconds(const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; }

// Starts count processes of links links each, all at once, and reaps them.
Usage RunProcesses(unsigned count, unsigned links) {
    Usage usage;
    std::string linksText = std::to_string(links);
    std::string messagesText = std::to_string(kMessages);
    std::string program = ECHO_LINKS_PATH;
    char* argv[] = {program.data(), linksText.data(), messagesText.data(), nullptr};
    struct Child {
        pid_t pid;
        int output;  // its standard output, one short line
    };
    std::vector<Child> children;
    for (unsigned i = 0; i < count; ++i) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            usage.ok = false;
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        pid_t child = -1;
        const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (failed != 0) {
            close(out[0]);
            usage.ok = false;
            break;
        }
        children.push_back(Child{child, out[0]});
    }
    for (const Child& child : children) {
        int status = 0;
        rusage own{};
        while (wait4(child.pid, &status, 0, &own) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) usage.ok = false;
        usage.cpuSeconds += Seconds(own.ru_utime) + Seconds(own.ru_stime);
        char text[64] = {};
        const ssize_t got = read(child.output, text, sizeof text - 1);
        close(child.output);
        long kb = 0;
        if (got <= 0 || std::sscanf(text, "peak_rss_kb %ld", &kb) != 1 || kb <= 0) usage.ok = false;
        usage.peakRssKb += double(kb);
    }
    return usage;
}

void Measure(benchmark::State& state, unsigned processes, unsigned linksEach) {
    const unsigned links = processes * linksEach;
    Usage total;
    for (auto _ : state) {
        const Usage one = RunProcesses(processes, linksEach);
        if (!one.ok) {
            state.SkipWithError("echo_links failed");
            return;
        }
        total.cpuSeconds += one.cpuSeconds;
        total.peakRssKb += one.peakRssKb;
    }
    const double iterations = double(state.iterations());
    state.counters["messages_per_s"] =
        benchmark::Counter(double(links) * kMessages * 2 * iterations, benchmark::Counter::kIsRate);
    state.counters["cpu_s"] = total.cpuSeconds / iterations;
    state.counters["rss_kb"] = total.peakRssKb / iterations;
}

void BM_LinksInOneProcess(benchmark::State& state) { Measure(state, 1, unsigned(state.range(0))); }
void BM_LinksInProcessesOfOne(benchmark::State& state) { Measure(state, unsigned(state.range(0)), 1); }
BENCHMARK(BM_LinksInOneProcess)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinksInProcessesOfOne)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

double ProcessCpuSeconds() {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    return Seconds(self.ru_utime) + Seconds(self.ru_stime);
}

// Started links, each having echoed one message, then nothing to send for the idle time.
void BM_IdleLinks(benchmark::State& state) {
    const std::chrono::milliseconds idle(3000);
    double cpuPerSecond = 0;
    for (auto _ : state) {
        bench::EchoLinks links(size_t(state.range(0)), L"\\\\.\\IdleLinks");
        if (!links.Start()) {
            state.SkipWithError("a link did not start");
            return;
        }
        const auto begin = std::chrono::steady_clock::now();
        const double cpuBefore = ProcessCpuSeconds();
        std::this_thread::sleep_for(idle);
        const double cpu = ProcessCpuSeconds() - cpuBefore;
        cpuPerSecond += cpu / std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    state.counters["cpu_per_s"] = cpuPerSecond / double(state.iterations());
}
BENCHMARK(BM_IdleLinks)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

std::vector<rounds::Figure> Figures() {
    std::vector<rounds::Figure> figures;
    for (const char* n : {"1", "4", "16", "64"}) {
        const std::string one = std::string("BM_LinksInOneProcess/") + n;
        const std::string many = std::string("BM_LinksInProcessesOfOne/") + n;
        figures.push_back(rounds::Rate(std::string(n) + " links: messages/s, one process / " + n + " processes", one, {many}));
        figures.push_back(rounds::CounterRatio(std::string(n) + " links: CPU s, one process / " + n + " processes", one, many, "cpu_s"));
        figures.push_back(rounds::CounterRatio(std::string(n) + " links: peak RSS, one process / " + n + " processes", one, many, "rss_kb"));
    }
    figures.push_back(rounds::Counter("64 idle links: CPU s per wall s (of one core)", "BM_IdleLinks/64", "cpu_per_s"));
    return figures;
}

}  // namespace

int main(int argc, char** argv) { return rounds::Main(argc, argv, Figures()); }
