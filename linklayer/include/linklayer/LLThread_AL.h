#pragma once
// The link layer's send thread object. The host gets it from CreateLinkLayerThread, writes its
// own queue's address into m_pControllerQueue, posts WM_LL_MESSAGE items into m_Queue, and
// stops it with Finalize (after which the object no longer exists).

#include <atomic>
#include <string>

#include "linklayer/LinkLayerExport.h"
#include "linklayer/QueueThread.h"

class CTraceChannel;
class Driver_AL;
class DriverPair;
class Receive;
class IEnableVHHandler;
class LinkCounters;
class PacketCapture;
struct LinkOptions;

class LINKLAYER_API LLThread_AL : public CQueueThread {
public:
    LLThread_AL();
    // A link with these options (null: as LLThread_AL()), which CreateLinkLayerThreadEx has
    // checked; fields left to the settings are read here.
    explicit LLThread_AL(const LinkOptions* options);
    ~LLThread_AL() override;

    BOOL InitInstance() override;
    int Run() override;
    int ExitInstance() override;
    // Stops the send thread and returns TRUE once it has ended; FALSE (and nothing stopped)
    // when called on the send thread itself, which would wait for itself.
    BOOL Finalize(CMessageSL* record) override;

    BOOL SendToController(CMessageSL* record);

    void MessageHandler(CMessageSL* record, LONG param);
    void LLInit(const BYTE* initRecord);
    void InitDriver();
    void PowerChange(DWORD action);
    void SendRxPattern(DWORD pattern);
    void SendRxEnd();
    void SendDeskew(DWORD param);

    void SendToDriver(const BYTE* data, DWORD length, DWORD type);
    void SendDataPacket(const BYTE* piece, DWORD n, DWORD remaining, DWORD type);
    void SendPacket(const BYTE* packet, DWORD length);
    DWORD WaitAcknowledge(DWORD milliseconds);
    // After the ACK of a packet sent more than once: absorbs the ACKs of its other copies (at
    // most copies), each awaited for an ACK wait, until one does not come.
    void AbsorbCopyAcks(int awaited, unsigned copies);
    [[noreturn]] void ResendError(bool nak);

    Driver_AL* m_Driver;
    // The lock and count that this link's two driver instances (the send thread's m_Driver and
    // the receive thread's) share, and no other link. Owned; lives as long as the object.
    DriverPair* m_pDriverPair;
    std::wstring m_DevicePath;
    CWinThread* m_pReceiveThread;
    HANDLE m_hReceiveThread;
    // Written by the receive thread when it starts, read by the send thread.
    std::atomic<Receive*> m_pReceive;
    CTraceChannel* m_pTrace;
    IEnableVHHandler* m_EnableVH_Hndlr;
    HANDLE m_hInitDone;
    // Shared with the receive thread without a lock: each is read and written as one store.
    std::atomic<BYTE> m_cSequenceNo;
    HANDLE m_hAckEvent;
    HANDLE m_hNakEvent;
    std::atomic<LONG> m_bReceiveRun;
    std::atomic<LONG> m_bMultiPacketSend;
    HANDLE m_hSendAllowed;
    BYTE m_In_LL_PowerOn;
    // Manual-reset, set by ExitInstance: cuts short the receive thread's back-off after a
    // device error, so that a stop never waits for it.
    HANDLE m_hReceiveStop;
    // What the link has seen, for GetLinkStatistics. Owned.
    LinkCounters* m_pCounters;
    // The sequence bit of the packet waiting for its ACK, or one of the two values below: written by the
    // send thread around each try, read by the receive thread to count ACKs that come with no
    // packet in flight or with the other bit.
    std::atomic<int> m_ackAwaited;
    // A message being received that gets no packet for this long is abandoned (setting
    // "ReceiveAbandonMs", read once at construction).
    DWORD m_dwReceiveAbandonMs;
    // When the send thread's last packet had left the line (GetTickCount, 0: none yet). While a
    // packet of ours is on the line the printer cannot have the ACK it may be waiting for, so its
    // silence then gives the receive side no reason to give a half message up.
    std::atomic<DWORD> m_dwLastSendTick{0};
    // A packet of ours is being sent (the driver's call has not returned).
    std::atomic<LONG> m_bSendOnLine{0};
    // Tries left for the packet being sent, this link's own: used by the send thread only.
    LONG m_nTimeoutsLeft;
    LONG m_nNaksLeft;

    // The link's name (empty: unnamed), its threads' priority (THREAD_PRIORITY_*), and its
    // capture (owned; null: none, and closed when the link stops).
    std::wstring m_LinkName;
    int m_nPriority;
    PacketCapture* m_pCapture;
    // The name is this link's in the table of running links' names, until the object goes.
    bool m_bNameClaimed;

    // Posts a record the link layer makes for the controller: type, data word 0, m_dataLength
    // and m_spare1. Counted; an out-of-memory is traced and swallowed, so a failure path never
    // ends a thread.
    void NotifyController(DWORD type, DWORD word0 = 0, DWORD length = 0, DWORD spare1 = 0);

private:
    // Frees what is left in m_Queue, giving the records of WM_LL_MESSAGE items back.
    void DrainQueue();
    // Reports the controller's record that could not be sent with a type-240 record that
    // carries its m_spare1; after a try on the line (resync), the far end is brought back to
    // our sequence for the next message.
    void ReportSendFailure(const CMessageSL* record, bool nack, bool resync = true);
};

// m_ackAwaited: no packet waits for an ACK; a packet waits whose bit is not compared (a SYN).
const int ACK_NOT_AWAITED = -1;
const int ACK_AWAITED_ANY_BIT = 0x100;

// The library's entry point: the running send thread object, waiting for items; null (with a
// trace line) when its thread cannot be created. The same as CreateLinkLayerThreadEx(nullptr)
// (linklayer/LinkOptions.h): an unnamed link, everything as the settings say.
extern "C" LINKLAYER_API LLThread_AL* CreateLinkLayerThread();
