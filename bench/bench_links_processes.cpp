// N links in one process against N processes of one link each, the same traffic: each link
// sends kMessages messages of 200 bytes to an echoing printer of its own and takes their
// echoes, at most 8 in flight (common/EchoLinks.h). Both sides are processes of the helper
// echo_links started here (one with N links, or N with one each), so that each side's figures
// are its own alone. Two kinds of far end, each with figures of its own:
//   - embedded printers: each link's printer is a simulated printer in the same process as
//     the link, so the measured side holds the printers too;
//   - linksim on ptys: each link's printer is a linksim of its own on a pty (unpaced), started
//     here before the measured processes and ended after them, not counted in their figures:
//     a controller whose printers are elsewhere.
// The figures:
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
#include "common/LinksimPtys.h"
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

// The arguments of echo_links with links links: on embedded printers (devices empty), or on
// the devices from first on.
std::vector<std::string> EchoLinksArguments(unsigned links, const std::vector<std::string>& devices, size_t first) {
    std::vector<std::string> args = {ECHO_LINKS_PATH};
    if (devices.empty()) {
        args.insert(args.end(), {std::to_string(links), std::to_string(kMessages)});
        return args;
    }
    args.insert(args.end(), {"--paths", std::to_string(kMessages)});
    args.insert(args.end(), devices.begin() + std::ptrdiff_t(first), devices.begin() + std::ptrdiff_t(first + links));
    return args;
}

// Starts count processes of links links each, all at once, and reaps them: on embedded
// printers, or on devices (count x links of them).
Usage RunProcesses(unsigned count, unsigned links, const std::vector<std::string>& devices) {
    Usage usage;
    struct Child {
        pid_t pid;
        int output;  // its standard output, one short line
    };
    std::vector<Child> children;
    for (unsigned i = 0; i < count; ++i) {
        std::vector<std::string> args = EchoLinksArguments(links, devices, size_t(i) * links);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            usage.ok = false;
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        pid_t child = -1;
        const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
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

void Measure(benchmark::State& state, unsigned processes, unsigned linksEach, bench::FarEnd farEnd) {
    const unsigned links = processes * linksEach;
    // Outside the timed loop: the far ends are no part of the measured side.
    std::unique_ptr<bench::LinksimPtys> printers;
    std::vector<std::string> devices;
    if (farEnd == bench::FarEnd::kDevice) {
        printers = std::make_unique<bench::LinksimPtys>(LINKSIM_PATH, links);
        if (!printers->Ok(links)) {
            state.SkipWithError("a linksim did not start");
            return;
        }
        devices = printers->Paths();
    }
    Usage total;
    for (auto _ : state) {
        const Usage one = RunProcesses(processes, linksEach, devices);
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

void BM_LinksInOneProcess(benchmark::State& state) {
    Measure(state, 1, unsigned(state.range(0)), bench::FarEnd::kEmbeddedPrinter);
}
void BM_LinksInProcessesOfOne(benchmark::State& state) {
    Measure(state, unsigned(state.range(0)), 1, bench::FarEnd::kEmbeddedPrinter);
}
void BM_LinksInOneProcessOverPtys(benchmark::State& state) {
    Measure(state, 1, unsigned(state.range(0)), bench::FarEnd::kDevice);
}
void BM_LinksInProcessesOfOneOverPtys(benchmark::State& state) {
    Measure(state, unsigned(state.range(0)), 1, bench::FarEnd::kDevice);
}
BENCHMARK(BM_LinksInOneProcess)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinksInProcessesOfOne)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinksInOneProcessOverPtys)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinksInProcessesOfOneOverPtys)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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

// The figures of one kind of far end. The goals are a controller's, whose printers are
// elsewhere: at 16 and 64 links one process at least as fast as the processes, in a tenth of
// their memory.
void AddFigures(std::vector<rounds::Figure>* figures, const std::string& kind, const std::string& suffix, bool goals) {
    for (const std::string n : {"1", "4", "16", "64"}) {
        const std::string one = "BM_LinksInOneProcess" + suffix + "/" + n;
        const std::string many = "BM_LinksInProcessesOfOne" + suffix + "/" + n;
        const std::string name = n + " links, " + kind + ": ";
        const std::string against = ", one process / " + n + " processes";
        const bool goal = goals && (n == "16" || n == "64");
        rounds::Figure rate = rounds::Rate(name + "messages/s" + against, one, {many});
        rounds::Figure rss = rounds::CounterRatio(name + "peak RSS" + against, one, many, "rss_kb");
        if (goal) {
            rate.AtLeast(1.0);
            rss.AtMost(0.1);
        }
        figures->push_back(rate);
        figures->push_back(rounds::CounterRatio(name + "CPU s" + against, one, many, "cpu_s"));
        figures->push_back(rss);
    }
}

std::vector<rounds::Figure> Figures() {
    std::vector<rounds::Figure> figures;
    AddFigures(&figures, "embedded printers", "", false);
    AddFigures(&figures, "linksim on ptys", "OverPtys", true);
    figures.push_back(rounds::Counter("64 idle links: CPU s per wall s (of one core)", "BM_IdleLinks/64", "cpu_per_s"));
    return figures;
}

}  // namespace

int main(int argc, char** argv) { return rounds::Main(argc, argv, Figures()); }
