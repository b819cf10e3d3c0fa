#pragma once
// Follows where packets begin and end in the bytes fed to one translator, by the plug-in's own
// reading of first bytes, so that a stream that ends inside a packet is reported instead of
// being dropped without a word. It jumps from packet to packet: the cost is per packet, not per
// byte, except for bytes that begin no packet.

#include <cstddef>
#include <cstdint>

class PacketTracker {
public:
    void Feed(const std::uint8_t* bytes, size_t count);
    // Bytes of the packet the stream ends inside (0 when it ends between packets), and how many
    // it would have had (0 when its length byte is missing too).
    size_t OpenBytes() const { return m_open; }
    size_t OpenSize() const { return m_size; }
    // The bytes fed so far, and of those the ones that begin no packet and are no ACK: a link's
    // traffic has them only where the line damaged a packet.
    size_t Seen() const { return m_seen; }
    size_t Stray() const { return m_stray; }

private:
    size_t m_need = 0;         // bytes of the current packet still to come
    bool m_bLengthNext = false;  // a long form's length byte is next
    size_t m_open = 0;
    size_t m_size = 0;
    size_t m_seen = 0;
    size_t m_stray = 0;
};
