#pragma once
// The simulated printer's state and its device calls, shared by the SimulatedPrinter object,
// its device backend and every open handle (each keeps it alive).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "PrinterSession.h"
#include "capture/CaptureFile.h"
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
    // exclusive: the open shares the printer with none (share mode 0); refused with
    // ERROR_SHARING_VIOLATION while such an open holds it, or while any does when it asks so.
    bool OpenHandle(bool exclusive, DWORD* error);
    void CloseHandle();
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* returned);
    // Ends the receive that thread is blocked in (or the next it makes before it has called
    // again): it returns ERROR_OPERATION_ABORTED.
    void CancelCall(DWORD thread);

    void SendMessage(WORD type, const std::vector<BYTE>& data) override;
    bool SendRawPacket(const std::vector<BYTE>& bytes);

    void SetReceiveTimeout(DWORD milliseconds);
    void SetModel(std::shared_ptr<IPrinterModel> model);
    void ForcePowerState(BYTE state);
    void ScriptFault(Fault fault, unsigned count);
    void SetFaultRate(Fault fault, double probability);
    void SetLateAckDelay(std::chrono::milliseconds delay);
    void SetStopQuietTime(std::chrono::milliseconds quiet);
    void SetRestartSettleTime(std::chrono::milliseconds settle);
    void ScriptDeviceError(DWORD code, unsigned nthCall, DWORD error);
    void SetDeviceErrorRate(DWORD code, double probability, DWORD error);
    void ClearFaults();
    bool StartCapture(const std::string& path, linkcapture::Format format);
    void StopCapture();

    PrinterState State() const;
    bool WaitUntilIdle(std::chrono::milliseconds timeout) const;
    bool WaitForReceivesInProgress(unsigned count, std::chrono::milliseconds timeout) const;

private:
    using Clock = PrinterSession::Clock;
    // All of these run with m_lock held.
    DWORD SendCall(const void* in, DWORD inSize);
    DWORD ReceiveCall(std::unique_lock<std::mutex>& guard, const void* in, DWORD inSize, void* out,
                      DWORD outSize, DWORD* returned);
    DWORD BrokenAnswer(void* out, DWORD ulLength, DWORD count, DWORD* returned);
    void TakeMessage(PcMessage message);
    void Capture(linkcapture::Direction direction, const BYTE* bytes, size_t count, const char* note);
    void CaptureNotCrossed(linkcapture::Direction direction, size_t length, const char* why);
    // The ACK the PC's side gives a packet of the printer's as the receive call takes it.
    void CaptureDriverAck(const PrinterSession::ToPc& packet);
    void CloseCapture();

    // Without m_lock: calls the observers for what the session recorded, in order.
    void Announce();

    void ThreadMain();

    mutable std::mutex m_lock;
    // Receive calls wait on it: a packet was queued, or the printer stopped.
    std::condition_variable m_toPcChanged;
    // WaitForReceivesInProgress waits on it.
    mutable std::condition_variable m_receivesChanged;

    bool m_stopped = false;
    DWORD m_receiveTimeoutMs;
    // Set at construction, never changed: read without the lock.
    const std::function<void(WORD, const std::vector<BYTE>&)> m_onMessageToPc;
    const std::function<void(WORD, const std::vector<BYTE>&)> m_onMessageCut;
    // One thread at a time calls the observers, so that they see the queue's order; a thread
    // that finds another at it leaves its own announcements to that one.
    bool m_announcing = false;
    // A message completed under m_lock for the printer's thread; notified once m_lock is left.
    bool m_workQueued = false;

    // The model's work has a lock of its own, so that the printer's thread never holds up the
    // PC's device calls: it guards m_work, m_modelBusy, m_model and m_workStopped. Where both
    // are held, m_lock is taken first.
    mutable std::mutex m_workLock;
    // The printer's thread waits on it for work.
    std::condition_variable m_workChanged;
    // WaitUntilIdle waits on it for the work to be done.
    mutable std::condition_variable m_workDone;
    bool m_workStopped = false;
    std::deque<PcMessage> m_work;
    bool m_modelBusy = false;
    std::shared_ptr<IPrinterModel> m_model;
    PrinterState m_state;  // messagesFromPc and some counters are filled in by State()
    PrinterSession m_session;  // writes m_state.counters
    std::deque<PcMessage> m_history;
    unsigned m_openHandles = 0;
    bool m_exclusiveOpen = false;  // the one open there is shares the printer with none
    unsigned m_receivesInProgress = 0;
    // The threads whose receive is cancelled; a thread's mark goes at its next call.
    std::set<DWORD> m_cancelled;
    // Counts the device errors scripted (or rated) for the receive code.
    std::uint64_t m_receiveFaultsSet = 0;
    std::unique_ptr<linkcapture::CaptureWriter> m_capture;

    // Serialises Stop's join, which two threads may attempt at once.
    std::mutex m_stopLock;
    std::thread m_thread;
};

}  // namespace simprinter::detail
