#include "SvgPlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

const double kWidth = 1000, kLeft = 110, kRight = 20;
const double kLaneTop[] = {330, 60, 180};  // unknown, to the printer, to the PC
const double kLaneHeight = 90;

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

}  // namespace

bool WriteSvgPlot(const LinkSummary& summary, const std::string& path, const std::string& title) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return false;
    std::FILE* f = file.get();
    const std::vector<LinkSummary::Mark>& marks = summary.Marks();
    const bool unknown = std::any_of(marks.begin(), marks.end(), [](const LinkSummary::Mark& m) { return m.direction == 0; });
    const double histogramTop = unknown ? 470 : 330;
    const double height = histogramTop + 260;
    double end = 0;
    for (const LinkSummary::Mark& m : marks) end = std::max(end, m.seconds);
    if (end <= 0) end = 1e-3;
    const double plotWidth = kWidth - kLeft - kRight;
    auto x = [&](double seconds) { return kLeft + seconds / end * plotWidth; };

    std::fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" font-family=\"sans-serif\" "
                 "font-size=\"12\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n", kWidth, height);
    std::fprintf(f, "<text x=\"%g\" y=\"24\" font-size=\"16\">Message timeline: %s</text>\n", kLeft, Escape(title).c_str());
    for (int d = 1; d <= (unknown ? 3 : 2); ++d) {
        const int lane = d % 3;
        const double base = kLaneTop[lane] + kLaneHeight;
        std::fprintf(f, "<text x=\"8\" y=\"%g\">%s</text>\n", base - kLaneHeight / 2, LinkSummary::DirectionName(lane));
        std::fprintf(f, "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"black\"/>\n", kLeft, base, kWidth - kRight, base);
    }
    // Time axis below the lanes.
    const double axis = (unknown ? kLaneTop[0] : kLaneTop[2]) + kLaneHeight + 20;
    for (int i = 0; i <= 10; ++i) {
        const double t = end * i / 10;
        std::fprintf(f, "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">%.3f s</text>\n", x(t), axis, t);
    }
    for (const LinkSummary::Mark& m : marks) {
        const double base = kLaneTop[m.direction] + kLaneHeight;
        const double tall = std::max(3.0, std::min<double>(m.size, 258) / 258 * (kLaneHeight - 10));
        const double at = x(m.seconds);
        if (m.kind == LinkSummary::Kind::NotCrossed) {
            std::fprintf(f, "<path d=\"M%.2f %.2f l6 -6 m-6 0 l6 6\" transform=\"translate(-3 -4)\" stroke=\"%s\" "
                         "stroke-width=\"2\"/>\n", at, base, Colour(m));
            continue;
        }
        std::fprintf(f, "<rect x=\"%.2f\" y=\"%.2f\" width=\"2\" height=\"%.2f\" fill=\"%s\"/>\n", at - 1, base - tall,
                     tall, Colour(m));
        if (m.endsMessage) std::fprintf(f, "<circle cx=\"%.2f\" cy=\"%.2f\" r=\"2.5\" fill=\"%s\"/>\n", at, base - tall - 4, Colour(m));
        if (m.commented) std::fprintf(f, "<text x=\"%.2f\" y=\"%.2f\" fill=\"#d62728\" text-anchor=\"middle\">!</text>\n", at, base - tall - 8);
    }
    // Legend.
    const char* const legend[][2] = {{"#1f77b4", "data"}, {"#ff7f0e", "resend"}, {"#7f7f7f", "ACK"}, {"#9467bd", "SYN"},
                                     {"#d62728", "length error / never crossed"}, {"#8c564b", "garbage"}};
    double lx = kLeft;
    for (const auto& item : legend) {
        std::fprintf(f, "<rect x=\"%g\" y=\"36\" width=\"10\" height=\"10\" fill=\"%s\"/><text x=\"%g\" y=\"45\">%s</text>\n",
                     lx, item[0], lx + 14, item[1]);
        lx += 24 + 6.5 * static_cast<double>(std::string(item[1]).size());
    }
    std::fprintf(f, "<text x=\"%g\" y=\"45\">dot: message ends; !: noted by the capture</text>\n", lx);

    // The ACK-latency histogram of the PC's data packets (and the printer's, if any came back).
    static const double edges[] = {0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100};
    const size_t buckets = sizeof(edges) / sizeof(edges[0]) + 1;
    std::vector<unsigned> counts(buckets, 0);
    size_t total = 0;
    for (int d = 1; d <= 2; ++d) {
        for (double v : summary.Latencies(d)) {
            counts[static_cast<std::size_t>(std::upper_bound(std::begin(edges), std::end(edges), v) - std::begin(edges))]++;
            ++total;
        }
    }
    const unsigned most = std::max(1u, *std::max_element(counts.begin(), counts.end()));
    std::fprintf(f, "<text x=\"%g\" y=\"%g\" font-size=\"16\">ACK latency (%zu data packets)</text>\n", kLeft,
                 histogramTop + 10, total);
    const double barWidth = plotWidth / buckets, barBase = histogramTop + 210, barHeight = 170;
    std::fprintf(f, "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"black\"/>\n", kLeft, barBase, kWidth - kRight, barBase);
    for (size_t i = 0; i < buckets; ++i) {
        const double h = barHeight * counts[i] / most;
        const double bx = kLeft + static_cast<double>(i) * barWidth;
        std::fprintf(f, "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"#1f77b4\"/>\n", bx + 4, barBase - h,
                     barWidth - 8, h);
        std::fprintf(f, "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"middle\">%u</text>\n", bx + barWidth / 2, barBase - h - 4,
                     counts[i]);
        char label[32];
        if (i == 0) std::snprintf(label, sizeof(label), "&lt; %g ms", edges[0]);
        else if (i == buckets - 1) std::snprintf(label, sizeof(label), "&#8805; %g ms", edges[i - 1]);
        else std::snprintf(label, sizeof(label), "%g-%g ms", edges[i - 1], edges[i]);
        std::fprintf(f, "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"middle\">%s</text>\n", bx + barWidth / 2, barBase + 16, label);
    }
    std::fprintf(f, "</svg>\n");
    return std::ferror(f) == 0;
}
