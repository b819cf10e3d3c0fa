#pragma once
// The plot's time axis. A link's traffic comes in bursts: a few packets within a millisecond,
// then nothing for the 50 ms of an ACK wait. The axis cuts the time into spans of traffic where
// the line was idle for more than a twentieth of the whole (the longest five such stretches),
// leaves the idle stretches out (a break in the axis), and gives each span a width by how many
// packets it holds, so that a busy millisecond is as wide as its packets need. Each span has a
// scale of its own with round ticks: multiples of a step of 1, 2 or 5 times a power of ten.

#include <string>
#include <vector>

class TimeAxis {
public:
    struct Span {
        double first, last;  // the times of its first and last packet
        double from, to;     // the times at its left and right end
        double step;         // between two ticks
        double left, right;  // where it is drawn
    };

    // times: seconds, in any order; the axis runs from left to right.
    TimeAxis(std::vector<double> times, double left, double right);

    // Where a time falls (in the span that holds it, or the nearest one before it).
    double X(double seconds) const;
    const std::vector<Span>& Spans() const { return m_spans; }
    // The tick times of a span, from its left end to its right.
    std::vector<double> Ticks(const Span& span) const;
    // A tick's label, in Unit(): as many decimals as the span's step needs.
    std::string Label(const Span& span, double seconds) const;
    // "ms" or "s".
    const char* Unit() const { return m_scale == 1 ? "s" : "ms"; }

    // The space a break takes between two spans, and the least width of a span.
    static constexpr double kBreak = 28;
    static constexpr double kMinSpan = 56;

private:
    std::vector<Span> m_spans;
    double m_scale = 1;  // seconds to Unit()
};

// 1, 2 or 5 times a power of ten, the one nearest value (above 0) by ratio.
double RoundStep(double value);
