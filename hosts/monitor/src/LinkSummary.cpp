/*
 * Sorts each captured packet into a kind by its bytes and keeps running counts and the last
 * packet's state for each direction, then prints them as a table, latency lines and histograms.
 * Data packets wait in their own direction's list until an ACK the other way takes them out and
 * leaves a latency behind. Packets must be passed in capture order, because resends, gaps and
 * latencies are all judged against what came before. Printing changes nothing.
 */
#include "LinkSummary.h"

#include <algorithm>

namespace {

const std::uint64_t kGapNs = 50000000;  // 50 ms
const std::uint16_t kPowerOnType = 0x00F4;

LinkSummary::Kind KindOf(const BYTE* p, size_t count) {
    if (count == 0) return LinkSummary::Kind::NotCrossed;
    const BYTE b = p[0];
    // The mask lets both 0x06 and 0x86 through. With more bytes behind it, such a packet drops to
    // the garbage test below.
    if ((b & 0x7F) == 0x06 && count == 1) return LinkSummary::Kind::Ack;
    if (b == 0x16) return LinkSummary::Kind::Syn;
    if (b < 0xE0) return LinkSummary::Kind::Garbage;
    // The link's length check: the form gives msgLen, its largest value and the other bytes.
    const bool longForm = (b >> 4) == 0xE || b == 0xF0;
    // Besides the payload, the long form has a header, a length byte and a last byte; the short
    // form keeps its length in the header's low four bits. So E0 05 needs 8 bytes in all, and F3
    // needs 5. F0 would give a short length of 0, and counts as long.
    const size_t overhead = longForm ? 3 : 2;
    const size_t maxLength = longForm ? 255 : 15;
    if (longForm && count < 2) return LinkSummary::Kind::LengthError;
    const size_t msgLen = longForm ? p[1] : (b & 0x0F);
    // count is compared with overhead before the subtraction, which is unsigned and would wrap.
    // What passes has at least one payload byte, so the caller may read the last byte as the
    // sequence byte.
    if (msgLen == 0 || msgLen > maxLength || count < overhead || msgLen != count - overhead) {
        return LinkSummary::Kind::LengthError;
    }
    return LinkSummary::Kind::Data;
}

// Takes a copy, so that sorting leaves the caller's order alone. values must not be empty. For 1,
// 2, 4 and 9 the result is 3, the mean of the middle two.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

const char* LinkSummary::DirectionName(int direction) {
    static const char* const names[] = {"unknown", "PC\xE2\x86\x92printer", "printer\xE2\x86\x92PC"};
    return names[direction];
}

void LinkSummary::Packet(const CapturedBytes& packet) {
    const int d = static_cast<int>(packet.direction);
    Direction& here = m_directions[d];
    const std::uint64_t time = packet.time;
    if (!m_bHaveStart) {
        m_bHaveStart = true;
        m_start = time;
    }
    // The largest time so far, not the latest packet's: a clock set back cannot make the span
    // negative, which would wrap in the unsigned difference.
    m_last = std::max(m_last, time);
    ++m_packets;
    const Kind kind = KindOf(packet.bytes, packet.count);
    ++here.packets;
    ++here.byKind[static_cast<int>(kind)];
    if (!packet.comment->empty()) ++here.comments;
    // A packet that never crossed neither ends a pause nor starts one. Times 1000000000 and
    // 1060000000 make a gap of 60 ms; exactly 50 ms is none. The order of the times is tested
    // first because their difference is unsigned.
    if (kind != Kind::NotCrossed) {
        if (here.havePacket && time > here.lastTime && time - here.lastTime > kGapNs) {
            ++here.gaps;
            here.longestGapMs = std::max(here.longestGapMs, static_cast<double>(time - here.lastTime) / 1e6);
        }
        here.havePacket = true;
        here.lastTime = time;
    }
    bool resend = false, ends = false;
    // -1 equals neither possible sequence value, 0 or 0x80, so the next data packet cannot count
    // as a resend.
    if (kind == Kind::Syn) here.lastSequence = -1;
    if (kind == Kind::Data) {
        const int sequence = packet.bytes[packet.count - 1] & 0x80;
        // The last byte stays out of the head, as its sequence bit is compared by itself. A packet
        // of 3 bytes fills two places and leaves the others zero, so that all four can always be
        // compared.
        BYTE head[4] = {};
        std::copy(packet.bytes, packet.bytes + std::min<size_t>(packet.count - 1, 4), head);
        // Must be worked out before the fields below are overwritten with this packet's own
        // values.
        resend = here.lastSequence == sequence && here.lastCount == packet.count &&
                 std::equal(head, head + 4, here.lastHead);
        if (resend) ++here.resends;
        here.lastSequence = sequence;
        here.lastCount = packet.count;
        std::copy(head, head + 4, here.lastHead);
        ends = packet.bytes[0] != 0xE0;
        if (ends) ++here.messages;
        // Where the payload starts: behind header and length byte in the long form, behind the
        // header alone in the short one. The type is read high byte first, so 00 F4 matches. The
        // reset has to come after the sequence was stored above, or it would be undone.
        const size_t typeAt = (packet.bytes[0] >> 4) == 0xE || packet.bytes[0] == 0xF0 ? 2 : 1;
        if (packet.count > typeAt + 1 &&
            (packet.bytes[typeAt] << 8 | packet.bytes[typeAt + 1]) == kPowerOnType) {
            here.lastSequence = -1;
        }
        // A new packet means the sender has moved on, so what still waits is given up. A resend
        // leaves the earlier copies waiting beside it.
        if (!resend) {
            here.neverAcknowledged += static_cast<unsigned>(here.waitingForAck.size());
            here.waitingForAck.clear();
        }
        here.waitingForAck.push_back({time, sequence});
    }
    // An unknown direction has no opposite, and 3 - d would point past the array; for 1 and 2 it
    // gives the other one.
    if (kind == Kind::Ack && d != 0) {
        Direction& other = m_directions[3 - d];
        const int sequence = packet.bytes[0] & 0x80;
        auto& waiting = other.waitingForAck;
        // Each waiting copy gets its own latency: sent at 0 ms and again at 100 ms, an ACK at 101
        // ms yields 101 and 1. An ACK stamped before the packet counts as 0.
        for (const Direction::Waiting& sent : waiting) {
            if (sent.sequence != sequence) continue;
            other.latencies.push_back(time >= sent.time ? static_cast<double>(time - sent.time) / 1e6 : 0);
        }
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [&](const Direction::Waiting& sent) { return sent.sequence == sequence; }),
                      waiting.end());
    }
    if (m_bKeepMarks) {
        // A packet stamped before the first (a clock set back) is drawn before it, not an age later.
        const double seconds = time >= m_start ? static_cast<double>(time - m_start) / 1e9 : -static_cast<double>(m_start - time) / 1e9;
        m_marks.push_back(Mark{seconds, d, kind, static_cast<std::uint16_t>(packet.originalLength), resend,
                               ends, !packet.comment->empty()});
    }
}

void LinkSummary::Print(std::FILE* out) const {
    std::fprintf(out, "%u packets in %.6f s\n\n", m_packets, m_bHaveStart ? static_cast<double>(m_last - m_start) / 1e9 : 0.0);
    std::vector<int> shown;
    for (int d = 1; d <= 2; ++d) shown.push_back(d);
    if (m_directions[0].packets != 0) shown.push_back(0);
    // The names are padded to the 12 columns the numbers below take: 5 and 7 for "unknown", 2 and
    // 10 for the others.
    std::fprintf(out, "%-22s", "");
    // The arrow is one column in three bytes: pad by columns, not bytes.
    for (int d : shown) std::fprintf(out, "%*s%s", d == 0 ? 5 : 2, "", DirectionName(d));
    std::fprintf(out, "\n");
    auto row = [&](const char* name, auto value) {
        std::fprintf(out, "%-22s", name);
        for (int d : shown) std::fprintf(out, "%12u", value(m_directions[d]));
        std::fprintf(out, "\n");
    };
    row("packets", [](const Direction& x) { return x.packets; });
    row("  data", [](const Direction& x) { return x.byKind[int(Kind::Data)]; });
    row("  ACK", [](const Direction& x) { return x.byKind[int(Kind::Ack)]; });
    row("  SYN", [](const Direction& x) { return x.byKind[int(Kind::Syn)]; });
    row("  length errors", [](const Direction& x) { return x.byKind[int(Kind::LengthError)]; });
    row("  garbage", [](const Direction& x) { return x.byKind[int(Kind::Garbage)]; });
    row("  never crossed", [](const Direction& x) { return x.byKind[int(Kind::NotCrossed)]; });
    row("messages", [](const Direction& x) { return x.messages; });
    row("resends", [](const Direction& x) { return x.resends; });
    row("gaps over 50 ms", [](const Direction& x) { return x.gaps; });
    row("noted by the capture", [](const Direction& x) { return x.comments; });
    for (int d : shown) {
        const Direction& x = m_directions[d];
        if (x.gaps != 0) std::fprintf(out, "longest gap %s: %.3f ms\n", DirectionName(d), x.longestGapMs);
    }
    std::fprintf(out, "\nACK latency (ms), from each data packet to the next ACK the other way with its sequence bit:\n");
    for (int d : shown) {
        const Direction& x = m_directions[d];
        const unsigned data = x.byKind[int(Kind::Data)];
        // Without data packets there is nothing to acknowledge. Unknown data never has latencies,
        // as ACKs are matched only between the two known directions, so it ends in the plain
        // message below.
        if (data == 0) continue;
        if (x.latencies.empty()) {
            // No ACK at all the other way, and nothing sent again: the acknowledgements were not
            // where the capture was taken (the link layer's own capture, or a device that kept
            // its driver's ACKs out of it), not missing on the line.
            const Direction& other = m_directions[d == 0 ? 0 : 3 - d];
            if (d != 0 && x.resends == 0 && other.byKind[int(Kind::Ack)] == 0 && other.byKind[int(Kind::NotCrossed)] == 0) {
                std::fprintf(out, "  %s data: no ACK came (%u data packets, none sent again): the capture holds no ACK "
                             "%s at all, so it was taken where the driver's ACKs do not show\n",
                             DirectionName(d), data, DirectionName(3 - d));
            } else {
                std::fprintf(out, "  %s data: no ACK came (%u data packets)\n", DirectionName(d), data);
            }
            continue;
        }
        const auto [low, high] = std::minmax_element(x.latencies.begin(), x.latencies.end());
        std::fprintf(out, "  %s data: min %.3f / median %.3f / max %.3f  ", DirectionName(d), *low, Median(x.latencies), *high);
        // Given up and still waiting are kept apart: the latter are the last packet and its
        // resends, whose ACK may only lie beyond the capture's end.
        if (x.neverAcknowledged == 0 && x.waitingForAck.empty()) {
            std::fprintf(out, "(all %zu acknowledged)\n", x.latencies.size());
        } else if (x.neverAcknowledged == 0) {
            std::fprintf(out, "(%zu acknowledged, %zu waiting at the end)\n", x.latencies.size(), x.waitingForAck.size());
        } else {
            std::fprintf(out, "(%zu acknowledged, %u never acknowledged, %zu waiting at the end)\n", x.latencies.size(),
                         x.neverAcknowledged, x.waitingForAck.size());
        }
    }
    // The histogram: buckets that double, from 0.05 ms to 100 ms and beyond.
    static const double edges[] = {0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100};
    const size_t buckets = sizeof(edges) / sizeof(edges[0]) + 1;
    for (int d : shown) {
        const std::vector<double>& values = m_directions[d].latencies;
        if (values.empty()) continue;
        std::vector<unsigned> counts(buckets, 0);
        // Finds the first edge above the value, so a value on an edge belongs to the bucket that
        // starts there: 0.5 goes to "0.5 - 1 ms", 0.01 to the first bucket and 150 to the last.
        for (double v : values) counts[static_cast<std::size_t>(std::upper_bound(std::begin(edges), std::end(edges), v) - std::begin(edges))]++;
        const unsigned most = *std::max_element(counts.begin(), counts.end());
        std::fprintf(out, "\nACK latency histogram, %s data:\n", DirectionName(d));
        for (size_t i = 0; i < buckets; ++i) {
            char label[32];
            if (i == 0) {
                std::snprintf(label, sizeof(label), "< %g ms", edges[0]);
            } else if (i == buckets - 1) {
                std::snprintf(label, sizeof(label), ">= %g ms", edges[i - 1]);
            } else {
                std::snprintf(label, sizeof(label), "%g - %g ms", edges[i - 1], edges[i]);
            }
            // Scaled to 40 marks for the fullest bucket of this direction and rounded up, so that
            // a rare latency still shows: with most at 200, a count of 1 gives 239 / 200 = 1 mark,
            // and 0 gives none.
            const unsigned bar = most == 0 ? 0 : (counts[i] * 40 + most - 1) / most;
            std::fprintf(out, "  %-14s %6u %s\n", label, counts[i], std::string(bar, '#').c_str());
        }
    }
}
