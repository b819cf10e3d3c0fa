// The receive thread: its loop, the receive call and the dispatch by first byte.

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/Driver_AL.h"
#include "driver/PacketCapture.h"
#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkExceptions.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/PacketFormat.h"
#include "receive/Receive.h"
#include "thread/LinkCounters.h"
#include "trace/TraceChannel.h"

Receive::Receive(LLThread_AL* owner, Driver_AL* driver)
    : m_pLLThread(owner),
      m_pDriver(driver),
      m_pCurMsg(nullptr),
      m_pTrace(owner->m_pTrace),
      m_curSeq(SEQUENCE_NONE),
      m_bInMultiPacket(0),
      m_bNewMsgNeeded(1),
      m_pControllerQueue(owner->m_pControllerQueue),
      m_EnableVH_Hndlr(owner->m_EnableVH_Hndlr),
      m_receiveThreadId(GetCurrentThreadId()),
      m_bResetRequested(0),
      m_bDiscarding(false),
      m_dwLastPacketTick(0),
      m_bQuiet(false),
      m_dwQuietSinceTick(0),
      m_bAckBitsSeen(false) {
    if (m_pTrace != nullptr && m_pTrace->IsEnabled()) m_pTrace->Trace(L"Receive::Receive created");
}

Receive::~Receive() {
    if (m_pTrace != nullptr && m_pTrace->IsEnabled()) m_pTrace->Trace(L"Receive::~Receive: Closed");
}

namespace {

// Clears the record in hand after a failure: data and length, not its type.
void ClearCurrentRecord(CMessageSL* record) {
    std::memset(record->m_data, 0, CREATE_CLEAR_SIZE);
    record->m_dataLength = 0;
}

// Waits out the back-off, or less when the send thread stops us meanwhile.
void BackOff(LLThread_AL* owner) { WaitForSingleObject(owner->m_hReceiveStop, RECEIVE_ERROR_BACKOFF_MS); }

}  // namespace

UINT ReceivingThreadProc(LPVOID parameter) {
    LLThread_AL* owner = static_cast<LLThread_AL*>(parameter);
    // The send thread's open, duplicated: one open per link, so that another link's open of the
    // same device is refused.
    Driver_AL* driver = DuplicateDriverInstance(*owner->m_Driver, owner->m_pTrace);
    if (driver == nullptr) {
        // Without its own instance the thread has nothing to read: it says so and ends; the
        // send thread's stop still finds a thread that has ended.
        const DWORD error = GetLastError();
        owner->m_pTrace->Trace(L"RT: DuplicateDriverInstance failed, error %d, receive thread ends", error);
        owner->m_pCounters->Add(LinkCounter::DeviceErrors);
        owner->NotifyController(LL_MSG_DEVICE_ERROR, error);
        return 1;
    }
    Receive* receive = new Receive(owner, driver);
    owner->m_pReceive = receive;
    SetThreadPriorityBoost(GetCurrentThread(), TRUE);
    BYTE* buffer = new BYTE[MAX_PACKET_SIZE];
    DWORD length = 0;
    // Device errors since the last call that did not fail.
    unsigned errorsInARow = 0;

    while (owner->m_bReceiveRun != 0) {
        if (receive->m_bNewMsgNeeded) {
            try {
                receive->m_pCurMsg = CMessageSL::Create(2, 0, 0);
            } catch (const std::bad_alloc&) {
                // Without a record nothing can be received: wait and try again.
                owner->m_pTrace->Trace(L"RT: out of memory for a receive record");
                BackOff(owner);
                continue;
            }
            receive->m_bNewMsgNeeded = 0;
        }
        try {
            receive->ReceiveOnePacket(buffer, length);
            errorsInARow = 0;
        } catch (const TimeOutException&) {
            // A time-out, or the stop's end of the call: either way the loop sees its run flag
            // next. An idle link asks the device for no time-out (ReceiveWait), so it wakes
            // only for a packet or the stop; only a half message makes it wake on a quiet line.
            errorsInARow = 0;
            // Only a quiet line can end a message: while packets wait in the device, however
            // late this thread comes to read them, nothing has been given up.
            receive->CheckAbandon();
        } catch (const DeviceIoException& e) {
            owner->m_pCounters->Add(LinkCounter::DeviceErrors);
            receive->OnDeviceError();
            owner->NotifyController(LL_MSG_DEVICE_ERROR, e.m_dwError);
            // A lone error is retried at once: meanwhile nobody reads the ACKs the sender waits
            // for. From the second in a row on, the wait keeps a failing device from a spin.
            if (++errorsInARow >= 2) BackOff(owner);
        } catch (...) {
            errorsInARow = 0;
            // The send side's state is the send thread's: nothing here writes it.
            owner->m_pTrace->Trace(L"RT: UNKNOWN Exception (Or CommFailException)\n");
            receive->ResetAfterFault();
            owner->NotifyController(LL_MSG_COMM_FAIL);
        }
    }

    // The send thread clears m_pReceive's use by stopping us first; nothing calls it after.
    owner->m_pReceive = nullptr;
    if (!receive->m_bNewMsgNeeded) CMessageSL::Destroy(receive->m_pCurMsg);
    ReleaseDriverInstance(driver);
    delete[] buffer;
    delete receive;
    return 1;
}

void Receive::ReceiveOnePacket(BYTE* buffer, DWORD& length) {
    try {
        m_pDriver->ReceivePacket(buffer, length, ReceiveWait());
    } catch (const DeviceIoException& e) {
        m_pTrace->Trace(L"RT: %s, err 0x%x", e.m_strMessage.c_str(), e.m_dwError);
        throw;
    } catch (const DriverException& e) {
        m_pTrace->Trace(L"RT: %s", e.m_strMessage.c_str());
        return;
    } catch (const TimeOutException&) {
        m_pTrace->Trace(L"RT: ReceivePacket TimeOutException Exception\n");
        throw;
    } catch (...) {
        m_pTrace->Trace(L"RT: ReceivePacket UNKNOWN Exception\n");
        return;
    }
    // An empty answer carries no packet to capture.
    PacketCapture* capture = m_pLLThread->m_pCapture;
    if (capture != nullptr && length != 0) capture->Received(buffer, length);
    m_pTrace->Trace(L"before Receive::AnalyzeReceivedPacket");
    AnalyzeReceivedPacket(buffer, length);
    m_pTrace->Trace(L"after Receive::AnalyzeReceivedPacket");
}

void Receive::AnalyzeReceivedPacket(const BYTE* buffer, DWORD length) {
    if (m_bResetRequested.exchange(0) != 0) ApplyReset(true);
    m_bQuiet = false;
    m_pTrace->Trace(L"--> Receive::AnalyzeReceivedPacket");
    if (length == 0) {
        // No first byte to read: the buffer would still hold the previous packet's.
        m_pTrace->Trace(L"Receive::AnalyzeReceivedPacket: empty packet dropped");
        OnUnreadableBytes();
        if (!m_bInMultiPacket) SetEvent(m_pLLThread->m_hSendAllowed);
        return;
    }
    switch (ClassifyReceivedByte(buffer[0])) {
        case ReceivedKind::Ack: {
            // An ACK acknowledges the packet in hand, and only that one: the first ACK takes the
            // packet's wait, and an ACK with no packet waiting (late, doubled) is dropped, so it
            // can never stand in for the next packet's own. A printer may send 0x06 for every
            // packet, so the ACK's bit is not compared until the printer has shown that it
            // sends the bit (an 0x86); from then on an ACK with the other bit is one for the
            // packet before, which came after its own, and is dropped too.
            LinkCounters& counters = *m_pLLThread->m_pCounters;
            const BYTE bit = buffer[0] & SEQUENCE_BIT;
            int awaited = m_pLLThread->m_ackAwaited;
            const bool otherBit = awaited >= 0 && awaited != ACK_AWAITED_ANY_BIT && bit != awaited;
            if (otherBit) counters.Add(LinkCounter::AcksOtherSequence);
            if (awaited == ACK_NOT_AWAITED) {
                counters.Add(LinkCounter::AcksUnexpected);
                m_pTrace->Trace(L"RT: [ReceivePacket] - ACK with no packet waiting for it, dropped");
            } else if (otherBit && m_bAckBitsSeen) {
                m_pTrace->Trace(L"RT: [ReceivePacket] - ACK for the packet before, dropped");
            } else if (m_pLLThread->m_ackAwaited.compare_exchange_strong(awaited, ACK_NOT_AWAITED)) {
                SetEvent(m_pLLThread->m_hAckEvent);
            } else {
                // The sender gave the wait up (its time ran out) while we looked.
                counters.Add(LinkCounter::AcksUnexpected);
            }
            if (bit != 0) m_bAckBitsSeen = true;
            // An ACK says nothing of the printer's message: while one of several packets comes
            // in, the gate stays shut, so the line can go quiet and a half message be given up.
            if (!m_bInMultiPacket) SetEvent(m_pLLThread->m_hSendAllowed);
            m_pTrace->Trace(L"RT: [ReceivePacket] - ACK");
            // Counted once handled: a reader that sees the count sees the ACK's effect.
            counters.Add(LinkCounter::AcksReceived);
            break;
        }
        case ReceivedKind::Syn:
            m_pLLThread->m_pCounters->Add(LinkCounter::SynsReceived);
            m_pTrace->Trace(L"Receive::AnalyzeSTXPacket: SYN");
            // The printer starts over: a message it left half sent will never be finished, and
            // what follows must not be glued to it.
            if (m_bInMultiPacket) AbandonMessage(LL_FAIL_RX_ABANDONED);
            m_bDiscarding = false;
            m_curSeq = SEQUENCE_NONE;
            m_lastTakenLength = 0;
            SetEvent(m_pLLThread->m_hSendAllowed);
            return;
        case ReceivedKind::LongForm:
        case ReceivedKind::ShortForm:
            m_pLLThread->m_pCounters->Add(LinkCounter::DataPacketsReceived);
            AnalyzeSTXPacket(buffer, length);
            break;
    }
    m_pTrace->Trace(L"<-- Receive::AnalyzeReceivedPacket");
}

void Receive::ResetReceiveState() {
    if (GetCurrentThreadId() == m_receiveThreadId) {
        ApplyReset(true);
    } else {
        // Only the receive thread changes the receive side: it applies this before its next
        // packet, so a packet in hand is never half handled under the old state.
        m_bResetRequested = 1;
    }
    if (Driver_AL* driver = m_pLLThread->m_Driver) driver->ResetAck();
}

void Receive::ApplyReset(bool notify) {
    m_curSeq = SEQUENCE_NONE;
    m_lastTakenLength = 0;
    // m_bNewMsgNeeded stays: when it is set, the record in m_pCurMsg has been delivered and
    // belongs to the controller; clearing it would make the loop write into that record.
    // A message half received is dropped, and the printer, which a reset of ours does not stop,
    // goes on sending its rest: that is thrown away as it comes (up to its last packet, a SYN or
    // a quiet line), never taken for a message of its own.
    const bool halfMessage = m_bInMultiPacket != 0;
    if (halfMessage) {
        if (notify) {
            AbandonMessage(LL_FAIL_RX_ABANDONED);
        } else {
            m_pCurMsg->m_dataLength = 0;
            m_bInMultiPacket = 0;
        }
    }
    m_bDiscarding = halfMessage;
    SetEvent(m_pLLThread->m_hSendAllowed);
}

void Receive::ResetAfterFault() {
    ApplyReset(false);
    if (!m_bNewMsgNeeded) ClearCurrentRecord(m_pCurMsg);
    if (Driver_AL* driver = m_pLLThread->m_Driver) driver->ResetAck();
}

void Receive::OnDeviceError() {
    // The time after a failed call (and its back-off) is not time the line was quiet.
    m_dwLastPacketTick = GetTickCount();
    m_bQuiet = false;
    if (m_bInMultiPacket) {
        // The message is cut: dropped whole, and its remaining packets, which the printer goes
        // on sending, are thrown away rather than taken for a new message.
        AbandonMessage(LL_FAIL_RX_DEVICE_ERROR);
        m_bDiscarding = true;
    } else if (!m_bNewMsgNeeded) {
        ClearCurrentRecord(m_pCurMsg);
    }
}

DWORD Receive::ReceiveWait() const {
    return m_bInMultiPacket || m_bDiscarding ? RECEIVE_WAIT_DEVICE : INFINITE;
}

void Receive::CheckAbandon() {
    const DWORD now = GetTickCount();
    if (!m_bQuiet) {
        m_bQuiet = true;
        m_dwQuietSinceTick = now;
    }
    if (!m_bInMultiPacket && !m_bDiscarding) return;
    if (m_pLLThread->m_bSendOnLine.load() != 0) return;
    // Each is a tick at or before now: the quiet has lasted since the latest of them.
    DWORD quiet = std::min(now - m_dwLastPacketTick, now - m_dwQuietSinceTick);
    const DWORD lastSend = m_pLLThread->m_dwLastSendTick.load();
    if (lastSend != 0) quiet = std::min(quiet, now - lastSend);
    if (quiet < m_pLLThread->m_dwReceiveAbandonMs) return;
    if (m_bInMultiPacket) {
        m_pTrace->Trace(L"Receive::CheckAbandon: no packet for %d ms", m_pLLThread->m_dwReceiveAbandonMs);
    }
    GiveUpHalfMessage();
}

void Receive::OnUnreadableBytes() {
    m_bQuiet = false;
    if (!m_bInMultiPacket && !m_bDiscarding) return;
    const DWORD held = GetTickCount() - m_dwLastPacketTick;
    if (held < RECEIVE_DAMAGE_HOLD_ABANDONS * m_pLLThread->m_dwReceiveAbandonMs) return;
    m_pTrace->Trace(L"Receive::OnUnreadableBytes: only damage for %d ms", held);
    GiveUpHalfMessage();
}

void Receive::GiveUpHalfMessage() {
    if (m_bInMultiPacket) AbandonMessage(LL_FAIL_RX_ABANDONED);
    m_bDiscarding = false;
    SetEvent(m_pLLThread->m_hSendAllowed);
}
