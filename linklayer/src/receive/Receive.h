#pragma once
// The receive side: reads packets, wakes the sender on every ACK, checks and reassembles the
// printer's messages and delivers them to the controller.

#include <atomic>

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

// After a device error the loop waits this long (cut short by a stop) before it calls the
// device again, so a device that fails every call cannot make it spin.
const DWORD RECEIVE_ERROR_BACKOFF_MS = 100;

class Receive {
public:
    Receive(LLThread_AL* owner, Driver_AL* driver);
    ~Receive();
    Receive(const Receive&) = delete;
    Receive& operator=(const Receive&) = delete;

    // Reads one packet and dispatches it; passes DeviceIoException and TimeOutException on.
    void ReceiveOnePacket(BYTE* buffer, DWORD& length);
    void AnalyzeReceivedPacket(const BYTE* buffer, DWORD length);
    // Forgets the sequence and reassembly state. Also called from the send thread.
    void ResetReceiveState();

    void AnalyzeSTXPacket(const BYTE* buffer, DWORD length);
    BYTE CheckSTXPacketValidity(const BYTE* buffer, DWORD length, BYTE msgLen, BYTE maxMsgLen, BYTE STX_Len);
    void HandleValidSTX(const BYTE* buffer, DWORD length, BYTE msgLen, BYTE dataOffset);

    void SendToController(CMessageSL* record, BOOL raisePriority);
    void ReplyHintMessage();

    LLThread_AL* m_pLLThread;
    Driver_AL* m_pDriver;
    CMessageSL* m_pCurMsg;
    CTraceChannel* m_pTrace;
    // Written by this thread and by the send thread's reset: single stores.
    std::atomic<BYTE> m_curSeq;
    std::atomic<LONG> m_bInMultiPacket;
    std::atomic<LONG> m_bNewMsgNeeded;
    CPriorityQueue* m_pControllerQueue;
    IEnableVHHandler* m_EnableVH_Hndlr;

private:
    // Appends a packet's data to the message in m_pCurMsg; false (and the message dropped and
    // reported) when it would pass the record's MESSAGE_DATA_SIZE bytes.
    bool Append(const BYTE* payload, DWORD count);
};

// The receive thread's controlling function; owner is the LLThread_AL that starts it.
UINT ReceivingThreadProc(LPVOID owner);
