/*
 * Builds long-form data packets and interprets the first byte and length of received ones. On the
 * receive side a packet is classified by its first byte, its frame is derived from that, and the
 * frame is then checked against the number of bytes read. The translator's classifier is a
 * separate rule: 0xE1, for example, is long form to the receive side but no packet start to the
 * translator. The functions keep no state between calls.
 */
#include "linklayer/PacketFormat.h"

#include <cstring>

BYTE PacketChecksum(const BYTE* bytes, unsigned count) {
    unsigned sum = 0;
    for (unsigned i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<BYTE>(sum & 0xFF);
}

// With header 0xF0, type 0x7128, data 01 02 and sequence bit 0x80 the packet is F0 03 71 01 02 E7:
// the sum is 0x167, its low seven bits are 0x67, and the sequence bit makes that 0xE7. The low
// type byte 0x28 is not sent.
unsigned BuildDataPacket(BYTE* buffer, BYTE header, DWORD type, const BYTE* data, unsigned n,
                         BYTE sequenceBit) {
    std::memset(buffer, 0, MAX_PACKET_SIZE);
    buffer[0] = header;
    // Counts the type byte too. The largest n, 254, gives 255; one more would wrap to 0.
    buffer[1] = static_cast<BYTE>(n + 1);
    buffer[2] = static_cast<BYTE>((type >> 8) & 0xFF);
    std::memcpy(buffer + 3, data, n);
    const BYTE sum = PacketChecksum(buffer, n + 3);
    buffer[n + 3] = static_cast<BYTE>((sum & 0x7F) | (sequenceBit & SEQUENCE_BIT));
    return n + 4;
}

const WCHAR* LinkErrorName(BYTE code) {
    switch (code) {
        case IncompleteReceive_E: return L"IncompleteReceive_E";
        case V_PARITY_ERROR: return L"V_PARITY_ERROR";
        case H_PARITY_ERROR: return L"H_PARITY_ERROR";
        case OVERRUN_ERROR: return L"OVERRUN_ERROR";
        case FRAMING_ERROR: return L"FRAMING_ERROR";
        case DATA_LEN_ERROR: return L"DATA_LEN_ERROR";
        case PACKET_NO_ERROR: return L"PACKET_NO_ERROR";
        case SEQUENCE_NO_ERROR: return L"SEQUENCE_NO_ERROR";
        case COMM_FAIL: return L"COMM_FAIL";
        default: return L"";
    }
}

ReceivedKind ClassifyReceivedByte(BYTE first) {
    // Bit 7 is masked off because an ACK may carry the sequence bit: 0x06 and 0x86 both match. SYN
    // is compared whole, so 0x96 falls through to short form.
    if ((first & 0x7F) == ACK) return ReceivedKind::Ack;
    if (first == SYN) return ReceivedKind::Syn;
    if ((first & 0xF0) == 0xE0 || first == STX) return ReceivedKind::LongForm;
    return ReceivedKind::ShortForm;
}

// Reads packet[0], so length must be at least 1. A short-form 0xF3 claims 3 payload bytes, 5 in
// all.
DataPacketFrame ReceivedDataFrame(const BYTE* packet, DWORD length) {
    if (ClassifyReceivedByte(packet[0]) == ReceivedKind::LongForm) {
        return DataPacketFrame{length > 1 ? packet[1] : BYTE(0), 255, 3, 2};
    }
    return DataPacketFrame{static_cast<BYTE>(packet[0] & 0x0F), 15, 2, 1};
}

BYTE CheckDataPacketLength(const DataPacketFrame& frame, DWORD length) {
    // A long-form packet of 2 bytes gives 2 - 3, which wraps to 0xFFFFFFFF and can never equal a
    // one-byte msgLen. A packet of 6 bytes with msgLen 3 passes.
    if (frame.msgLen == 0 || frame.msgLen > frame.maxMsgLen ||
        static_cast<DWORD>(frame.msgLen) != length - frame.STX_Len) {
        return DATA_LEN_ERROR;
    }
    return PACKET_OK;
}

TranslatorKind ClassifyTranslatorByte(BYTE first) {
    // The order matters: 0x16, 0xE6 and 0xF6 also end in 6 and would be taken for ACKs if the
    // low-bits test came first.
    if (first == SYN) return TranslatorKind::Syn;
    if ((first & 0xF0) == 0xE0) return first == STX_M ? TranslatorKind::StxMore : TranslatorKind::NotStart;
    if (first == STX) return TranslatorKind::StxLong;
    if (first > STX) return TranslatorKind::StxShort;
    if ((first & 0x0F) == 0x06) return TranslatorKind::Ack;
    return TranslatorKind::NotStart;
}
