#pragma once
// The printer's own reading and writing of link bytes, as its firmware does it: written apart
// from the PC's packet code, so that a fault on one side of the line cannot hide behind the
// same fault on the other.

#include <cstddef>

#include "win32/Win32.h"

namespace simprinter::wire {

const BYTE kStxMore = 0xE0;  // long form, more packets of the message follow
const BYTE kStxLast = 0xF0;  // long form, last or only packet
const BYTE kAck = 0x06;
const BYTE kSyn = 0x16;
const BYTE kSequenceBit = 0x80;
const size_t kMaxPacket = 258;     // header, length, 255 payload bytes, checksum
const size_t kMaxPayload = 255;    // type byte and data of one long-form packet
const size_t kMaxShortPayload = 15;

enum class Kind { Ack, Syn, Data };

// How the printer sorts a first byte: ACK when it is 0x06 or 0x86, SYN for 0x16, anything
// else starts a data packet.
inline Kind KindOf(BYTE first) {
    if ((first & 0x7F) == kAck) return Kind::Ack;
    if (first == kSyn) return Kind::Syn;
    return Kind::Data;
}

// Where a data packet's payload lies; ok is false when the packet's length does not match
// what its header and length byte claim.
struct DataFrame {
    bool ok = false;
    size_t payloadOffset = 0;
    size_t payloadLength = 0;
};

// Long form for 0xE0..0xEF and 0xF0 (length byte, then payload), short form for every other
// first byte (its low four bits are the payload length).
inline DataFrame FrameOf(const BYTE* packet, size_t length) {
    DataFrame frame;
    if (length == 0) return frame;
    const BYTE first = packet[0];
    const bool longForm = (first & 0xF0) == 0xE0 || first == kStxLast;
    size_t overhead = 0;
    size_t limit = 0;
    if (longForm) {
        if (length < 2) return frame;
        frame.payloadOffset = 2;
        frame.payloadLength = packet[1];
        overhead = 3;
        limit = kMaxPayload;
    } else {
        frame.payloadOffset = 1;
        frame.payloadLength = first & 0x0F;
        overhead = 2;
        limit = kMaxShortPayload;
    }
    frame.ok = frame.payloadLength >= 1 && frame.payloadLength <= limit &&
               length == frame.payloadLength + overhead;
    return frame;
}

// The low seven bits of the 8-bit sum of every byte before the checksum byte.
inline BYTE Checksum7(const BYTE* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<BYTE>(sum & 0x7F);
}

// The damaged bytes still read as a unit that passes every check of the line, so that the far
// end cannot see the damage. A first byte 06 or 86 is read as an ACK whatever follows it (a
// device call's answer is read by its first byte; on a byte stream the ACK is that byte). A
// SYN: 16 on a device call; 16 00 00 on a byte stream. A data packet: on a device call the
// bytes whole, on a byte stream as many as its first bytes claim, pass the length check and
// the 7-bit sum (the sequence bit is not checked: either is valid).
inline bool PassesAsUnit(const BYTE* bytes, size_t count, bool byteStream) {
    if (count == 0) return false;
    switch (KindOf(bytes[0])) {
        case Kind::Ack:
            return true;
        case Kind::Syn:
            return !byteStream || (count >= 3 && bytes[1] == 0 && bytes[2] == 0);
        case Kind::Data:
            break;
    }
    if (byteStream) {
        const bool longForm = (bytes[0] & 0xF0) == 0xE0 || bytes[0] == kStxLast;
        if (longForm && count < 2) return false;
        const size_t claimed = longForm ? size_t(bytes[1]) + 3 : size_t(bytes[0] & 0x0F) + 2;
        if (claimed > count) return false;
        count = claimed;
    }
    return FrameOf(bytes, count).ok && Checksum7(bytes, count - 1) == (bytes[count - 1] & 0x7F);
}

}  // namespace simprinter::wire
