/*
 * Cuts a byte stream into ACK, SYN and data packets, held in one fixed buffer. The caller puts
 * bytes at FreeSpace, reports them with Commit, then takes packets with Next until it returns
 * false. Next sizes the packet at m_begin, checks it and moves m_begin past it.
 */
#include "LinePacketParser.h"

#include <cstring>

namespace linkdriver::detail {
namespace {

const BYTE kAckByte = 0x06;
const BYTE kSynByte = 0x16;
const size_t kNeedMore = SIZE_MAX;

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

}  // namespace

// Unread bytes move to the front only when fewer than 258 are free behind them. With m_begin 3900
// and m_end 4000, 96 are free, so 100 bytes move and the room becomes 3996.
BYTE* LinePacketParser::FreeSpace(size_t* room) {
    if (m_begin == m_end) {
        m_begin = m_end = 0;
    } else if (m_begin > 0 && kBufferSize - m_end < kMaxPacket) {
        std::memmove(m_buffer, m_buffer + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    *room = kBufferSize - m_end;
    return m_buffer + m_end;
}

void LinePacketParser::Commit(size_t count, Clock::time_point now) {
    m_end += count;
    if (count > 0) m_lastByte = now;
}

void LinePacketParser::Clear() { m_begin = m_end = 0; }

// 0xF5 is short form, 5 + 2 = 7 bytes; 0xE0 0x20 is long form, 32 + 3 = 35. The largest, 255 + 3,
// is exactly kMaxPacket, so a packet fits the out buffer of Next.
size_t LinePacketParser::CandidateLength() const {
    const size_t available = m_end - m_begin;
    const BYTE first = m_buffer[m_begin];
    if ((first & 0x7F) == kAckByte) return 1;
    if (first == kSynByte) return kSynLength;
    if (IsShortForm(first)) return (first & 0x0F) + 2;
    if (IsLongForm(first)) {
        if (available < 2) return kNeedMore;
        const BYTE payload = m_buffer[m_begin + 1];
        return payload == 0 ? 0 : payload + 3;
    }
    return 0;
}

bool LinePacketParser::Next(BYTE* out, size_t* length, LinePacketKind* kind,
                            Clock::time_point now) {
    while (m_end > m_begin) {
        const size_t available = m_end - m_begin;
        const size_t candidate = CandidateLength();
        if (candidate == 0) {
            Skip(1);
            continue;
        }
        if (candidate == kNeedMore || candidate > available) {
            // Skipping leaves m_lastByte alone, so once the gap has passed, later incomplete
            // starts in the buffer are skipped in the same call too.
            if (now < FragmentDeadline()) return false;
            ++m_counters.staleFragments;
            Skip(1);
            continue;
        }
        const BYTE* packet = m_buffer + m_begin;
        const BYTE first = packet[0];
        if ((first & 0x7F) == kAckByte) {
            *kind = LinePacketKind::Ack;
        } else if (first == kSynByte) {
            *kind = LinePacketKind::Syn;
        } else if (ChecksumRight(packet, candidate)) {
            *kind = LinePacketKind::Data;
        } else {
            // Either a packet damaged on the line (the printer sends it again, since it gets
            // no ACK) or garbage that looked like a start: read on from the next byte.
            ++m_counters.badChecksums;
            Skip(1);
            continue;
        }
        std::memcpy(out, packet, candidate);
        *length = candidate;
        m_begin += candidate;
        return true;
    }
    return false;
}

}  // namespace linkdriver::detail
