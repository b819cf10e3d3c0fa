#pragma once
// The serial driver's reading of the byte stream into link packets: its own code, apart from the
// link layer's packet format, as a driver's is. No threads, no locks: the line holds its read
// lock around every call.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "win32/Win32.h"

namespace linkdriver::detail {

enum class LinePacketKind { Ack, Syn, Data };

// What the parser skipped, for the line's counters.
struct ParserCounters {
    std::uint64_t garbageBytes = 0;   // bytes that start no packet, or start one that failed
    std::uint64_t badChecksums = 0;   // complete data packets whose 7-bit sum was wrong
    std::uint64_t staleFragments = 0; // packet starts whose rest never came within the gap
};

class LinePacketParser {
public:
    using Clock = std::chrono::steady_clock;
    // Bounded: a flood of bytes never grows it; the line reads at most FreeSpace() at a time.
    static constexpr size_t kBufferSize = 4096;
    // A SYN on a byte stream: 0x16 and two bytes (what the capture renderer reads too).
    static constexpr size_t kSynLength = 3;
    static constexpr size_t kMaxPacket = 258;

    // Where the next read may put its bytes, and how many.
    BYTE* FreeSpace(size_t* room);
    void Commit(size_t count, Clock::time_point now);

    // The next whole packet, copied to out (kMaxPacket bytes), skipping and counting what
    // starts no packet. A packet start whose rest has not come for the gap is taken for
    // garbage: its first byte is skipped and the bytes after it are read again.
    bool Next(BYTE* out, size_t* length, LinePacketKind* kind, Clock::time_point now);
    // A packet has begun and is not complete: the line waits no longer than its gap for more.
    bool HasFragment() const { return m_end > m_begin; }
    Clock::time_point FragmentDeadline() const { return m_lastByte + m_gap; }

    void SetGap(std::chrono::milliseconds gap) { m_gap = gap; }
    void Clear();
    const ParserCounters& Counters() const { return m_counters; }

private:
    // Length of the packet starting at m_begin: 0 when the byte starts none, SIZE_MAX when more
    // bytes are needed to tell.
    size_t CandidateLength() const;
    void Skip(size_t count) { m_begin += count; m_counters.garbageBytes += count; }

    BYTE m_buffer[kBufferSize];
    size_t m_begin = 0;
    size_t m_end = 0;
    Clock::time_point m_lastByte{};
    // A silence this long inside a packet means its rest is lost. Serial-device servers hold
    // bytes back for up to 20 ms to send them in batches, and a slow line takes 22 ms for a
    // full packet at 115200 baud; a packet sent again meanwhile costs nothing, since a start
    // that fails its sum is skipped byte by byte and the resent packet is found behind it.
    std::chrono::milliseconds m_gap{200};
    ParserCounters m_counters;
};

}  // namespace linkdriver::detail
