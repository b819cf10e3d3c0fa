#pragma once
// The translator's byte stream: a fixed buffer of received bytes, the read position of the
// current packet, and the search for where the next packet starts and whether it is whole.

#include "PacketKind.h"

const int STREAM_BUFFER_SIZE = 512;
// Zero bytes behind the buffer: a packet's bytes may be read in whole words of up to this
// many bytes (see HexDump's padded form) without reading past the object.
const int STREAM_READ_SLACK = 16;
// Analyse moves an unfinished packet to the buffer's start only when it is this short.
const int COMPACT_LIMIT = 32;

class CPacketStream {
public:
    CPacketStream();

    void Reset();
    int Remaining() const { return m_fill - m_readPos; }
    // Copies nothing and returns false when n bytes do not fit behind m_fill.
    bool Append(const BYTE* data, int n);
    // Before a chunk of n bytes that would not fit behind the bytes held, moves the unconsumed
    // bytes to the start of the buffer. Without this a stream of full-size packets fed in
    // small chunks stops for good: Analyse leaves an unfinished packet of more than
    // COMPACT_LIMIT bytes where it is, and no chunk fits behind it any more.
    void MakeRoomFor(int n);

    // Finds the packet at the read position, dropping bytes that cannot begin one. ready
    // tells whether the packet is whole. Returns false only when an unfinished packet follows
    // consumed bytes and is too long to move to the start.
    bool Analyse(bool& ready);
    // Steps past the whole packet at the read position.
    void Consume() { m_readPos += PacketSize(); }

    TranslatorKind CurrentKind() const { return m_kind; }
    int PacketSize() const { return FrameOverhead(m_kind) + m_payloadLength; }
    const BYTE* Packet() const { return m_buffer + m_readPos; }

    DWORD Current() const { return m_current; }
    BYTE CurrentPayloadLength() const { return m_payloadLength; }
    int Fill() const { return m_fill; }
    int ReadPos() const { return m_readPos; }
    const BYTE* Buffer() const { return m_buffer; }

private:
    void MoveToStart();

    BYTE m_buffer[STREAM_BUFFER_SIZE + STREAM_READ_SLACK];
    int m_fill;
    int m_readPos;
    DWORD m_current;
    BYTE m_payloadLength;
    TranslatorKind m_kind;  // of m_current
    // Bytes of m_buffer written since the last Reset: Reset zeroes only these, which leaves
    // the whole buffer zero as well.
    int m_written;
};
