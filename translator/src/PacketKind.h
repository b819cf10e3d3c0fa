#pragma once
// What each kind of first byte means to the translator's stream: whether it starts a packet,
// how many bytes tell the packet's length, where its payload lies and how long it is. The
// reading of the first byte itself is the packet format's ClassifyTranslatorByte; the stream
// looks it up in a table built from that function once, since it asks for every byte.

#include "linklayer/PacketFormat.h"

struct TranslatorKindTraits {
    bool packetStart;
    bool dataPacket;
    BYTE lengthBytes;    // bytes needed before the packet's size is known
    BYTE frameOverhead;  // bytes besides the payload
    BYTE payloadOffset;  // where the payload starts
};

inline const TranslatorKindTraits& KindTraits(TranslatorKind kind) {
    // Indexed by TranslatorKind: NotStart, Ack, Syn, StxMore, StxLong, StxShort.
    static const TranslatorKindTraits traits[] = {
        {false, false, 0, 0, 0},
        {true, false, 1, 1, 0},
        {true, false, 1, 3, 0},
        {true, true, 2, 3, 2},
        {true, true, 2, 3, 2},
        {true, true, 1, 2, 1},
    };
    return traits[static_cast<int>(kind)];
}

// Everything the stream asks of a first byte, in one place per byte value.
struct FirstByteTraits {
    TranslatorKind kind;  // ClassifyTranslatorByte of the byte
    bool packetStart;
    BYTE lengthBytes;
    BYTE frameOverhead;
    bool lengthInByte1;  // long form: the payload length is the packet's second byte
    BYTE payloadLength;  // otherwise: the payload length the first byte gives
};

// The table of every byte value, built from ClassifyTranslatorByte once, when the library
// is loaded: looking a byte up then costs no check that the table has been built.
extern FirstByteTraits g_firstBytes[256];

inline const FirstByteTraits& FirstByte(BYTE first) { return g_firstBytes[first]; }

inline bool IsPacketStart(TranslatorKind kind) { return KindTraits(kind).packetStart; }
inline bool IsDataPacket(TranslatorKind kind) { return KindTraits(kind).dataPacket; }
inline int LengthBytes(TranslatorKind kind) { return KindTraits(kind).lengthBytes; }
inline int FrameOverhead(TranslatorKind kind) { return KindTraits(kind).frameOverhead; }

// The payload length of a packet of this kind; its LengthBytes must be there to read.
inline BYTE PayloadLength(TranslatorKind kind, const BYTE* packet) {
    switch (kind) {
        case TranslatorKind::StxMore:
        case TranslatorKind::StxLong: return packet[1];
        case TranslatorKind::StxShort: return static_cast<BYTE>(packet[0] & 0x0F);
        default: return 0;
    }
}
