#include "LinePacketParser.h"

#include <cstring>

namespace linkdriver::detail {
namespace {

const BYTE kAckByte = 0x06;
const BYTE kSynByte = 0x16;

bool IsLongForm(BYTE first) { return (first & 0xF0) == 0xE0 || first == 0xF0; }
bool IsShortForm(BYTE first) { return first >= 0xF1; }

// The low seven bits of the 8-bit sum of the bytes before the checksum byte.
bool ChecksumRight(const BYTE* packet, size_t length) {
    // For F1 05 the sum is 0xF6, whose low seven bits are 0x76, so a last byte of 0x76 or 0xF6
    // passes.
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < length; ++i) sum += packet[i];
    return (sum & 0x7F) == (packet[length - 1] & 0x7F);
}

enum class Shape { Ack, Syn, Data, NeedMore, NoStart, BadLength, BadSyn, BadSum };

struct Frame {
    Shape shape;
    size_t length;  // declared length, where known (0 otherwise)
};

// What the bytes at packet (available of them) are, by their first byte.
Frame FrameOf(const BYTE* packet, size_t available) {
    const BYTE first = packet[0];
    if ((first & 0x7F) == kAckByte) return {Shape::Ack, 1};
    if (first == kSynByte) {
        // Exactly 16 00 00: anything else after 0x16 is damage, told as soon as it is seen.
        for (size_t i = 1; i < LinePacketParser::kSynLength && i < available; ++i) {
            if (packet[i] != 0) return {Shape::BadSyn, 0};
        }
        return {available >= LinePacketParser::kSynLength ? Shape::Syn : Shape::NeedMore,
                LinePacketParser::kSynLength};
    }
    size_t length = 0;
    if (IsShortForm(first)) {
        length = (first & 0x0F) + 2u;
    } else if (IsLongForm(first)) {
        if (available < 2) return {Shape::NeedMore, 0};
        if (packet[1] == 0) return {Shape::BadLength, 0};
        length = packet[1] + 3u;
    } else {
        return {Shape::NoStart, 0};
    }
    if (available < length) return {Shape::NeedMore, length};
    return {ChecksumRight(packet, length) ? Shape::Data : Shape::BadSum, length};
}

bool IsPacket(Shape shape) { return shape == Shape::Ack || shape == Shape::Syn || shape == Shape::Data; }

}  // namespace

BYTE* LinePacketParser::FreeSpace(size_t* room) {
    if (m_begin == m_end) {
        m_begin = m_end = 0;
    } else if (m_begin > 0 && kBufferSize - m_end < kMaxPacket) {
        std::memmove(m_buffer, m_buffer + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    if (m_collecting && m_end == kBufferSize) {
        // A line that never goes quiet after damage: what was collected can hold no run any
        // more (a run must begin near the bad point), and the buffer stays bounded.
        const size_t count = m_end - m_begin;
        m_counters.resyncDropped += count;
        Drop(count);
        m_begin = m_end = 0;
        m_anchored = false;
    }
    *room = kBufferSize - m_end;
    return m_buffer + m_end;
}

void LinePacketParser::Commit(size_t count, Clock::time_point now) {
    m_end += count;
    if (count > 0) {
        m_lastByte = now;
        m_strayLooked = false;
    }
}

void LinePacketParser::Clear() {
    m_begin = m_end = 0;
    m_collecting = false;
    m_anchored = false;
    m_failedLength = 0;
    m_strayLooked = false;
}

void LinePacketParser::Drop(size_t count) {
    m_begin += count;
    m_counters.garbageBytes += count;
}

size_t LinePacketParser::ValidPacketAt(size_t offset) const {
    const Frame frame = FrameOf(m_buffer + m_begin + offset, m_end - m_begin - offset);
    return IsPacket(frame.shape) ? frame.length : 0;
}

bool LinePacketParser::RunReachesEnd(size_t offset, size_t through, bool* passed) const {
    const size_t total = m_end - m_begin;
    if (offset >= total) return false;
    while (offset < total) {
        if (passed != nullptr && offset == through) *passed = true;
        const size_t length = ValidPacketAt(offset);
        if (length == 0) return false;
        offset += length;
    }
    return offset == total;
}

size_t LinePacketParser::RunAfterBadByte() const {
    const size_t total = m_end - m_begin;
    for (size_t offset = 1; offset <= kResyncWindow && offset < total; ++offset) {
        const Frame frame = FrameOf(m_buffer + m_begin + offset, total - offset);
        // A run may begin with a SYN too: the printer's SYN after a restart is never sent
        // again, and lost behind noise it would leave both sides numbering apart. Three exact
        // bytes are no likelier in noise than a packet whose sum checks.
        const bool begins = frame.shape == Shape::Data || frame.shape == Shape::Syn;
        if (begins && RunReachesEnd(offset)) return offset;
    }
    // Past the window a SYN still begins a run: noise longer than the window may come just
    // before it. Its three exact bytes and a run behind it that reaches exactly to the quiet
    // point are no likelier inside damaged bytes than a packet whose sum checks.
    for (size_t offset = kResyncWindow + 1; offset + kSynLength <= total; ++offset) {
        const Frame frame = FrameOf(m_buffer + m_begin + offset, total - offset);
        if (frame.shape == Shape::Syn && RunReachesEnd(offset)) return offset;
    }
    return 0;
}

void LinePacketParser::CountKeptRun() {
    // What is kept is read normally from here on; it is whole and valid to its last byte.
    for (size_t offset = 0; offset < m_end - m_begin; offset += ValidPacketAt(offset)) {
        ++m_counters.resyncKept;
    }
}

void LinePacketParser::BadPoint(size_t failedLength) {
    ++m_counters.resyncs;
    m_collecting = true;
    m_anchored = true;
    m_failedLength = failedLength;
}

void LinePacketParser::Resynchronise() {
    const size_t total = m_end - m_begin;
    size_t keepFrom = total;
    if (m_anchored) {
        // Not an ACK first: one byte inserted into a packet puts its checksum byte at the
        // declared end, and 06 or 86 there would be a phantom ACK (1 in 128 such damages). An
        // ACK right behind a damaged packet is lost instead, and the PC sends its packet again.
        const bool ackFirst =
            m_failedLength < total &&
            FrameOf(m_buffer + m_begin + m_failedLength, total - m_failedLength).shape == Shape::Ack;
        const bool atFailedEnd = m_failedLength > 0 && !ackFirst && RunReachesEnd(m_failedLength);
        const size_t early = RunAfterBadByte();
        bool agree = false;
        if (early != 0 && atFailedEnd) RunReachesEnd(early, m_failedLength, &agree);
        // Two runs that disagree: one of them lies inside the failed packet, and the one at its
        // declared end is the likelier; when they agree, the earlier one holds more.
        if (early != 0 && (!atFailedEnd || agree)) {
            keepFrom = early;
        } else if (atFailedEnd) {
            keepFrom = m_failedLength;
        }
    }
    m_counters.resyncDropped += keepFrom;
    Drop(keepFrom);
    CountKeptRun();
    m_collecting = false;
    m_anchored = false;
    m_failedLength = 0;
}

bool LinePacketParser::Next(BYTE* out, size_t* length, LinePacketKind* kind,
                            Clock::time_point now) {
    for (;;) {
        if (m_collecting) {
            if (now - m_lastByte < m_timing.quietGap) return false;
            Resynchronise();
            continue;
        }
        if (m_begin == m_end) return false;
        const Frame frame = FrameOf(m_buffer + m_begin, m_end - m_begin);
        switch (frame.shape) {
            case Shape::Ack:
            case Shape::Syn:
            case Shape::Data:
                *kind = frame.shape == Shape::Ack   ? LinePacketKind::Ack
                        : frame.shape == Shape::Syn ? LinePacketKind::Syn
                                                    : LinePacketKind::Data;
                std::memcpy(out, m_buffer + m_begin, frame.length);
                *length = frame.length;
                m_begin += frame.length;
                return true;
            case Shape::NoStart:
            case Shape::BadLength:
                BadPoint(0);
                continue;
            case Shape::BadSyn:
                ++m_counters.badSyns;
                BadPoint(0);
                continue;
            case Shape::BadSum:
                ++m_counters.badChecksums;
                BadPoint(frame.length);
                continue;
            case Shape::NeedMore:
                break;
        }
        const Clock::duration silence = now - m_lastByte;
        if (silence >= m_timing.fragmentGap) {
            ++m_counters.staleFragments;
            BadPoint(0);
            continue;
        }
        if (!m_strayLooked && silence >= m_timing.quietGap) {
            // Once per quiet point: a valid run right behind the start byte, reaching to the
            // last byte, means the start byte was a stray one.
            m_strayLooked = true;
            if (const size_t run = RunAfterBadByte()) {
                Drop(run);
                CountKeptRun();
                continue;
            }
        }
        return false;
    }
}

LinePacketParser::Clock::time_point LinePacketParser::WakeAt() const {
    if (m_collecting) return m_lastByte + m_timing.quietGap;
    if (m_begin == m_end) return Clock::time_point::max();
    return m_lastByte + (m_strayLooked ? m_timing.fragmentGap : m_timing.quietGap);
}

bool LinePacketParser::Arriving() const {
    if (m_collecting || m_begin == m_end) return false;
    return FrameOf(m_buffer + m_begin, m_end - m_begin).shape == Shape::NeedMore;
}

LinePacketParser::Clock::time_point LinePacketParser::IncomingEnd() const {
    if (m_collecting || m_begin == m_end || m_buffer[m_begin] == kSynByte) return {};
    const size_t available = m_end - m_begin;
    const Frame frame = FrameOf(m_buffer + m_begin, available);
    if (frame.shape != Shape::NeedMore || frame.length == 0) return {};
    return m_lastByte + m_timing.WireTime(frame.length - available);
}

}  // namespace linkdriver::detail
