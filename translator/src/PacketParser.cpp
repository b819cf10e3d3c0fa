#include "PacketParser.h"

#include <cstring>

DWORD CPacketParser::PacketType(TranslatorKind kind, const BYTE* packet) {
    const int offset = KindTraits(kind).payloadOffset;
    return (static_cast<DWORD>(packet[offset]) << 8) | packet[offset + 1];
}

DWORD CPacketParser::CopyPayload(BYTE* destination, DWORD capacity, TranslatorKind kind,
                                 const BYTE* packet) {
    DWORD length = PayloadLength(kind, packet);
    // A long-form packet with length byte 0 has no type byte to drop: skipping one would
    // read the checksum byte and whatever follows the packet.
    if (length == 0) return 0;
    int start = KindTraits(kind).payloadOffset;
    if (!m_bInMessage) {
        start += 1;
        length -= 1;
    }
    if (kind == TranslatorKind::StxMore) m_bInMessage = true;
    const DWORD copied = length < capacity ? length : capacity;
    // memmove, not memcpy: the compiler turns a short bounded memcpy into a slow string move.
    std::memmove(destination, packet + start, copied);
    m_dropped += length - copied;
    return copied;
}

bool CPacketParser::LoneMessage(TranslatorKind kind, const BYTE* packet, CMessageSL& record, const BYTE** data,
                                DWORD* length) {
    if (m_bInMessage || packet[0] == STX_M) return false;
    const DWORD payload = PayloadLength(kind, packet);
    if (payload == 0) return false;
    m_msgType = PacketType(kind, packet);
    record.m_type = m_msgType;
    // The type byte is left out, as CopyPayload does; a lone packet always fits the record.
    *data = packet + KindTraits(kind).payloadOffset + 1;
    *length = payload - 1;
    return true;
}

CPacketParser::Assembly CPacketParser::AddPacket(TranslatorKind kind, const BYTE* packet,
                                                 CMessageSL& record) {
    if (PayloadLength(kind, packet) == 0 && !m_bInMessage) return Assembly::Ignored;
    const bool more = packet[0] == STX_M;
    const DWORD type = m_bInMessage ? m_msgType : PacketType(kind, packet);
    m_msgType = type;
    record.m_type = type;
    const DWORD held = record.m_dataLength < MESSAGE_DATA_SIZE ? record.m_dataLength : MESSAGE_DATA_SIZE;
    record.m_dataLength = held + CopyPayload(record.m_data + held, MESSAGE_DATA_SIZE - held, kind, packet);
    if (!m_bInMessage) return Assembly::Complete;
    if (more) return Assembly::Open;
    // A message of several packets loses its final byte. When bytes were dropped for want of
    // room, the final byte is one of them and the record keeps its first MESSAGE_DATA_SIZE.
    if (m_dropped > 0) {
        --m_dropped;
    } else if (record.m_dataLength > 0) {
        --record.m_dataLength;
    }
    return Assembly::Complete;
}

void CPacketParser::EndMessage(CMessageSL& record) {
    record.m_dataLength = 0;
    m_bInMessage = false;
    m_dropped = 0;
}
