// A controller message to the printer: cut into packets, each handed to the driver and
// waited for, sent again after a time-out or a collision, given up after three tries.

#include "driver/Driver_AL.h"
#include "driver/PacketCapture.h"
#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkExceptions.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/PacketFormat.h"
#include "thread/LinkCounters.h"
#include "thread/SendBudgets.h"
#include "trace/TraceChannel.h"

namespace {
// 0x00 -> 0x80, 0x80 -> 0x00, anything with bit 7 set -> 0x00.
BYTE Toggled(BYTE sequenceNo) { return static_cast<BYTE>(~sequenceNo & SEQUENCE_BIT); }

// Clears the sender's multi-packet flag however the message ends, sent or failed: left set,
// it would mark every later moment as the middle of a send.
class MultiPacketSendScope {
public:
    explicit MultiPacketSendScope(std::atomic<LONG>& flag) : m_flag(flag) {}
    ~MultiPacketSendScope() { m_flag = 0; }
    MultiPacketSendScope(const MultiPacketSendScope&) = delete;
    MultiPacketSendScope& operator=(const MultiPacketSendScope&) = delete;

private:
    std::atomic<LONG>& m_flag;
};
}  // namespace

void LLThread_AL::SendToDriver(const BYTE* data, DWORD length, DWORD type) {
    if (m_Driver == nullptr) {
        m_pTrace->Trace(L"LLThread_AL::SendToDriver: m_Driver == 0");
        // Reported like any failure to send: the message does not vanish.
        throw DriverNotOpenException(L"SendToDriver - DriverNotOpenException");
    }
    const DWORD pieces = (length + MAX_PACKET_DATA - 1) / MAX_PACKET_DATA;
    // The receive side holds the gate while a message of several packets comes in, and opens it
    // at its last packet or when it abandons the message; the bound keeps a stop from waiting
    // on a receive thread that can no longer open it.
    if (WaitForSingleObject(m_hSendAllowed, 2 * m_dwReceiveAbandonMs) == WAIT_TIMEOUT) {
        m_pTrace->Trace(L"LLThread_AL::SendToDriver: send not allowed after %d ms, sending anyway",
                        2 * m_dwReceiveAbandonMs);
    }
    MultiPacketSendScope multiPacketSend(m_bMultiPacketSend);

    const BYTE* piece = data;
    if (pieces == 1) {
        m_pTrace->Trace(L"LLThread_AL::SendToDriver: Sending OnePacket Message");
    } else {
        m_pTrace->Trace(L"LLThread_AL::SendToDriver: Sending MultiPacket Message:");
        for (DWORD remaining = pieces; remaining > 1; --remaining) {
            m_bMultiPacketSend = 1;
            SendDataPacket(piece, MAX_PACKET_DATA, remaining, type);
            m_cSequenceNo = Toggled(m_cSequenceNo);
            piece += MAX_PACKET_DATA;
        }
        m_bMultiPacketSend = 0;
    }
    const DWORD lastSize = length - (pieces - 1) * MAX_PACKET_DATA;
    if (pieces == 1 && data[0] == SYN) {
        // A restart of the sequence numbering goes out as the controller wrote it.
        m_cSequenceNo = 0;
        SendPacket(data, length);
    } else {
        SendDataPacket(piece, lastSize, 1, type);
        m_cSequenceNo = Toggled(m_cSequenceNo);
    }
    m_bMultiPacketSend = 0;
    m_pTrace->Trace(L"LLThread_AL::SendToDriver: msg[0] 0x%x m_cSequenceNo %d m_In_LL_PowerOn %d",
                    static_cast<int>(static_cast<signed char>(data[0])), m_cSequenceNo.load(), m_In_LL_PowerOn);
}

void LLThread_AL::SendDataPacket(const BYTE* piece, DWORD n, DWORD remaining, DWORD type) {
    BYTE buffer[MAX_PACKET_SIZE];
    const unsigned length =
        BuildDataPacket(buffer, remaining > 1 ? STX_M : STX, type, piece, n, m_cSequenceNo & SEQUENCE_BIT);
    SendPacket(buffer, length);
}

void LLThread_AL::SendPacket(const BYTE* packet, DWORD length) {
    // Every packet starts with the full budget, whatever the one before it left.
    m_nTimeoutsLeft = MAX_TIMEOUT_TRIES;
    m_nNaksLeft = MAX_NAK_TRIES;
    // A SYN carries no sequence bit of ours: its ACK is not compared.
    const int awaited = packet[0] == SYN ? ACK_AWAITED_ANY_BIT : (packet[length - 1] & SEQUENCE_BIT);
    for (unsigned tries = 1;; ++tries) {
        if (tries > 1) m_pCounters->Add(LinkCounter::Resends);
        // An ACK that came before this try was handed to the driver (late, doubled, or one for a
        // packet already given up) must not count for it; the device may queue this try's own
        // ACK inside the call, so the event is cleared, and the wait announced to the receive
        // side, before the call, not after.
        ResetEvent(m_hAckEvent);
        m_ackAwaited = awaited;
        DWORD result = COLLISION_a;
        bool taken = false;
        try {
            m_pCounters->Add(LinkCounter::PacketsSent);
            m_bSendOnLine = 1;
            if (m_pCapture != nullptr) m_pCapture->Sending();
            taken = m_Driver->SendPacket(packet, length);
            // The call returns once the packet has left the line.
            m_dwLastSendTick = GetTickCount();
            m_bSendOnLine = 0;
            if (m_pCapture != nullptr) m_pCapture->Sent(packet, length, taken ? nullptr : "collision");
        } catch (const DeviceIoException&) {
            m_bSendOnLine = 0;
            m_ackAwaited = ACK_NOT_AWAITED;
            m_pCounters->Add(LinkCounter::DeviceErrors);
            if (m_pCapture != nullptr) m_pCapture->Sent(packet, length, "device error");
            throw;
        } catch (...) {
            m_bSendOnLine = 0;
            m_ackAwaited = ACK_NOT_AWAITED;
            if (m_pCapture != nullptr) m_pCapture->Sent(packet, length, "not sent");
            throw;
        }
        if (taken) {
            m_pTrace->Trace(L"ST: [SendPacket] - Success, waiting For Acknowledge");
            result = WaitAcknowledge(ACK_WAIT_MS);
        } else {
            m_pCounters->Add(LinkCounter::Collisions);
        }
        m_ackAwaited = ACK_NOT_AWAITED;
        switch (result) {
            case ACK_a:
                m_nTimeoutsLeft = MAX_TIMEOUT_TRIES;
                m_nNaksLeft = MAX_NAK_TRIES;
                m_pTrace->Trace(L"ST: [SendPacket] - Received ACK - Success");
                if (tries > 1) AbsorbCopyAcks(awaited, tries - 1);
                if (m_In_LL_PowerOn) {
                    m_In_LL_PowerOn = 0;
                    m_cSequenceNo = 0xFF;  // the toggle that follows makes it 0x00
                    NotifyController(LL_MSG_POWER_ON_DONE);
                }
                return;
            case NAK_a:
                if (m_nNaksLeft == 1) {
                    m_pTrace->Trace(L"ST: [SendPacket] - Waiting For ACK - 2 NAK");
                    ResendError(true);
                }
                --m_nNaksLeft;
                m_pTrace->Trace(L"ST: [SendPacket] - Received NAK, Resending");
                break;
            case TIMEOUT_a:
                m_pCounters->Add(LinkCounter::AckTimeouts);
                if (m_nTimeoutsLeft == 1) {
                    m_pTrace->Trace(L"ST: [SendPacket] - Waiting For ACK - 3 TimeOut");
                    ResendError(false);
                }
                --m_nTimeoutsLeft;
                m_pTrace->Trace(L"ST: [SendPacket] - TIMEOUT, Resending");
                break;
            case COLLISION_a:
                // The packet did not go out: it is sent again with the same sequence bit, and
                // the collision counts against the time-out budget, so a line that always
                // collides ends in a communication failure instead of a lost piece.
                m_pTrace->Trace(L"LLThread_AL::SendPacket: Error! Driver should not report COLLISION_a error!");
                if (m_nTimeoutsLeft == 1) {
                    m_pTrace->Trace(L"ST: [SendPacket] - Waiting For ACK - 3 TimeOut");
                    ResendError(false);
                }
                --m_nTimeoutsLeft;
                m_pTrace->Trace(L"ST: [SendPacket] - COLLISION, Resending");
                break;
            default:
                m_pTrace->Trace(L"ST: [SendPacket] - WaitAcknowledge Failed");
                throw WaitFailedException(L"[LLThread_AL::SendPacket] - WaitAcknowledge Failed");
        }
    }
}

void LLThread_AL::AbsorbCopyAcks(int awaited, unsigned copies) {
    // A packet sent more than once is acknowledged once for each copy that reached the printer
    // (the first try's ACK held back, then the resends'). The others come right behind the
    // first, and a printer that answers every packet with 06 gives them nothing that tells them
    // from the next packet's: taken for that one, one would acknowledge a packet the printer
    // never got. So after a resent packet's ACK, the ACKs of its other copies are waited for,
    // each an ACK wait long, and absorbed, until one does not come; when only one copy arrived,
    // the cost is one wait.
    for (unsigned absorbed = 0; absorbed < copies; ++absorbed) {
        ResetEvent(m_hAckEvent);
        m_ackAwaited = awaited;
        const DWORD result = WaitAcknowledge(ACK_WAIT_MS);
        m_ackAwaited = ACK_NOT_AWAITED;
        if (result != ACK_a) return;
        m_pTrace->Trace(L"ST: [SendPacket] - the ACK of another copy of the resent packet, absorbed");
    }
}

DWORD LLThread_AL::WaitAcknowledge(DWORD milliseconds) {
    // Wait-any takes the lowest signalled index: an ACK wins when both are set.
    const HANDLE events[2] = {m_hAckEvent, m_hNakEvent};
    const DWORD result = WaitForMultipleObjects(2, events, FALSE, milliseconds);
    if (result == WAIT_OBJECT_0) return ACK_a;
    if (result == WAIT_OBJECT_0 + 1) {
        m_pTrace->Trace(L"LLThread_AL::WaitAcknowledge: NAK_a");
        return NAK_a;
    }
    if (result == WAIT_TIMEOUT) return TIMEOUT_a;
    return WAIT_FAILED_a;
}

void LLThread_AL::ResendError(bool nak) {
    if (m_nNaksLeft == 1) {
        m_cSequenceNo = 0;
        m_bMultiPacketSend = 0;
        m_pTrace->Trace(L"ST: [ResendError] - Reset m_cSequenceNo");
    }
    m_nTimeoutsLeft = MAX_TIMEOUT_TRIES;
    m_nNaksLeft = MAX_NAK_TRIES;
    if (nak) throw Nack_Exception(L"Nack_Exception: ResendError");
    throw CommFailException(L"CommFailException: ResendError");
}
