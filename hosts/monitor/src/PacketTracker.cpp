#include "PacketTracker.h"

void PacketTracker::Feed(const std::uint8_t* bytes, size_t count) {
    size_t i = 0;
    while (i < count) {
        if (m_need != 0) {
            const size_t take = count - i < m_need ? count - i : m_need;
            m_need -= take;
            m_open += take;
            i += take;
            if (m_need == 0) m_open = m_size = 0;
            continue;
        }
        const std::uint8_t b = bytes[i++];
        if (m_bLengthNext) {
            m_bLengthNext = false;
            m_size = 3u + b;
            m_open = 2;
            m_need = 1u + b;  // payload and checksum byte
            continue;
        }
        // The plug-in's first-byte reading: SYN of 3 bytes, 0xE0 and 0xF0 long forms, 0xF1 to
        // 0xFF short forms, other bytes with low bits 6 ACKs of one byte, the rest no packet.
        if (b == 0x16) {
            m_open = 1;
            m_size = 3;
            m_need = 2;
        } else if (b == 0xE0 || b == 0xF0) {
            m_bLengthNext = true;
            m_open = 1;
            m_size = 0;
        } else if (b > 0xF0) {
            m_open = 1;
            m_size = 2u + (b & 0x0F);
            m_need = m_size - 1;
        } else {
            m_open = m_size = 0;
        }
    }
}
