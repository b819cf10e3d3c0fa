// Data packets: length and repeat checks, and reassembly of messages in m_pCurMsg.

#include <cstring>

#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/PacketFormat.h"
#include "receive/Receive.h"
#include "trace/TraceChannel.h"

void Receive::AnalyzeSTXPacket(const BYTE* buffer, DWORD length) {
    const DataPacketFrame frame = ReceivedDataFrame(buffer, length);
    const BYTE r = CheckSTXPacketValidity(buffer, length, frame.msgLen, frame.maxMsgLen, frame.STX_Len);
    if (r != PACKET_OK) {
        SetEvent(m_pLLThread->m_hSendAllowed);
        m_pTrace->Trace(L"Receive::AnalyzeSTXPacket: STX, Error! %s (0x%x)", LinkErrorName(r), r);
        return;
    }
    m_pTrace->Trace(L"RT: [AnalyzeSTXPacket] - STX Packet - OK");
    if (m_pLLThread->m_bMultiPacketSend) {
        // The send thread is in the middle of a message of several packets.
        SetEvent(m_pLLThread->m_hSendAllowed);
        m_pTrace->Trace(L"RT: [AnalyzeSTXPacket] - STX  in Send MPack State");
        return;
    }
    m_curSeq = buffer[length - 1] & SEQUENCE_BIT;
    HandleValidSTX(buffer, length, frame.msgLen, frame.dataOffset);
}

BYTE Receive::CheckSTXPacketValidity(const BYTE* buffer, DWORD length, BYTE msgLen, BYTE maxMsgLen,
                                     BYTE STX_Len) {
    const DataPacketFrame frame{msgLen, maxMsgLen, STX_Len, 0};
    if (CheckDataPacketLength(frame, length) != PACKET_OK) {
        m_pTrace->Trace(L"Receive::CheckSTXPacketValidity: packet_len %d msgLen %d maxMsgLen %d STX_Len %d", length,
                        msgLen, maxMsgLen, STX_Len);
        return DATA_LEN_ERROR;
    }
    if (m_pTrace->IsEnabled()) {
        // Computed for the trace only: no decision depends on the checksum.
        BYTE x = 0;
        for (DWORD i = 0; i + 1 < length; ++i) x ^= buffer[i];
        m_pTrace->Trace(L"Receive::CheckSTXPacketValidity: CheckSums: received %d calculated %d",
                        buffer[length - 1] & 0x7F, x);
    }
    const BYTE s = buffer[length - 1] & SEQUENCE_BIT;
    const BYTE last = m_curSeq;
    m_pTrace->Trace(L"Receive::CheckSTXPacketValidity: SeqNo: received %d calculated %d", last, s);
    if (s == last) return SEQUENCE_NO_ERROR;
    m_curSeq = s;
    return PACKET_OK;
}

bool Receive::Append(const BYTE* payload, DWORD count) {
    CMessageSL* m = m_pCurMsg;
    if (m->m_dataLength + count <= MESSAGE_DATA_SIZE) {
        std::memcpy(m->m_data + m->m_dataLength, payload, count);
        m->m_dataLength += count;
        return true;
    }
    // The record holds MESSAGE_DATA_SIZE bytes: the whole message is dropped, never cut, and
    // reassembly starts over in the same record.
    m_pTrace->Trace(L"Receive::HandleValidSTX: Error! message of type 0x%x needs %d bytes, more than %d: dropped",
                    m->m_type & 0xFFFF, m->m_dataLength + count, MESSAGE_DATA_SIZE);
    m_bInMultiPacket = 0;
    m->m_dataLength = 0;
    SetEvent(m_pLLThread->m_hSendAllowed);
    m_pLLThread->SendToController(CMessageSL::Create(2, 0, LL_MSG_COMM_FAIL));
    return false;
}

void Receive::HandleValidSTX(const BYTE* buffer, DWORD length, BYTE msgLen, BYTE dataOffset) {
    CMessageSL* m = m_pCurMsg;
    // In bounds for any msgLen >= 1: a one-byte payload reads the checksum byte, as the type always has.
    const DWORD t = DWORD(buffer[dataOffset]) << 8 | buffer[dataOffset + 1];
    DWORD offset = dataOffset;
    DWORD count = msgLen;

    if (buffer[0] == STX_M) {
        if (!m_bInMultiPacket) {
            m->m_type = t;
            offset += 1;
            count -= 1;
        }
        m_bInMultiPacket = 1;
        m_bNewMsgNeeded = 0;
        ResetEvent(m_pLLThread->m_hSendAllowed);
        if (!Append(buffer + offset, count)) return;
        m_pTrace->Trace(L"Receive::HandleValidSTX: STX_M in MP Message, type 0x%x", m->m_type & 0xFFFF);
        return;
    }

    if (m_bInMultiPacket) {
        m_pTrace->Trace(L"Receive::HandleValidSTX: Last STX in MP Message");
        m_bInMultiPacket = 0;
    } else {
        m->m_dataLength = 0;
        m->m_type = t;
        m_pTrace->Trace(L"RT: [ReceivePacket] - Single STX, type0 0x%x type 0x%x", buffer[dataOffset], t & 0xFFFF);
        offset += 1;
        count -= 1;
    }
    if (!Append(buffer + offset, count)) return;
    m_pTrace->Trace(L"Receive::HandleValidSTX: Single STX, type 0x%x", m->m_type & 0xFFFF);

    // Tested on the message's own type, the one its first packet gave.
    const bool replyHint = m->m_type == VH_MESSAGE_TYPE;
    if (replyHint) ReplyHintMessage();
    SendToController(m, replyHint);
    SetEvent(m_pLLThread->m_hSendAllowed);
    // The record now belongs to the controller: the loop takes a fresh one first.
    m_bNewMsgNeeded = 1;
}
