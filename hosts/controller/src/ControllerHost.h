#pragma once
// The controller application: starts the link layer on a device, runs commands, and prints
// every record that comes back on out; its own status lines ("link: started") and errors go to
// err, so that out holds the records only (and the commands' echo and answers).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Commands.h"
#include "LineWatch.h"
#include "capture/CaptureFile.h"
#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkMessages.h"

namespace simprinter {
class SimulatedPrinter;
}

namespace linkctl {

// linkctl's reply-hint handler: a reply hint is answered with a print message of type
// kPrintMessageType whose data is that type's low byte followed by the hint's data.
const std::uint32_t kPrintMessageType = 0x7129;

class ReplyHintHandler final : public IEnableVHHandler {
public:
    CMessageSL* CreatePrintMsg(CMessageSL* received) override;
    bool AnsweredVHInDriver() override { return false; }
};

struct HostOptions {
    std::wstring devicePath;  // empty: the embedded simulated printer
    bool embedded = true;     // the embedded printer serves devicePath (or its own path)
    std::string capturePath;  // embedded printer only
    linkcapture::Format captureFormat = linkcapture::Format::Raw;
    bool timestamps = false;  // each record that comes back with the capture clock's time
    bool quiet = false;       // no echo of commands
    std::wstring linkName;    // empty: an unnamed link
    std::wstring linkCapturePath;  // the link layer's own capture; empty: none
    bool trace = false;       // --trace: a named link's trace on too, whatever its switch
    // Set from a signal handler (Ctrl-C): waits and expectations end early.
    const std::atomic<bool>* interrupted = nullptr;
};

// A Win32 error number in words and number: "no such device (error 2)".
std::string ErrorText(DWORD error);

class ControllerHost {
public:
    ControllerHost(HostOptions options, std::FILE* out, std::FILE* err);
    ~ControllerHost();

    // Starts the printer (when embedded), the link layer and the reader; false with a message
    // on err when the link does not start: the device's error in words when the link reports
    // one, or, when it reports nothing, the error of one open of the device once the link has
    // let go of it.
    bool Start();
    // Runs one command; false when it failed (an expectation not met).
    bool Run(const Command& command);
    // Waits until the link has handled every message posted so far (each acknowledged or
    // failed) and then until no record has come for linger; bounded by limit.
    void Drain(std::chrono::milliseconds linger, std::chrono::milliseconds limit);
    // Stops the link layer and the printer; prints what is left.
    void Stop();

    bool Embedded() const { return m_printer != nullptr; }
    // A failure record of the link (type 240) has come back that no expect of it claimed.
    bool LinkFailed();
    // The line kept failing (LineWatch) and was given up: waits end at once, and err has said so.
    bool LineLost() const { return m_lineLost.load(); }

private:
    void ReaderLoop();
    void Print(const CMessageSL& record);
    bool Expect(std::uint32_t type, std::uint32_t milliseconds);
    bool Interrupted() const {
        return m_lineLost.load() || (m_options.interrupted != nullptr && m_options.interrupted->load());
    }
    // A record from the reader, for the line watch; m_lock held.
    void Watch(const CMessageSL& record);
    // Waits on m_seen until done() or the time is up or an interrupt; guard holds m_lock.
    template <typename Done>
    bool WaitSeen(std::unique_lock<std::mutex>& guard, std::chrono::milliseconds time, Done done);
    void Post(std::uint32_t type, const std::vector<std::uint8_t>& data, LONG priority = 1);
    void PostWord(std::uint32_t type, std::uint32_t word);
    void Say(const char* format, ...);
    void SayStatus(const char* format, ...);

    HostOptions m_options;
    std::FILE* m_out;
    std::FILE* m_err;
    std::unique_ptr<simprinter::SimulatedPrinter> m_printer;
    ReplyHintHandler m_handler;
    CPriorityQueue m_queue{QUEUE_PRIORITIES};
    LLThread_AL* m_thread = nullptr;
    std::thread m_reader;
    bool m_readerRun = false;

    std::mutex m_lock;  // guards the output and what the reader has seen
    std::condition_variable m_seen;
    struct Arrival {
        std::uint32_t type;
        bool linkFailure;  // the link's failure record, not a printer's message of type 240
    };
    std::vector<Arrival> m_arrived;  // records seen and not yet claimed by an expect
    unsigned m_failures = 0;         // the link's failure records seen, and of them
    unsigned m_failuresExpected = 0; // those an expect claimed
    // One entry per power report the link owes, in order: true for the drain's own query,
    // whose answer is not printed.
    std::deque<bool> m_powerReports;
    unsigned m_drainsAnswered = 0;
    LineWatch m_lineWatch;  // under m_lock
    std::atomic<bool> m_lineLost{false};
    std::chrono::steady_clock::time_point m_lastArrival{};
};

}  // namespace linkctl
