#include "PacketTracker.h"

namespace {

// The plug-in's first-byte reading: SYN of 3 bytes, 0xE0 and 0xF0 long forms (their length
// byte next), 0xF1 to 0xFF short forms, other bytes with low bits 6 ACKs of one byte, the rest
// no packet. Per byte value: 0 nothing open after it (an ACK or no packet), kLengthNext for a
// long form, else the size of the packet it begins.
const std::uint8_t kLengthNext = 1;

struct StartSizes {
    std::uint8_t size[256];
    constexpr StartSizes() : size() {
        for (int b = 0; b < 256; ++b) {
            if (b == 0x16) {
                size[b] = 3;
            } else if (b == 0xE0 || b == 0xF0) {
                size[b] = kLengthNext;
            } else if (b > 0xF0) {
                size[b] = static_cast<std::uint8_t>(2 + (b & 0x0F));
            }
        }
    }
};
constexpr StartSizes START_SIZES;

}  // namespace

void PacketTracker::Feed(const std::uint8_t* bytes, size_t count) {
    // The state is kept in locals while the bytes are walked, and stored once.
    size_t need = m_need, open = m_open, size = m_size;
    bool lengthNext = m_bLengthNext;
    size_t i = 0;
    while (i < count) {
        if (need != 0) {
            const size_t take = count - i < need ? count - i : need;
            need -= take;
            open += take;
            i += take;
            if (need == 0) open = size = 0;
            continue;
        }
        const std::uint8_t b = bytes[i++];
        if (lengthNext) {
            lengthNext = false;
            size = 3u + b;
            open = 2;
            need = 1u + b;  // payload and checksum byte
            continue;
        }
        const std::uint8_t start = START_SIZES.size[b];
        if (start == 0) {
            open = size = 0;
            if ((b & 0x7F) != 0x06) ++m_stray;
        } else if (start == kLengthNext) {
            lengthNext = true;
            open = 1;
            size = 0;
        } else {
            open = 1;
            size = start;
            need = start - 1u;
        }
    }
    m_seen += count;
    m_need = need;
    m_open = open;
    m_size = size;
    m_bLengthNext = lengthNext;
}
