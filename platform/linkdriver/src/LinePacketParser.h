#pragma once
// The serial driver's reading of the byte stream into link packets: its own code, apart from the
// link layer's packet format, as a driver's is. No threads, no locks: the line holds its read
// turn around every call. Time comes in from the caller, so the rules below run on explicit
// time points.
//
// A byte stream has no escapes: a damaged packet's payload is any bytes at all, and reading on
// from its next byte finds ACK-, SYN- and packet-like bytes in it. So after a bad point the
// parser reads nothing normally. A bad point is a byte that starts no packet; a complete packet
// whose length is impossible or whose 7-bit sum is wrong; 0x16 not followed by 00 00; a packet
// start whose rest has not come within the fragment gap. From a bad point on the bytes are
// collected until the line has been quiet for the quiet gap; at that quiet point only a run of
// whole valid packets (data with the right length and sum, ACKs, exact SYNs) that reaches exactly
// to the last byte before the quiet is kept, and only when it begins
//   (a) with a valid data packet within the first kResyncWindow bytes after the bad point, or
//       with a SYN anywhere after it (the printer never sends its SYN again: lost behind
//       noise, both sides would number apart, and the restarted printer's first packet would
//       be dropped as a repeat), or
//   (b) with a data packet or a SYN at the declared end of a complete packet that failed its
//       sum (its length fit); not with an ACK, since a byte inserted into a packet puts its
//       checksum byte there, and 06 or 86 would be a phantom ACK.
// Everything else collected is dropped and counted. The cost: an ACK or packet that follows
// damage with no quiet between is dropped, and the far end sends it again (a lost ACK becomes a
// resend of the PC's packet).
//
// A stray start byte (a packet start whose rest is not there when the line goes quiet) is looked
// past at that quiet point: a run (a) behind it is taken at once; otherwise the rest is awaited
// up to the fragment gap, since the packet may only have paused.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "LineTiming.h"
#include "win32/Win32.h"

namespace linkdriver::detail {

enum class LinePacketKind { Ack, Syn, Data };

// What the parser dropped, for the line's counters.
struct ParserCounters {
    std::uint64_t garbageBytes = 0;   // every byte dropped, whatever the reason
    std::uint64_t badChecksums = 0;   // complete data packets whose 7-bit sum was wrong
    std::uint64_t staleFragments = 0; // packet starts whose rest never came within the gap
    std::uint64_t badSyns = 0;        // 0x16 not followed by 00 00
    std::uint64_t resyncs = 0;        // bad points
    std::uint64_t resyncDropped = 0;  // bytes collected after a bad point and dropped
    std::uint64_t resyncKept = 0;     // packets kept from collected bytes
};

class LinePacketParser {
public:
    using Clock = std::chrono::steady_clock;
    // Bounded: a flood of bytes never grows it; the line reads at most FreeSpace() at a time.
    static constexpr size_t kBufferSize = 4096;
    // A SYN on a byte stream: exactly 16 00 00.
    static constexpr size_t kSynLength = 3;
    static constexpr size_t kMaxPacket = 258;
    // How far after a bad point a run (a) may begin: a damaged packet's own payload is not
    // searched, only the bytes where a packet behind a few bytes of noise would start.
    static constexpr size_t kResyncWindow = 8;

    void SetTiming(const LineTiming& timing) { m_timing = timing; }
    const LineTiming& Timing() const { return m_timing; }

    // Where the next read may put its bytes, and how many. A collection that fills the buffer
    // is dropped (nothing in it could be kept: a run must start near its beginning).
    BYTE* FreeSpace(size_t* room);
    void Commit(size_t count, Clock::time_point now);
    // When the last byte was committed.
    Clock::time_point LastByte() const { return m_lastByte; }

    // The next packet, copied to out (kMaxPacket bytes). now is when the caller last found the
    // line empty: every byte that came before it has been committed, so a silence up to now is
    // a silence on the line.
    bool Next(BYTE* out, size_t* length, LinePacketKind* kind, Clock::time_point now);
    // When Next has a decision to make although no byte comes (a quiet point, a fragment given
    // up); time_point::max() when none is pending.
    Clock::time_point WakeAt() const;
    // When the data packet now arriving will have come whole, from its declared length, the
    // bytes still missing and the last byte's arrival; a default time point when none is
    // arriving or its length byte has not been seen.
    Clock::time_point IncomingEnd() const;
    // A packet has begun and is not whole yet (not after a bad point: collected bytes are no
    // packet in progress).
    bool Arriving() const;
    // Bytes after a bad point are being collected: they come on a line that is not quiet.
    bool Collecting() const { return m_collecting; }

    void Clear();
    const ParserCounters& Counters() const { return m_counters; }

private:
    // The length of the valid packet at offset from m_begin, or 0 (invalid or incomplete).
    size_t ValidPacketAt(size_t offset) const;
    // True when whole valid packets from offset reach exactly to the end of the buffer; *passed
    // (when given) is set when one of them begins at through.
    bool RunReachesEnd(size_t offset, size_t through = 0, bool* passed = nullptr) const;
    // The start of a run (a) behind the byte at m_begin, or 0 when there is none.
    size_t RunAfterBadByte() const;
    void CountKeptRun();
    void BadPoint(size_t failedLength);
    void Resynchronise();
    void Drop(size_t count);

    BYTE m_buffer[kBufferSize];
    size_t m_begin = 0;
    size_t m_end = 0;
    Clock::time_point m_lastByte{};
    LineTiming m_timing;
    // From a bad point to the next quiet point; the collected bytes begin at m_begin.
    bool m_collecting = false;
    // The declared length of the packet whose sum failed at the bad point (0: none), and whether
    // the collection still begins at the bad point (false once an overflow dropped it).
    size_t m_failedLength = 0;
    bool m_anchored = false;
    // The stray-start look at the current quiet point was made (reset by every new byte).
    bool m_strayLooked = false;
    ParserCounters m_counters;
};

}  // namespace linkdriver::detail
