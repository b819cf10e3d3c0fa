#include "PacketStream.h"

#include <cstring>

CPacketStream::CPacketStream() {
    m_written = static_cast<int>(sizeof(m_buffer));
    Reset();
}

void CPacketStream::Reset() {
    m_fill = 0;
    m_readPos = 0;
    m_current = 0;
    m_payloadLength = 0;
    m_kind = TranslatorKind::NotStart;
    std::memset(m_buffer, 0, static_cast<size_t>(m_written));
    m_written = 0;
}

bool CPacketStream::Append(const BYTE* data, int n) {
    if (n < 0 || n > STREAM_BUFFER_SIZE - m_fill) return false;
    std::memcpy(m_buffer + m_fill, data, static_cast<size_t>(n));
    m_fill += n;
    if (m_fill > m_written) m_written = m_fill;
    return true;
}

void CPacketStream::MakeRoomFor(int n) {
    if (m_readPos > 0 && n > STREAM_BUFFER_SIZE - m_fill) MoveToStart();
}

void CPacketStream::MoveToStart() {
    const int remaining = Remaining();
    std::memmove(m_buffer, m_buffer + m_readPos, static_cast<size_t>(remaining));
    m_readPos = 0;
    m_fill = remaining;
}

bool CPacketStream::Analyse(bool& ready) {
    // The members are read once into locals and written back once: the compiler cannot keep
    // them in registers across the stores of the text, which may alias them.
    int readPos = m_readPos;
    const int fill = m_fill;
    if (readPos == fill) {
        Reset();
        ready = false;
        return true;
    }
    BYTE current = m_buffer[readPos];
    const FirstByteTraits* first = &FirstByte(current);
    while (!first->packetStart) {
        ++readPos;
        // Past the last byte the stream reads as 0 (no packet start) without reading the
        // buffer at m_fill, which may hold a stale byte or lie past its end.
        if (readPos == fill) {
            current = 0;
            first = &FirstByte(0);
            break;
        }
        current = m_buffer[readPos];
        first = &FirstByte(current);
    }
    m_readPos = readPos;
    m_current = current;
    m_kind = first->kind;
    const int remaining = fill - readPos;
    if (remaining < first->lengthBytes) {
        m_payloadLength = 0;
        ready = false;
        return true;
    }
    const BYTE payloadLength = first->lengthInByte1 ? m_buffer[readPos + 1] : first->payloadLength;
    m_payloadLength = payloadLength;
    ready = remaining >= first->frameOverhead + payloadLength;
    if (ready || readPos == 0) return true;
    if (remaining > COMPACT_LIMIT) return false;
    MoveToStart();
    return true;
}
