/*
 * Draws a capture's marks as a timeline with one lane per direction, adds latency histograms below
 * it and writes the result as one SVG file. The elements are gathered in memory first, because the
 * root element needs the height and that is known only after the last histogram. Each drawing
 * helper takes a y position and those that stack return where they ended, so the layout flows from
 * top to bottom. Later elements cover earlier ones, which is why the axis with its grid lines is
 * drawn before the marks.
 */
#include "SvgPlot.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <utility>

#include "TextWidth.h"
#include "TimeAxis.h"

namespace {

// Time is drawn between x = 110 and x = 970, 860 units wide; the left margin holds the lane names.
const double kWidth = 1000, kLeft = 110, kRight = 30;
const double kLaneHeight = 90, kLaneGap = 30;
const double kFontSize = 12, kTitleSize = 16;

// The order of the tests decides between colours: a resent packet with a length error is red, not
// orange, and a resent ACK is orange, not grey.
const char* Colour(const LinkSummary::Mark& m) {
    if (m.kind == LinkSummary::Kind::NotCrossed || m.kind == LinkSummary::Kind::LengthError) return "#d62728";
    if (m.kind == LinkSummary::Kind::Garbage) return "#8c564b";
    if (m.resend) return "#ff7f0e";
    if (m.kind == LinkSummary::Kind::Ack) return "#7f7f7f";
    if (m.kind == LinkSummary::Kind::Syn) return "#9467bd";
    return "#1f77b4";
}

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// The end of text, behind an ellipsis, when all of it would not fit into width.
std::string Fitted(const std::string& text, double size, double width) {
    // Cuts from the front, so that the end of a long path, with the file name, stays readable.
    if (TextWidth(text, size) <= width) return text;
    const std::string ellipsis = "\xE2\x80\xA6";
    size_t start = 0;
    while (start < text.size() && TextWidth(ellipsis + text.substr(start), size) > width) {
        // Steps over a whole UTF-8 character: bytes of the form 10xxxxxx continue one, and
        // starting at such a byte would leave invalid text in the file.
        do ++start;
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80);
    }
    return ellipsis + text.substr(start);
}

// The picture's elements, kept until the height is known.
class Svg {
public:
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    void Printf(const char* format, ...) {
        // One call adds at most 511 bytes. Text of unbounded length, such as the title, must go
        // through Text, which appends to the body directly.
        char line[512];
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        // vsnprintf returns the length the whole output would have had, so it is capped at what
        // the buffer really holds; a negative result is an error and adds nothing.
        if (n > 0) m_body.append(line, std::min(static_cast<size_t>(n), sizeof(line) - 1));
    }
    void Text(double x, double y, const std::string& text, const char* anchor = "start", double size = kFontSize,
              const char* extra = "") {
        Printf("<text x=\"%.1f\" y=\"%.1f\"", x, y);
        if (std::string(anchor) != "start") Printf(" text-anchor=\"%s\"", anchor);
        if (size != kFontSize) Printf(" font-size=\"%g\"", size);
        // The extra attributes go in unescaped and inside the still open tag, so they must start
        // with a blank and be well-formed; only the text itself is escaped.
        m_body += extra;
        m_body += ">" + Escape(text) + "</text>\n";
    }
    void Line(double x1, double y1, double x2, double y2, const char* stroke = "black") {
        Printf("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n", x1, y1, x2, y2, stroke);
    }
    const std::string& Body() const { return m_body; }

private:
    std::string m_body;
};

// The legend, in rows that fit the width; returns the y of its last row.
double Legend(Svg& svg, double y) {
    const char* const items[][2] = {{"#1f77b4", "data"}, {"#ff7f0e", "resend"}, {"#7f7f7f", "ACK"}, {"#9467bd", "SYN"},
                                    {"#d62728", "length error / never crossed"}, {"#8c564b", "garbage"},
                                    {nullptr, "dot: message ends; !: noted by the capture"}};
    double x = kLeft;
    for (const auto& item : items) {
        const double wide = (item[0] ? 14 : 0) + TextWidth(item[1], kFontSize);
        // The first test keeps an item wider than the whole row from leaving an empty row before
        // it.
        if (x > kLeft && x + wide > kWidth - kRight) {
            x = kLeft;
            y += 18;
        }
        if (item[0]) {
            svg.Printf("<rect x=\"%.1f\" y=\"%.1f\" width=\"10\" height=\"10\" fill=\"%s\"/>\n", x, y - 9, item[0]);
        }
        svg.Text(x + (item[0] ? 14 : 0), y, item[1]);
        x += wide + 16;
    }
    return y;
}

// Two strokes across a line at a break, on either side of the space it leaves.
void BreakMarks(Svg& svg, double from, double to, double y) {
    // Each stroke is 6 wide, so the first covers from + 2 to from + 8 and the second to - 8 to to
    // - 2, leaving the same margin at both ends.
    svg.Printf("<path d=\"M%.1f %.1f l6 -10 M%.1f %.1f l6 -10\" stroke=\"black\"/>\n", from + 2, y + 5, to - 8,
                 y + 5);
}

// The time axis under the lanes: a line per span, ticks, round labels that never overlap (the
// first of each span goes before the others), and the unit; returns the y below it.
double Axis(Svg& svg, const TimeAxis& axis, double lanesTop, double y) {
    const std::vector<TimeAxis::Span>& spans = axis.Spans();
    struct Label {
        double x;
        std::string text;
        bool first;
    };
    std::vector<Label> labels;
    for (size_t i = 0; i < spans.size(); ++i) {
        const TimeAxis::Span& span = spans[i];
        svg.Line(span.left, y, span.right, y);
        if (i + 1 < spans.size()) BreakMarks(svg, span.right, spans[i + 1].left, y);
        svg.Printf("<g class=\"ticks\" data-step=\"%.12g\">\n", span.step);
        bool first = true;
        for (double t : axis.Ticks(span)) {
            // By the span's own scale: a tick at its right end belongs to it, not to the next.
            const double at = span.left + (t - span.from) / (span.to - span.from) * (span.right - span.left);
            svg.Line(at, lanesTop, at, y, "#e6e6e6");
            svg.Line(at, y, at, y + 4);
            labels.push_back({at, axis.Label(span, t), first});
            first = false;
        }
        svg.Printf("</g>\n");
    }
    // Labels are placed first come, first served, so those that must win go to the front. The
    // stable sort keeps the order in time within both groups.
    std::stable_sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) { return a.first && !b.first; });
    std::vector<std::pair<double, double>> taken;
    for (const Label& label : labels) {
        // Half the label's width and 4 units of air on either side; two labels that pass the test
        // below are thus at least 8 units apart.
        const double half = TextWidth(label.text, kFontSize) / 2 + 4;
        // A label that would stick out of the picture is dropped, while its tick stays.
        if (label.x - half < 0 || label.x + half > kWidth) continue;
        const bool overlaps = std::any_of(taken.begin(), taken.end(), [&](const std::pair<double, double>& other) {
            return label.x - half < other.second && label.x + half > other.first;
        });
        if (overlaps) continue;
        taken.push_back({label.x - half, label.x + half});
        svg.Text(label.x, y + 18, label.text, "middle", kFontSize, " class=\"tick\"");
    }
    std::string caption = std::string("time since the first packet (") + axis.Unit() + ")";
    if (spans.size() > 1) caption += "; the axis breaks where the line was idle, each stretch to a scale of its own";
    svg.Text(kLeft, y + 38, caption);
    return y + 38;
}

// The ACK-latency histogram of one direction's data packets; returns the y below it.
double Histogram(Svg& svg, const std::vector<double>& latencies, int direction, double top) {
    static const double edges[] = {0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100};
    const size_t buckets = sizeof(edges) / sizeof(edges[0]) + 1;
    std::vector<unsigned> counts(buckets, 0);
    for (double v : latencies) {
        // The index is the number of edges not above v, so a value on an edge counts in the bucket
        // that starts there: 0.03 goes to 0, 0.05 to 1 (0.05-0.1), and 100 to 11, the last.
        counts[static_cast<std::size_t>(std::upper_bound(std::begin(edges), std::end(edges), v) - std::begin(edges))]++;
    }
    // At least 1, so that the division for the bar heights holds when there are no latencies.
    const unsigned most = std::max(1u, *std::max_element(counts.begin(), counts.end()));
    char title[160];
    std::snprintf(title, sizeof(title), "ACK latency of the %s data packets (%zu)", LinkSummary::DirectionName(direction),
                  latencies.size());
    svg.Text(kLeft, top + 16, title, "start", kTitleSize);
    const double plotWidth = kWidth - kLeft - kRight;
    const double barWidth = plotWidth / buckets, barBase = top + 200, barHeight = 150;
    svg.Line(kLeft, barBase, kWidth - kRight, barBase);
    for (size_t i = 0; i < buckets; ++i) {
        // Bars are scaled to the fullest bucket: with 6 as the highest count, a count of 3 gives
        // 75 of 150 units. The base lies 200 below the top, which leaves 50 above the tallest bar
        // for its count and the title.
        const double h = barHeight * counts[i] / most;
        const double bx = kLeft + static_cast<double>(i) * barWidth;
        svg.Printf("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#1f77b4\"/>\n", bx + 4,
                     barBase - h, barWidth - 8, h);
        if (counts[i] != 0) svg.Text(bx + barWidth / 2, barBase - h - 4, std::to_string(counts[i]), "middle");
        char label[32];
        if (i == 0) std::snprintf(label, sizeof(label), "< %g", edges[0]);
        else if (i == buckets - 1) std::snprintf(label, sizeof(label), "\xE2\x89\xA5 %g", edges[i - 1]);
        else std::snprintf(label, sizeof(label), "%g-%g", edges[i - 1], edges[i]);
        svg.Text(bx + barWidth / 2, barBase + 16, label, "middle");
    }
    svg.Text(kLeft, barBase + 36, "ms from the data packet to its ACK");
    return barBase + 36;
}

}  // namespace

bool WriteSvgPlot(const LinkSummary& summary, const std::string& path, const std::string& title) {
    Svg svg;
    const std::vector<LinkSummary::Mark>& marks = summary.Marks();
    const bool unknown = std::any_of(marks.begin(), marks.end(), [](const LinkSummary::Mark& m) { return m.direction == 0; });
    std::vector<double> times;
    for (const LinkSummary::Mark& m : marks) times.push_back(m.seconds);
    // Lanes, ticks and marks share this one axis, so a mark stands above its own time on the
    // scale.
    const TimeAxis axis(times, kLeft, kWidth - kRight);

    svg.Text(kLeft, 24, Fitted("Message timeline: " + title, kTitleSize, kWidth - kLeft - 10), "start", kTitleSize);
    const double lanesTop = Legend(svg, 45) + 16;
    // Lanes from the top: to the printer, to the PC, of unknown direction.
    const int lanes[] = {1, 2, 0};
    // Indexed by direction, not by position from the top, so that a mark finds its lane directly.
    double laneTop[3] = {};
    double y = lanesTop;
    for (int lane : lanes) {
        // The lane for unknown direction comes last and is drawn only when some mark needs it, so
        // leaving the loop here skips nothing else.
        if (lane == 0 && !unknown) break;
        laneTop[lane] = y;
        const double base = y + kLaneHeight;
        svg.Text(8, base - kLaneHeight / 2, LinkSummary::DirectionName(lane));
        const std::vector<TimeAxis::Span>& spans = axis.Spans();
        for (size_t i = 0; i < spans.size(); ++i) {
            svg.Line(spans[i].left, base, spans[i].right, base);
            if (i + 1 < spans.size()) BreakMarks(svg, spans[i].right, spans[i + 1].left, base);
        }
        y = base + kLaneGap;
    }
    // y has already moved past the gap under the last lane; taking the gap back puts the axis 12
    // units below that lane's line.
    const double below = Axis(svg, axis, lanesTop, y - kLaneGap + 12);

    for (const LinkSummary::Mark& m : marks) {
        const double base = laneTop[m.direction] + kLaneHeight;
        // Sizes are capped at 258 bytes, which fill 76 of the lane's 90 units and leave room for
        // the dot above. A packet of 129 bytes gets 38 units, and very short ones are raised to 3
        // so that they stay visible.
        const double tall = std::max(3.0, std::min<double>(m.size, 258) / 258 * (kLaneHeight - 14));
        const double at = axis.X(m.seconds);
        // A packet that never crossed gets a cross instead of a bar, centred on its time by the
        // shift of -3, and neither dot nor exclamation mark.
        if (m.kind == LinkSummary::Kind::NotCrossed) {
            svg.Printf("<path class=\"mark\" d=\"M%.2f %.2f l6 -6 m-6 0 l6 6\" transform=\"translate(-3 -4)\" "
                         "stroke=\"%s\" stroke-width=\"2\"/>\n", at, base, Colour(m));
            continue;
        }
        svg.Printf("<rect class=\"mark\" x=\"%.2f\" y=\"%.2f\" width=\"2\" height=\"%.2f\" fill=\"%s\"/>\n", at - 1,
                     base - tall, tall, Colour(m));
        if (m.endsMessage) svg.Printf("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"2.5\" fill=\"%s\"/>\n", at, base - tall - 4, Colour(m));
        if (m.commented) svg.Text(at, base - tall - 8, "!", "middle", kFontSize, " fill=\"#d62728\"");
    }

    // The ACK-latency histogram of each direction whose data packets were acknowledged.
    double height = below + 20;
    // Each histogram starts below the one before. A direction without latencies takes no space,
    // and the final height keeps a margin of 20 under the last line of text.
    for (int d = 1; d <= 2; ++d) {
        if (summary.Latencies(d).empty()) continue;
        height = Histogram(svg, summary.Latencies(d), d, height + 10) + 20;
    }
    // Opened only now, when the picture is complete; the pointer closes the file on each way out.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return false;
    std::FILE* f = file.get();
    std::fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" viewBox=\"0 0 %g %g\" "
                 "font-family=\"sans-serif\" font-size=\"%g\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                 kWidth, height, kWidth, height, kFontSize);
    std::fwrite(svg.Body().data(), 1, svg.Body().size(), f);
    std::fprintf(f, "</svg>\n");
    // Buffered data may fail to reach the file only at this point, so the flush is part of the
    // result; ferror covers the writes before it.
    return std::fflush(f) == 0 && std::ferror(f) == 0;
}
