#include "PacketTracker.h"

namespace {

// The plug-in's first-byte reading: SYN of 3 bytes, 0xE0 and 0xF0 long forms (their length
// byte next), 0xF1 to 0xFF short forms, other bytes with low bits 6 ACKs of one byte, the rest
// no packet. Per byte value, the state after it as the first byte of a packet.
struct Start {
    std::uint8_t open = 0;  // bytes of an unfinished packet: 1, or 0 when nothing is open after it
    std::uint8_t size = 0;
    std::uint8_t need = 0;
    std::uint8_t lengthNext = 0;
};

struct Starts {
    Start start[256];
    constexpr Starts() : start() {
        for (int b = 0; b < 256; ++b) {
            if (b == 0x16) {
                start[b] = Start{1, 3, 2, 0};
            } else if (b == 0xE0 || b == 0xF0) {
                start[b] = Start{1, 0, 0, 1};
            } else if (b > 0xF0) {
                const std::uint8_t size = static_cast<std::uint8_t>(2 + (b & 0x0F));
                start[b] = Start{1, size, static_cast<std::uint8_t>(size - 1), 0};
            }
        }
    }
};
constexpr Starts STARTS;

}  // namespace

void PacketTracker::Feed(const std::uint8_t* bytes, size_t count) {
    // One pass per packet, its kind chosen by selects rather than branches: the kinds follow
    // each other at random, and a branch on them would often be mispredicted. The state is
    // kept in locals and stored once.
    size_t need = m_need, open = m_open, size = m_size;
    bool lengthNext = m_bLengthNext;
    const std::uint8_t* at = bytes;
    const std::uint8_t* const end = bytes + count;
    for (;;) {
        // The rest of the open packet.
        const size_t left = static_cast<size_t>(end - at);
        const size_t take = need < left ? need : left;
        at += take;
        open += take;
        need -= take;
        const bool done = take != 0 && need == 0;
        open = done ? 0 : open;
        size = done ? 0 : size;
        if (at == end) break;
        const std::uint8_t b = *at++;
        // A long form's length byte: the payload and checksum byte follow. Else a first byte.
        const Start& start = STARTS.start[b];
        const bool length = lengthNext;
        open = length ? 2 : start.open;
        size = length ? 3u + b : start.size;
        need = length ? 1u + b : start.need;
        lengthNext = !length && start.lengthNext != 0;
    }
    m_need = need;
    m_open = open;
    m_size = size;
    m_bLengthNext = lengthNext;
}
