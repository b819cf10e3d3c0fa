#pragma once
// Runs a benchmark program in rounds, each benchmark once per round in a random order, and
// turns the rounds into figures: a figure is a ratio taken within each round (so that both
// sides of it saw the same state of a noisy machine), and what is quoted is the median of the
// per-round ratios with the spread between their quartiles.
//
//     int main(int argc, char** argv) { return rounds::Main(argc, argv, kFigures); }
//
// Flags of its own: --rounds=N (default and least 12; fewer only with --quick), --quiet (no
// per-run lines). Every other flag goes to Google Benchmark. At the end each figure is printed
// as one line "figure|NAME|GOAL|MEDIAN|P25|P75|ROUNDS|met" (or "not met"), which
// scripts/bench.sh gathers into one table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace rounds {

enum class Goal { kNone, kAtMost, kAtLeast };

struct Figure {
    std::string name;
    // The benchmark measured (its name without /real_time, with /threads:N where it has them).
    std::string subject;
    // The fastest of these in the round is the baseline; with a counter figure, the one whose
    // counter divides the subject's (none: the counter itself).
    std::vector<std::string> baselines;
    // The baseline's time is multiplied by this (five hand-offs for a message of five packets).
    double baselineScale = 1.0;
    // A rate figure is baseline time / subject time (how much of the baseline's rate is left);
    // otherwise subject time / baseline time (how many times the baseline it takes).
    bool rate = false;
    Goal goal = Goal::kNone;
    double bound = 0.0;
    // Set: the figure is this counter of the subject, not a ratio.
    std::string counter;

    Figure& AtMost(double value) {
        goal = Goal::kAtMost;
        bound = value;
        return *this;
    }
    Figure& AtLeast(double value) {
        goal = Goal::kAtLeast;
        bound = value;
        return *this;
    }
};

// subject's time / the fastest baseline's time (times scale).
inline Figure Ratio(std::string name, std::string subject, std::vector<std::string> baselines, double scale = 1.0) {
    Figure figure;
    figure.name = std::move(name);
    figure.subject = std::move(subject);
    figure.baselines = std::move(baselines);
    figure.baselineScale = scale;
    return figure;
}
// The fastest baseline's time (times scale) / subject's time: the part of the baseline's rate
// that the subject keeps.
inline Figure Rate(std::string name, std::string subject, std::vector<std::string> baselines, double scale = 1.0) {
    Figure figure = Ratio(std::move(name), std::move(subject), std::move(baselines), scale);
    figure.rate = true;
    return figure;
}
// A counter of subject, the median of the rounds.
inline Figure Counter(std::string name, std::string subject, std::string counter) {
    Figure figure;
    figure.name = std::move(name);
    figure.subject = std::move(subject);
    figure.counter = std::move(counter);
    return figure;
}
// A counter of subject over the same counter of baseline in the same round.
inline Figure CounterRatio(std::string name, std::string subject, std::string baseline, std::string counter) {
    Figure figure = Counter(std::move(name), std::move(subject), std::move(counter));
    figure.baselines = {std::move(baseline)};
    return figure;
}

namespace detail {

// A run's key: function name, arguments and threads (not /real_time and the like).
inline std::string KeyOf(const benchmark::BenchmarkReporter::Run& run) {
    std::string key = run.run_name.function_name;
    if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
    if (!run.run_name.threads.empty()) key += "/" + run.run_name.threads;
    return key;
}

struct Sample {
    double nanoseconds = 0.0;  // per iteration, real time
    std::map<std::string, double> counters;
};

// Keeps every run of a round and passes them on to the console reporter unless told not to.
class Collector final : public benchmark::ConsoleReporter {
public:
    explicit Collector(bool quiet) : m_quiet(quiet) {}
    bool ReportContext(const Context& context) override {
        if (m_contextShown) return true;
        m_contextShown = true;
        return ConsoleReporter::ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            Sample sample;
            sample.nanoseconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            for (const auto& counter : run.counters) sample.counters[counter.first] = counter.second.value;
            (*m_round)[KeyOf(run)] = sample;
        }
        if (!m_quiet) ConsoleReporter::ReportRuns(runs);
    }
    void BeginRound(std::map<std::string, Sample>* round) { m_round = round; }

private:
    bool m_quiet;
    bool m_contextShown = false;
    std::map<std::string, Sample>* m_round = nullptr;
};

inline double Quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const double at = q * double(values.size() - 1);
    const size_t low = size_t(at);
    const size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - double(low));
}

inline std::string GoalText(const Figure& figure) {
    char text[64];
    const char* unit = figure.counter.empty() ? (figure.rate ? "" : "x") : "";
    switch (figure.goal) {
        case Goal::kAtMost: std::snprintf(text, sizeof text, "<= %g%s", figure.bound, unit); break;
        case Goal::kAtLeast: std::snprintf(text, sizeof text, ">= %g%s", figure.bound, unit); break;
        case Goal::kNone: std::snprintf(text, sizeof text, "-"); break;
    }
    return text;
}

}  // namespace detail

inline int Main(int argc, char** argv, const std::vector<Figure>& figures) {
    int wanted = 12;
    bool quick = false;
    bool quiet = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--rounds=", 9) == 0) {
            wanted = std::atoi(argv[i] + 9);
        } else if (i > 0 && std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (i > 0 && std::strcmp(argv[i], "--quiet") == 0) {
            quiet = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    if (!quick && wanted < 12) wanted = 12;
    if (wanted < 1) wanted = 1;
    // One run of each benchmark per round, in a random order: that is what the library's
    // interleaving does with one repetition.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char one[] = "--benchmark_repetitions=1";
    args.push_back(interleave);
    args.push_back(one);
    int count = static_cast<int>(args.size());
    // The link threads stay off SCHED_FIFO: a benchmark is no place to starve the machine.
    setenv("LL_NO_REALTIME", "1", 0);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

    detail::Collector collector(quiet);
    std::vector<std::map<std::string, detail::Sample>> results(static_cast<size_t>(wanted));
    for (auto& round : results) {
        collector.BeginRound(&round);
        benchmark::RunSpecifiedBenchmarks(&collector);
    }

    std::printf("\n%-64s %-9s %8s %17s %6s\n", "figure", "goal", "median", "p25..p75", "rounds");
    for (const Figure& figure : figures) {
        std::vector<double> values;
        for (const auto& round : results) {
            const auto subject = round.find(figure.subject);
            if (subject == round.end()) continue;
            if (!figure.counter.empty()) {
                const auto counter = subject->second.counters.find(figure.counter);
                if (counter == subject->second.counters.end()) continue;
                if (figure.baselines.empty()) {
                    values.push_back(counter->second);
                    continue;
                }
                const auto baseline = round.find(figure.baselines.front());
                if (baseline == round.end()) continue;
                const auto below = baseline->second.counters.find(figure.counter);
                if (below != baseline->second.counters.end() && below->second > 0) {
                    values.push_back(counter->second / below->second);
                }
                continue;
            }
            double baseline = std::numeric_limits<double>::infinity();
            for (const std::string& name : figure.baselines) {
                const auto it = round.find(name);
                if (it != round.end()) baseline = std::min(baseline, it->second.nanoseconds);
            }
            if (baseline == std::numeric_limits<double>::infinity() || subject->second.nanoseconds <= 0) continue;
            baseline *= figure.baselineScale;
            values.push_back(figure.rate ? baseline / subject->second.nanoseconds : subject->second.nanoseconds / baseline);
        }
        if (values.empty()) {
            std::printf("%-64s %-9s %8s\n", figure.name.c_str(), detail::GoalText(figure).c_str(), "no runs");
            std::printf("figure|%s|%s|-|-|-|0|not run\n", figure.name.c_str(), detail::GoalText(figure).c_str());
            continue;
        }
        const double median = detail::Quantile(values, 0.5);
        const double low = detail::Quantile(values, 0.25);
        const double high = detail::Quantile(values, 0.75);
        const char* verdict = "-";
        if (figure.goal == Goal::kAtMost) verdict = median <= figure.bound ? "met" : "not met";
        if (figure.goal == Goal::kAtLeast) verdict = median >= figure.bound ? "met" : "not met";
        char spread[40];
        std::snprintf(spread, sizeof spread, "%.3g..%.3g", low, high);
        std::printf("%-64s %-9s %8.3g %17s %6zu %s\n", figure.name.c_str(), detail::GoalText(figure).c_str(), median,
                    spread, values.size(), verdict);
        std::printf("figure|%s|%s|%.3g|%.3g|%.3g|%zu|%s\n", figure.name.c_str(), detail::GoalText(figure).c_str(),
                    median, low, high, values.size(), verdict);
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace rounds
