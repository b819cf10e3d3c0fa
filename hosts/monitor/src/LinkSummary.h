#pragma once
// What a capture with directions and times says about the link, per direction: packets by
// kind, messages, resends, ACK latency, gaps and length errors, read by the link's own packet
// format (not the plug-in's): an ACK is 0x06 or 0x86 alone, a SYN starts with 0x16, a data
// packet starts with 0xE0 to 0xFF and passes the length check, anything else is garbage.
//
// A resend is a data packet that repeats the direction's data packet before it: the same
// sequence bit, header, length and first two payload bytes (the message type; a byte changed on
// the line further on still counts as the same packet), except the first after a SYN, after the
// first packet of a power-on message (type 0x00F4) or after a restart (which a SYN announces).
// A new message that only happens to carry the same bit, as after a send failure, is none.
//
// The ACK latency of a data packet runs to the next ACK the other way that carries its sequence
// bit (an ACK of the bit before, late or doubled, acknowledges none of it). A packet still without
// one when the direction's next data packet other than a resend goes was never acknowledged: the
// sender gave it up. A gap is a pause of more than 50 ms between two packets of one direction.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CaptureReader.h"

class LinkSummary {
public:
    enum class Kind { Data, Ack, Syn, LengthError, Garbage, NotCrossed };

    // One packet, as the plot draws it.
    struct Mark {
        double seconds;  // since the first packet
        int direction;   // 0 unknown, 1 to the printer, 2 to the PC
        Kind kind;
        std::uint16_t size;
        bool resend;
        bool endsMessage;
        bool commented;
    };

    explicit LinkSummary(bool keepMarks) : m_bKeepMarks(keepMarks) {}

    void Packet(const CapturedBytes& packet);
    void Print(std::FILE* out) const;

    const std::vector<Mark>& Marks() const { return m_marks; }
    // ACK latencies in ms of the data packets of one direction (1 or 2).
    const std::vector<double>& Latencies(int direction) const { return m_directions[direction].latencies; }
    static const char* DirectionName(int direction);

private:
    struct Direction {
        unsigned packets = 0;
        unsigned byKind[6] = {};
        unsigned messages = 0;
        unsigned resends = 0;
        unsigned comments = 0;
        unsigned gaps = 0;
        double longestGapMs = 0;
        bool havePacket = false;
        std::uint64_t lastTime = 0;
        int lastSequence = -1;  // of the last data packet; -1 after a restart of the numbering
        BYTE lastHead[4] = {};  // its header, length and first payload bytes
        size_t lastCount = 0;
        struct Waiting {
            std::uint64_t time;
            int sequence;
        };
        std::vector<Waiting> waitingForAck;
        unsigned neverAcknowledged = 0;
        std::vector<double> latencies;
    };

    bool m_bKeepMarks;
    Direction m_directions[3];
    std::vector<Mark> m_marks;
    bool m_bHaveStart = false;
    std::uint64_t m_start = 0;
    std::uint64_t m_last = 0;
    unsigned m_packets = 0;
};
