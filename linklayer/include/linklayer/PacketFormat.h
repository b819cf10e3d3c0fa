#pragma once
// The bytes of the link: data packets, ACK and SYN, the checksum and sequence bit, the size
// limits, the link error codes, and the two readers' rules for a packet's first byte (the
// link layer's receive side and the data translator read some first bytes differently; each
// rule lives here once).

#include "win32/Win32.h"

const BYTE STX_M = 0xE0;  // data packet, long form, more packets of the message follow
const BYTE STX = 0xF0;    // data packet, long form, last or only packet
const BYTE ACK = 0x06;
const BYTE SYN = 0x16;
const BYTE SEQUENCE_BIT = 0x80;
const unsigned MAX_PACKET_SIZE = 258;
const unsigned MAX_PACKET_DATA = 254;
const BYTE PACKET_OK = 0xFF;

// Link error codes (one byte; single bits plus 0).
const BYTE IncompleteReceive_E = 0x00;
const BYTE V_PARITY_ERROR = 0x01;
const BYTE H_PARITY_ERROR = 0x02;
const BYTE OVERRUN_ERROR = 0x04;
const BYTE FRAMING_ERROR = 0x08;
const BYTE DATA_LEN_ERROR = 0x10;
const BYTE PACKET_NO_ERROR = 0x20;
const BYTE SEQUENCE_NO_ERROR = 0x40;
const BYTE COMM_FAIL = 0x80;

// 8-bit sum, modulo 256, of the first count bytes.
BYTE PacketChecksum(const BYTE* bytes, unsigned count);

// Writes one long-form data packet into buffer (MAX_PACKET_SIZE bytes) and returns its length,
// n + 4: header, length byte n + 1, type byte (bits 15..8 of type), the n data bytes, and the
// checksum byte (low seven bits of the sum, or'ed with sequenceBit). 1 <= n <= MAX_PACKET_DATA.
unsigned BuildDataPacket(BYTE* buffer, BYTE header, DWORD type, const BYTE* data, unsigned n,
                         BYTE sequenceBit);

// The name of a link error code for trace lines; the empty text for any other value.
const WCHAR* LinkErrorName(BYTE code);

// ---- The receive side's reading -------------------------------------------------------------
enum class ReceivedKind { Ack, Syn, LongForm, ShortForm };
// ACK when the byte with bit 7 cleared is 0x06; SYN for 0x16; long form when the high four
// bits are 0xE or the byte is 0xF0; short form otherwise.
ReceivedKind ClassifyReceivedByte(BYTE first);

// The frame of a received data packet as its first byte gives it.
struct DataPacketFrame {
    BYTE msgLen;      // payload length the packet claims
    BYTE maxMsgLen;   // 255 long form, 15 short form
    BYTE STX_Len;     // bytes besides the payload: 3 long form, 2 short form
    BYTE dataOffset;  // where the payload starts: 2 long form, 1 short form
};
// For a packet of `length` bytes whose first byte is a data packet's; a long-form packet of a
// single byte has msgLen 0.
DataPacketFrame ReceivedDataFrame(const BYTE* packet, DWORD length);
// DATA_LEN_ERROR when msgLen is 0, above maxMsgLen, or differs from length - STX_Len
// (computed in 32 bits, so a packet shorter than its frame fails too); else PACKET_OK.
BYTE CheckDataPacketLength(const DataPacketFrame& frame, DWORD length);

// ---- The data translator's reading ----------------------------------------------------------
enum class TranslatorKind { NotStart, Ack, Syn, StxMore, StxLong, StxShort };
// SYN for 0x16; 0xE0 long form with more to follow; 0xE1..0xEF no packet start; 0xF0 long
// form; 0xF1..0xFF short form; any other byte whose low four bits are 6 an ACK; else no start.
TranslatorKind ClassifyTranslatorByte(BYTE first);
