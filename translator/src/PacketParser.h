#pragma once
// Assembles the data packets of one message into a record: the type from the first packet,
// the payloads in order, and the end of the message at the first packet other than STX_M.

#include "PacketKind.h"
#include "message/MessageSL.h"

class CPacketParser {
public:
    enum class Assembly {
        Ignored,   // an empty packet outside a message: no type byte, so no message
        Open,      // added; more packets of the message follow
        Complete,  // the message in the record is finished
    };

    CPacketParser() : m_bInMessage(false), m_msgType(0), m_dropped(0) {}

    // The 16-bit type from a message's first packet: its type byte and first data byte. The
    // payload must hold at least the type byte (the byte after it then lies in the packet).
    static DWORD PacketType(TranslatorKind kind, const BYTE* packet);

    // Copies the payload of a whole data packet to destination, leaving out the type byte of
    // a message's first packet, and returns the bytes copied. At most capacity bytes are
    // written; the rest is counted as dropped. An empty payload copies nothing.
    DWORD CopyPayload(BYTE* destination, DWORD capacity, TranslatorKind kind, const BYTE* packet);

    // Adds a whole data packet to the message in record.
    Assembly AddPacket(TranslatorKind kind, const BYTE* packet, CMessageSL& record);
    // A message of one packet that nothing else needs in the record: when packet is the whole
    // of a message (no message open, not STX_M, a type byte), notes its type as AddPacket
    // would, points *data at its data bytes and returns true; the record's data stays as it
    // was (empty). Otherwise changes nothing and returns false.
    bool LoneMessage(TranslatorKind kind, const BYTE* packet, CMessageSL& record, const BYTE** data, DWORD* length);
    // The finished message lost bytes past the record's MESSAGE_DATA_SIZE.
    bool Truncated() const { return m_dropped > 0; }
    // After the finished message has been rendered: the record is empty again.
    void EndMessage(CMessageSL& record);

    bool InMessage() const { return m_bInMessage; }
    DWORD MsgType() const { return m_msgType; }

private:
    bool m_bInMessage;
    DWORD m_msgType;
    DWORD m_dropped;  // bytes of the open message that did not fit in the record
};
