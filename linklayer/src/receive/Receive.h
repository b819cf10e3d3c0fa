#pragma once
// The receive side: reads packets, wakes the sender on every ACK, checks and reassembles the
// printer's messages and delivers them to the controller. Receiving never depends on what the
// send side is doing.

#include <atomic>

#include "linklayer/PacketFormat.h"
#include "win32/Win32.h"

class CMessageSL;
class CPriorityQueue;
class CTraceChannel;
class Driver_AL;
class IEnableVHHandler;
class LLThread_AL;

// No data packet accepted since construction, the last SYN or the last reset; matches neither
// sequence bit.
const BYTE SEQUENCE_NONE = 1;

// After the second device error in a row the loop waits this long (cut short by a stop) before
// it calls the device again, so a device that fails every call cannot make it spin.
const DWORD RECEIVE_ERROR_BACKOFF_MS = 100;

// The stop ends the receive thread's call in the device, and repeats that at this interval
// until the thread has ended (a cancel that came before the call began ended nothing).
const DWORD RECEIVE_CANCEL_RETRY_MS = 10;

// While only bytes that make no packet come (the device's empty answers: a printer resending a
// packet the line damages), a half message is kept, but for at most this many abandon times
// after its last packet: a line of nothing but damage does not hold it for ever.
const DWORD RECEIVE_DAMAGE_HOLD_ABANDONS = 8;

class Receive {
public:
    // Built on the receive thread: ResetReceiveState tells that thread from others by it.
    Receive(LLThread_AL* owner, Driver_AL* driver);
    ~Receive();
    Receive(const Receive&) = delete;
    Receive& operator=(const Receive&) = delete;

    // Reads one packet and dispatches it; passes DeviceIoException and TimeOutException on.
    void ReceiveOnePacket(BYTE* buffer, DWORD& length);
    void AnalyzeReceivedPacket(const BYTE* buffer, DWORD length);
    // Forgets the sequence and drops a message half received (with a notification), and asks
    // the device to reset its acknowledgement handling. From another thread than the receive
    // thread (the send thread's power-on message), the receive side's part is done by the
    // receive thread before the next packet it handles.
    void ResetReceiveState();

    void AnalyzeSTXPacket(const BYTE* buffer, DWORD length);
    BYTE CheckSTXPacketValidity(const BYTE* buffer, DWORD length, BYTE msgLen, BYTE maxMsgLen, BYTE STX_Len);
    void HandleValidSTX(const BYTE* buffer, DWORD length, BYTE msgLen, BYTE dataOffset);

    void SendToController(CMessageSL* record, BOOL raisePriority);
    void ReplyHintMessage();

    // The loop's calls between packets. A device error cuts the message being received: it is
    // dropped whole and what is left of it on the line is discarded. CheckAbandon, at each
    // receive call that timed out: a message is given up once the line has been quiet for the
    // abandon time, counted from the latest of its last packet, the first time-out since
    // anything came (a call does not time out while a packet is on its way, so bytes dropped as
    // damage came before it) and the end of the send thread's last packet, never while one is
    // being sent (the printer cannot have its ACK while ours is on the line, and waits for it).
    // So a printer that resends a damaged packet, or waits for an ACK behind our packet, is not
    // taken for one that stopped, and the rest of its message for a message of its own.
    void OnDeviceError();
    void CheckAbandon();
    // An empty answer: the device dropped bytes that made no packet. The line is not quiet, so
    // the abandon time counts anew from the next time-out, within RECEIVE_DAMAGE_HOLD_ABANDONS.
    void OnUnreadableBytes();
    // How long the next receive call may wait in the device. While a message is half received
    // (or its rest is being discarded) the device's own time-out serves, so that CheckAbandon
    // runs as the line stays quiet; otherwise no time-out is needed: an idle link sleeps in the
    // device until a packet comes or the stop ends the call (CancelSynchronousIo), rather than
    // waking at each time-out to see its run flag.
    DWORD ReceiveWait() const;
    // The catch-all's reset on the receive thread: like ResetReceiveState's own part, without
    // a notification (the catch-all posts its own).
    void ResetAfterFault();

    LLThread_AL* m_pLLThread;
    Driver_AL* m_pDriver;
    CMessageSL* m_pCurMsg;
    CTraceChannel* m_pTrace;
    // Written by the receive thread only; atomic so the send thread's reads and the tests' are
    // well defined.
    std::atomic<BYTE> m_curSeq;
    std::atomic<LONG> m_bInMultiPacket;
    std::atomic<LONG> m_bNewMsgNeeded;
    CPriorityQueue* m_pControllerQueue;
    IEnableVHHandler* m_EnableVH_Hndlr;

private:
    // Appends a packet's data to the message in m_pCurMsg; false when it would pass the record's
    // MESSAGE_DATA_SIZE bytes (nothing appended then).
    bool Append(const BYTE* payload, DWORD count);
    // Drops the message being assembled and tells the controller why (a type-240 record with
    // the reason word). The send gate is left to the caller.
    void AbandonMessage(DWORD reason);
    // Gives up the message half received (reported) or the rest being discarded, and opens the
    // send gate.
    void GiveUpHalfMessage();
    // The receive side's part of a reset; notify: a message half received is reported.
    void ApplyReset(bool notify);

    // The last data packet taken (length 0: none since the numbering started). A repeat is
    // that packet again: one with its bit and other bytes is a packet of a printer whose
    // numbering started over unseen (its SYN lost on the line, or its packet given up).
    BYTE m_lastTaken[MAX_PACKET_SIZE];
    DWORD m_lastTakenLength = 0;
    // The packet in hand is taken as new whatever its bit.
    bool IsRepeat(const BYTE* buffer, DWORD length) const;

    const DWORD m_receiveThreadId;
    // Set by ResetReceiveState on another thread; the receive thread applies it.
    std::atomic<LONG> m_bResetRequested;
    // The rest of a dropped message is still coming: its packets are thrown away up to and
    // including its last one.
    bool m_bDiscarding;
    // When the message being assembled or discarded last had a packet (GetTickCount).
    DWORD m_dwLastPacketTick;
    // The receive calls since the last packet have timed out, the first of them at
    // m_dwQuietSinceTick.
    bool m_bQuiet;
    DWORD m_dwQuietSinceTick;
    // The printer has sent an ACK with the sequence bit set: it acknowledges with the bit.
    bool m_bAckBitsSeen;
};

// The receive thread's controlling function; owner is the LLThread_AL that starts it.
UINT ReceivingThreadProc(LPVOID owner);
