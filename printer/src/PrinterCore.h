#pragma once
// The simulated printer's state and its device calls, shared by the SimulatedPrinter object,
// its device backend and every open handle (each keeps it alive).

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FaultPlan.h"
#include "PrinterLink.h"
#include "printer/SimulatedPrinter.h"

namespace simprinter::detail {

class PrinterCore final : public IPrinterPort, public std::enable_shared_from_this<PrinterCore> {
public:
    explicit PrinterCore(const SimulatedPrinterOptions& options);
    ~PrinterCore();

    // Starts the printer's thread (it keeps the core alive until it has ended).
    void Start();
    void Stop();

    // A handle opens and closes; false with *error once the printer has stopped.
    bool OpenHandle(DWORD* error);
    void CloseHandle();
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* returned);

    void SendMessage(WORD type, const std::vector<BYTE>& data) override;
    bool SendRawPacket(const std::vector<BYTE>& bytes);

    void SetReceiveTimeout(DWORD milliseconds);
    void SetModel(std::shared_ptr<IPrinterModel> model);
    void ForcePowerState(BYTE state);
    void ScriptFault(Fault fault, unsigned count);
    void SetFaultRate(Fault fault, double probability);
    void SetLateAckDelay(std::chrono::milliseconds delay);
    void SetStopQuietTime(std::chrono::milliseconds quiet);
    void ScriptDeviceError(DWORD code, unsigned nthCall, DWORD error);
    void SetDeviceErrorRate(DWORD code, double probability, DWORD error);
    void ClearFaults();
    bool StartCapture(const std::string& path);
    void StopCapture();

    PrinterState State() const;
    bool WaitUntilIdle(std::chrono::milliseconds timeout) const;
    bool WaitForReceivesInProgress(unsigned count, std::chrono::milliseconds timeout) const;

private:
    using Clock = std::chrono::steady_clock;
    // One message of the printer's own, as the observers see it. announced is false until
    // onMessageToPc has returned for it: until then none of its packets is handed out.
    struct OutMessage {
        WORD type = 0;
        std::vector<BYTE> data;
        bool announced = false;
    };
    struct ToPc {
        ToPc() = default;
        ToPc(std::vector<BYTE> raw, Clock::time_point due) : bytes(std::move(raw)), notBefore(due) {}
        std::vector<BYTE> bytes;
        Clock::time_point notBefore;
        bool isAck = false;
        // Set for the data packets of a printer message (its repeats included).
        std::shared_ptr<OutMessage> message;
        bool isRepeat = false;     // a RepeatedPacket copy: losing it cuts nothing
        bool startsQuiet = false;  // the one packet of a stopped message: the quiet starts when it goes
    };
    struct Announcement {
        bool cut = false;  // onMessageCut, else onMessageToPc
        std::shared_ptr<OutMessage> message;
    };

    // All of these run with m_lock held.
    DWORD SendCall(const void* in, DWORD inSize);
    DWORD ReceiveCall(std::unique_lock<std::mutex>& guard, void* out, DWORD outSize,
                      DWORD* returned);
    std::deque<ToPc>::iterator NextDue(Clock::time_point now, Clock::time_point* wake);
    DWORD BrokenAnswer(void* out, DWORD ulLength, DWORD count, DWORD* returned);
    void QueueToPc(ToPc packet);
    void QueueAck(BYTE sequenceBit);
    void QueueMessage(WORD type, const std::vector<BYTE>& data);
    void QueueDataPacket(const std::vector<BYTE>& packet, const std::shared_ptr<OutMessage>& message,
                         bool startsQuiet);
    void Restart();
    void Cut(const std::shared_ptr<OutMessage>& message);
    void TakeMessage(PcMessage message);
    void Capture(const BYTE* bytes, size_t count);
    void CloseCapture();

    // Without m_lock: calls the observers for what QueueMessage and Cut recorded, in order.
    void Announce();

    void ThreadMain();

    mutable std::mutex m_lock;
    // Receive calls wait on it: a packet was queued, or the printer stopped.
    std::condition_variable m_toPcChanged;
    // The printer's thread waits on it for work; WaitUntilIdle for the work to be done.
    mutable std::condition_variable m_workChanged;
    // WaitForReceivesInProgress waits on it.
    mutable std::condition_variable m_receivesChanged;

    bool m_stopped = false;
    DWORD m_receiveTimeoutMs;
    std::chrono::milliseconds m_lateAckDelay = kDefaultLateAckDelay;
    std::chrono::milliseconds m_stopQuietTime = kDefaultStopQuietTime;
    // No packet but an ACK goes to the PC before it (after a StopsMidMessage fault).
    Clock::time_point m_quietUntil;
    std::deque<ToPc> m_toPc;
    // Set at construction, never changed: read without the lock.
    const std::function<void(WORD, const std::vector<BYTE>&)> m_onMessageToPc;
    const std::function<void(WORD, const std::vector<BYTE>&)> m_onMessageCut;
    std::deque<Announcement> m_announcements;
    // One thread at a time calls the observers, so that they see the queue's order; a thread
    // that finds another at it leaves its own announcements to that one.
    bool m_announcing = false;
    std::deque<PcMessage> m_work;
    bool m_modelBusy = false;
    std::shared_ptr<IPrinterModel> m_model;
    PcMessageReader m_reader;
    BYTE m_txSequence = 0;
    FaultPlan m_faults;
    PrinterState m_state;  // messagesFromPc and some counters are filled in by State()
    std::deque<PcMessage> m_history;
    unsigned m_openHandles = 0;
    unsigned m_receivesInProgress = 0;
    std::FILE* m_capture = nullptr;

    // Serialises Stop's join, which two threads may attempt at once.
    std::mutex m_stopLock;
    std::thread m_thread;
};

}  // namespace simprinter::detail
