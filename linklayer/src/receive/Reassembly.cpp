// Data packets: length and repeat checks, and reassembly of messages in m_pCurMsg.

#include <cstring>

#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/PacketFormat.h"
#include "receive/Receive.h"
#include "thread/LinkCounters.h"
#include "trace/TraceChannel.h"

void Receive::AnalyzeSTXPacket(const BYTE* buffer, DWORD length) {
    const DataPacketFrame frame = ReceivedDataFrame(buffer, length);
    const BYTE r = CheckSTXPacketValidity(buffer, length, frame.msgLen, frame.maxMsgLen, frame.STX_Len);
    if (r != PACKET_OK) {
        m_pLLThread->m_pCounters->Add(r == SEQUENCE_NO_ERROR ? LinkCounter::RepeatsDropped
                                                             : LinkCounter::LengthErrors);
        // A dropped packet ends no message: while one of several packets comes in, the gate
        // stays shut.
        if (!m_bInMultiPacket) SetEvent(m_pLLThread->m_hSendAllowed);
        m_pTrace->Trace(L"Receive::AnalyzeSTXPacket: STX, Error! %s (0x%x)", LinkErrorName(r), r);
        return;
    }
    // The sum is not a reason to drop: counted, so a bad line shows.
    if ((PacketChecksum(buffer, length - 1) & 0x7F) != (buffer[length - 1] & 0x7F)) {
        m_pLLThread->m_pCounters->Add(LinkCounter::ChecksumMismatches);
    }
    m_pTrace->Trace(L"RT: [AnalyzeSTXPacket] - STX Packet - OK");
    if (m_pLLThread->m_bMultiPacketSend) {
        // Information only: the driver has acknowledged the packet, so it is handled whatever
        // the send side is doing.
        m_pTrace->Trace(L"RT: [AnalyzeSTXPacket] - STX  in Send MPack State");
    }
    m_curSeq = buffer[length - 1] & SEQUENCE_BIT;
    if (m_bDiscarding) {
        // Part of a message already dropped and reported: thrown away up to its last packet.
        m_dwLastPacketTick = GetTickCount();
        if (buffer[0] != STX_M) {
            m_bDiscarding = false;
            SetEvent(m_pLLThread->m_hSendAllowed);
        }
        m_pTrace->Trace(L"Receive::AnalyzeSTXPacket: packet of a dropped message discarded");
        return;
    }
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
        // Computed for the trace only: no decision depends on it.
        BYTE x = 0;
        for (DWORD i = 0; i + 1 < length; ++i) x ^= buffer[i];
        m_pTrace->Trace(L"Receive::CheckSTXPacketValidity: CheckSums: received %d calculated %d",
                        buffer[length - 1] & 0x7F, x);
    }
    const BYTE s = buffer[length - 1] & SEQUENCE_BIT;
    const BYTE last = m_curSeq;
    m_pTrace->Trace(L"Receive::CheckSTXPacketValidity: SeqNo: received %d calculated %d", last, s);
    if (s == last) {
        if (IsRepeat(buffer, length)) return SEQUENCE_NO_ERROR;
        // The bit did not change, yet this is no repeat: the printer numbers from the start
        // again without our having seen its SYN (noise before it on the line), or it gave a
        // packet up and went on. Dropped as a repeat, it would be lost although acknowledged,
        // and the packet after it would join a message it is not part of.
        m_pTrace->Trace(L"Receive::CheckSTXPacketValidity: the packet before's bit, but not that packet: the "
                        L"printer has started over");
        if (m_bInMultiPacket) AbandonMessage(LL_FAIL_RX_ABANDONED);
        m_bDiscarding = false;
    }
    m_curSeq = s;
    std::memcpy(m_lastTaken, buffer, length);
    m_lastTakenLength = length;
    return PACKET_OK;
}

bool Receive::IsRepeat(const BYTE* buffer, DWORD length) const {
    // No packet taken since the numbering started: the bit alone tells.
    if (m_lastTakenLength == 0) return true;
    return length == m_lastTakenLength && std::memcmp(buffer, m_lastTaken, length) == 0;
}

bool Receive::Append(const BYTE* payload, DWORD count) {
    CMessageSL* m = m_pCurMsg;
    if (m->m_dataLength + count > MESSAGE_DATA_SIZE) return false;
    std::memcpy(m->m_data + m->m_dataLength, payload, count);
    m->m_dataLength += count;
    return true;
}

void Receive::AbandonMessage(DWORD reason) {
    CMessageSL* m = m_pCurMsg;
    m_pTrace->Trace(L"Receive::AbandonMessage: message of type 0x%x dropped, reason 0x%x", m->m_type & 0xFFFF,
                    reason);
    // m_pCurMsg is ours while a message is assembled (m_bNewMsgNeeded is then clear).
    m->m_dataLength = 0;
    m->m_type = 0;
    m_bInMultiPacket = 0;
    m_pLLThread->m_pCounters->Add(LinkCounter::MessagesAbandoned);
    m_pLLThread->NotifyController(LL_MSG_COMM_FAIL, reason, 4);
}

void Receive::HandleValidSTX(const BYTE* buffer, DWORD /*length*/, BYTE msgLen, BYTE dataOffset) {
    CMessageSL* m = m_pCurMsg;
    // In bounds for any msgLen >= 1: a one-byte payload reads the checksum byte, as the type always has.
    const DWORD t = DWORD(buffer[dataOffset]) << 8 | buffer[dataOffset + 1];
    DWORD offset = dataOffset;
    DWORD count = msgLen;

    if (buffer[0] == STX_M) {
        if (!m_bInMultiPacket) {
            // A first packet starts from an empty record, whatever a reset left in it.
            m->m_dataLength = 0;
            m->m_type = t;
            offset += 1;
            count -= 1;
        }
        m_bInMultiPacket = 1;
        m_bNewMsgNeeded = 0;
        m_dwLastPacketTick = GetTickCount();
        ResetEvent(m_pLLThread->m_hSendAllowed);
        if (!Append(buffer + offset, count)) {
            // The record holds MESSAGE_DATA_SIZE bytes: the message is dropped whole, never cut,
            // and the rest of it is thrown away as it comes.
            AbandonMessage(LL_FAIL_RX_TOO_LONG);
            m_bDiscarding = true;
            return;
        }
        m_pTrace->Trace(L"Receive::HandleValidSTX: STX_M in MP Message, type 0x%x", m->m_type & 0xFFFF);
        return;
    }

    if (m_bInMultiPacket) {
        m_pTrace->Trace(L"Receive::HandleValidSTX: Last STX in MP Message");
    } else {
        m->m_dataLength = 0;
        m->m_type = t;
        m_pTrace->Trace(L"RT: [ReceivePacket] - Single STX, type0 0x%x type 0x%x", buffer[dataOffset], t & 0xFFFF);
        offset += 1;
        count -= 1;
    }
    if (!Append(buffer + offset, count)) {
        AbandonMessage(LL_FAIL_RX_TOO_LONG);
        SetEvent(m_pLLThread->m_hSendAllowed);
        return;
    }
    m_bInMultiPacket = 0;
    m_pTrace->Trace(L"Receive::HandleValidSTX: Single STX, type 0x%x", m->m_type & 0xFFFF);

    // Tested on the message's own type, the one its first packet gave.
    const bool replyHint = m->m_type == VH_MESSAGE_TYPE;
    if (replyHint) ReplyHintMessage();
    SendToController(m, replyHint);
    SetEvent(m_pLLThread->m_hSendAllowed);
    // The record now belongs to the controller: the loop takes a fresh one first.
    m_bNewMsgNeeded = 1;
}
