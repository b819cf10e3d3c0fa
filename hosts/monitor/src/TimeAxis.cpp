#include "TimeAxis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// An idle stretch longer than this share of the whole breaks the axis.
const double kBreakShare = 0.05;
// At most this many spans: the longest idle stretches break the axis, the others stay in.
const size_t kMostSpans = 6;
// About one tick this far apart.
const double kTickSpacing = 70;
// A span shows at least this share of the whole (and at least 0.1 ms), so that one of a lone
// packet still has a scale.
const double kLeastShare = 0.002;
const double kLeastDuration = 1e-4;
// The room on either side of a span's packets, as a share of their time.
const double kPadShare = 0.03;

// The round step below step: 5 below 10, 2 below 5, 1 below 2.
double SmallerStep(double step) {
    const double power = std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    const double mantissa = step / power;
    if (mantissa > 4.5) return 2 * power;
    if (mantissa > 1.5) return power;
    return 0.5 * power;
}

}  // namespace

double RoundStep(double value) {
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    // The nearest by ratio: the bounds between 1, 2, 5 and 10 are their geometric means.
    const double mantissa = value / power;
    if (mantissa < std::sqrt(2.0)) return power;
    if (mantissa < std::sqrt(10.0)) return 2 * power;
    if (mantissa < std::sqrt(50.0)) return 5 * power;
    return 10 * power;
}

TimeAxis::TimeAxis(std::vector<double> times, double left, double right) {
    if (times.empty()) times.push_back(0);
    std::sort(times.begin(), times.end());
    const double whole = times.back() - times.front();
    m_scale = whole < 2 ? 1e3 : 1;

    // The longest idle stretches, in time order: where one span ends and the next begins.
    std::vector<std::pair<double, size_t>> idle;
    for (size_t i = 1; i < times.size(); ++i) {
        const double gap = times[i] - times[i - 1];
        if (gap > whole * kBreakShare && gap > 0) idle.push_back({gap, i});
    }
    std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (idle.size() > kMostSpans - 1) idle.resize(kMostSpans - 1);
    std::vector<size_t> starts = {0};
    for (const auto& stretch : idle) starts.push_back(stretch.second);
    std::sort(starts.begin(), starts.end());
    starts.push_back(times.size());

    const size_t spans = starts.size() - 1;
    const double room = right - left - kBreak * static_cast<double>(spans - 1);
    const double least = std::min(kMinSpan, room / static_cast<double>(spans));
    const double shared = room - least * static_cast<double>(spans);
    const double leastDuration = std::max(whole * kLeastShare, kLeastDuration);
    double x = left;
    for (size_t i = 0; i < spans; ++i) {
        Span span{};
        span.first = times[starts[i]];
        span.last = times[starts[i + 1] - 1];
        const double packets = static_cast<double>(starts[i + 1] - starts[i]);
        span.left = x;
        span.right = x + least + shared * packets / static_cast<double>(times.size());
        x = span.right + kBreak;

        // A little room on either side, so that no packet sits on a break.
        double from = span.first, to = span.last;
        const double pad = std::max((leastDuration - (to - from)) / 2, (to - from) * kPadShare);
        span.from = from - pad;
        span.to = to + pad;
        const double ticks = std::max(1.0, std::floor((span.right - span.left) / kTickSpacing));
        span.step = RoundStep((span.to - span.from) / ticks);
        // At least one tick in every span: a smaller step where a round one falls past both ends.
        while (Ticks(span).empty()) span.step = SmallerStep(span.step);
        m_spans.push_back(span);
    }
}

double TimeAxis::X(double seconds) const {
    auto after = std::upper_bound(m_spans.begin(), m_spans.end(), seconds,
                                  [](double t, const Span& span) { return t < span.first; });
    const Span& span = after == m_spans.begin() ? m_spans.front() : *(after - 1);
    return span.left + (seconds - span.from) / (span.to - span.from) * (span.right - span.left);
}

std::vector<double> TimeAxis::Ticks(const Span& span) const {
    std::vector<double> ticks;
    // Each from its own multiple of the step, so that no error adds up; with a hair of slack
    // at the ends against a quotient just off an integer.
    const double first = std::ceil(span.from / span.step - 1e-9), last = std::floor(span.to / span.step + 1e-9);
    for (double k = first; k <= last; ++k) ticks.push_back(k * span.step);
    return ticks;
}

std::string TimeAxis::Label(const Span& span, double seconds) const {
    const double step = span.step * m_scale;
    const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    double value = seconds * m_scale;
    if (std::fabs(value) < step / 2) value = 0;  // never "-0"
    char text[32];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}
