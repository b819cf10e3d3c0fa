// The serial driver's stream parser and its resynchronisation over arbitrary bytes and silences.
// The input is a script: a byte with bit 7 set lets (its low bits) x 250 us pass on the line;
// any other byte n is followed by n + 1 bytes that arrive at once. The first byte picks the
// line's rate. Whatever comes, every packet handed out is whole and valid (an ACK, exactly
// 16 00 00, or data with its declared length and 7-bit sum), the buffer stays within its
// bounds, and once the line has been silent long enough every byte fed has been handed out
// or counted as dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "LinePacketParser.h"
#include "LineTiming.h"

namespace {

using linkdriver::detail::LineMedium;
using linkdriver::detail::LinePacketKind;
using linkdriver::detail::LinePacketParser;
using Clock = LinePacketParser::Clock;

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckPacket(const BYTE* packet, size_t length, LinePacketKind kind) {
    Check(length >= 1 && length <= LinePacketParser::kMaxPacket);
    switch (kind) {
        case LinePacketKind::Ack:
            Check(length == 1 && (packet[0] & 0x7F) == 0x06);
            return;
        case LinePacketKind::Syn:
            Check(length == 3 && packet[0] == 0x16 && packet[1] == 0 && packet[2] == 0);
            return;
        case LinePacketKind::Data: {
            const BYTE first = packet[0];
            if (first >= 0xF1) {
                Check(length == (first & 0x0Fu) + 2);
            } else {
                Check((first & 0xF0) == 0xE0 || first == 0xF0);
                Check(length >= 2 && packet[1] != 0 && length == packet[1] + 3u);
            }
            unsigned sum = 0;
            for (size_t i = 0; i + 1 < length; ++i) sum += packet[i];
            Check((sum & 0x7F) == (packet[length - 1] & 0x7F));
            return;
        }
    }
    Check(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    linkdriver::LineSettings settings;
    static const unsigned kRates[] = {0, 1200, 9600, 115200, 921600};
    settings.baud = kRates[(data[0] & 0x7F) % 5];
    settings.baudGiven = settings.baud != 0;
    if (settings.baud == 0) settings.baud = 115200;
    const LineMedium medium = (data[0] & 0x80) != 0 ? LineMedium::Socket : LineMedium::Pty;

    static LinePacketParser* parser = new LinePacketParser;  // 4 KiB: not on the stack each run
    *parser = LinePacketParser();
    parser->SetTiming(linkdriver::detail::TimingOf(settings, medium));

    Clock::time_point now{std::chrono::hours(1)};
    std::uint64_t fed = 0;
    std::uint64_t handedOut = 0;
    BYTE out[LinePacketParser::kMaxPacket];
    auto drain = [&] {
        size_t length = 0;
        LinePacketKind kind;
        while (parser->Next(out, &length, &kind, now)) {
            CheckPacket(out, length, kind);
            handedOut += length;
        }
        parser->IncomingEnd();
    };

    size_t at = 1;
    while (at < size) {
        const BYTE step = data[at++];
        if ((step & 0x80) != 0) {
            now += std::chrono::microseconds(250) * (step & 0x7F);
        } else {
            size_t count = step + 1u;
            if (count > size - at) count = size - at;
            while (count > 0) {
                size_t room = 0;
                BYTE* space = parser->FreeSpace(&room);
                Check(room > 0 && room <= LinePacketParser::kBufferSize);
                const size_t n = room < count ? room : count;
                std::memcpy(space, data + at, n);
                parser->Commit(n, now);
                at += n;
                count -= n;
                fed += n;
            }
        }
        drain();
        // Never a decision due now and not made: the line would wake at once, again and again.
        Check(parser->WakeAt() > now);
    }
    // Long enough for every gap: nothing is left pending.
    now += std::chrono::seconds(10);
    drain();
    Check(handedOut + parser->Counters().garbageBytes == fed);
    Check(parser->WakeAt() == Clock::time_point::max());
    return 0;
}
