#pragma once
// A line's times, from its rate and frame: how long a byte occupies the wire, and the silences
// the receive side reads as "the rest of this packet is lost" and "the far end has stopped".

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "linkdriver/SerialLineDriver.h"

namespace linkdriver::detail {

// What carries the bytes. A UART tty clocks them out itself; a pty and a TCP stream have no
// UART of their own, and the driver keeps their line time by the clock.
enum class LineMedium { Uart, Pty, Socket };

struct LineTiming {
    // Zero when the rate is not known (a pty or TCP path without one): no pacing, and the gaps
    // are their floors.
    std::chrono::nanoseconds byteTime{0};
    // The silence inside a packet after which its rest is taken for lost.
    std::chrono::nanoseconds fragmentGap{std::chrono::milliseconds(30)};
    // The silence after which the far end has stopped sending: where reading resumes after a
    // damaged packet, and where a stray start byte is looked past.
    std::chrono::nanoseconds quietGap{std::chrono::milliseconds(15)};

    std::chrono::nanoseconds WireTime(size_t bytes) const {
        return byteTime * static_cast<std::int64_t>(bytes);
    }
};

// The gaps in byte times, and their floors for lines whose bytes come in bursts: a USB adapter
// holds them back a few ms (16 at most with its usual latency setting), a far end's writer may
// stall as long between two bytes of one packet; a serial-device server holds bytes up to about
// 20 ms, and the network adds its own, hence TCP's larger floors. A quiet gap that ends inside a
// packet lets reading resume in the middle of it, where a run that happens to check could be
// kept: the floor is kept above such pauses. The fragment gap stays below the 50 ms the far end
// waits for an ACK, so that a cut packet is given up before its resend comes.
constexpr std::int64_t kFragmentGapBytes = 32;
constexpr std::int64_t kQuietGapBytes = 4;
constexpr std::chrono::milliseconds kFragmentGapFloor{30};
constexpr std::chrono::milliseconds kQuietGapFloor{15};
constexpr std::chrono::milliseconds kTcpFragmentGapFloor{60};
constexpr std::chrono::milliseconds kTcpQuietGapFloor{40};

inline LineTiming TimingOf(const LineSettings& settings, LineMedium medium) {
    LineTiming timing;
    // A UART runs at its rate, the default one too; a line without one is paced only at a rate
    // its path names.
    if (settings.baud != 0 && (medium == LineMedium::Uart || settings.baudGiven)) {
        const std::int64_t bits = 1 + settings.dataBits + (settings.parity == 'N' ? 0 : 1) + settings.stopBits;
        timing.byteTime = std::chrono::nanoseconds(bits * 1000000000 / static_cast<std::int64_t>(settings.baud));
    }
    const bool tcp = medium == LineMedium::Socket;
    timing.fragmentGap = std::max<std::chrono::nanoseconds>(
        timing.byteTime * kFragmentGapBytes, tcp ? kTcpFragmentGapFloor : kFragmentGapFloor);
    timing.quietGap = std::max<std::chrono::nanoseconds>(timing.byteTime * kQuietGapBytes,
                                                         tcp ? kTcpQuietGapFloor : kQuietGapFloor);
    return timing;
}

}  // namespace linkdriver::detail
