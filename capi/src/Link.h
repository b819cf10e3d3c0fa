#pragma once
// One open link behind a pl_link handle: the link layer's send thread object, the queue it reports
// to, the ids of the messages posted, and, for a simulated link, its printer.

#include <atomic>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>

#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/LinkOptions.h"
#include "printer/SimulatedPrinter.h"
#include "printerlink.h"

namespace printerlink {

// The link's answer to the printer's reply hint: a print message (0x7129) that carries the hint.
class ReplyHintHandler : public IEnableVHHandler {
public:
    virtual ~ReplyHintHandler() = default;
    CMessageSL* CreatePrintMsg(CMessageSL* received) override;
    bool AnsweredVHInDriver() override { return false; }
};

// The UTF-8 options as the link layer takes them; the strings live as long as this object.
struct WideOptions {
    LinkOptions options;
    std::wstring name, traceFile, captureFile;
};
// PL_OK and *out filled, or the status for options that cannot be read.
pl_status ConvertOptions(const pl_options* options, WideOptions* out);

// What a record the link posted to the controller is, in the C interface's terms.
void FillRecord(const CMessageSL& message, pl_record* record);

class Link {
public:
    // Starts the link on device and waits for the device's first power report. A printer, when
    // given, is the link's own and stops after it.
    static pl_status Open(const std::wstring& device, const WideOptions* options,
                          std::unique_ptr<simprinter::SimulatedPrinter> printer, std::shared_ptr<Link>* link);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    pl_status Send(uint32_t type, const void* data, size_t size, int priority, uint32_t* id);
    pl_status Receive(uint32_t timeoutMs, pl_record* record);
    pl_status Power(int command);
    pl_status Statistics(pl_statistics* statistics);
    // Stops the link's threads (and its printer) and wakes a taker waiting in Receive.
    void Close();

    // The embedded printer's calls; PL_E_NOT_SIMULATED for a link on a device.
    pl_status PrinterSend(uint32_t type, const void* data, size_t size);
    pl_status PrinterFault(const char* kind, unsigned count);
    pl_status PrinterClear();
    pl_status PrinterCapture(const char* path);

private:
    Link() = default;
    pl_status Post(DWORD type, const void* data, size_t size, int priority, DWORD spare1);
    // The printer, under the shared lock, or null once closed or when there is none.
    template <typename Call>
    pl_status WithPrinter(Call call);

    // Held shared by every call that reaches the send thread object or the printer, exclusively
    // by Close, after which both are gone.
    std::shared_mutex m_lock;
    LLThread_AL* m_thread = nullptr;
    std::unique_ptr<simprinter::SimulatedPrinter> m_printer;
    CPriorityQueue m_inbox{QUEUE_PRIORITIES};
    // Records that came while the link opened, before what is in the inbox; the taker's only.
    std::deque<CMessageSL*> m_early;
    std::atomic<bool> m_taking{false};
    std::atomic<uint32_t> m_nextId{1};
    ReplyHintHandler m_handler;
};

}  // namespace printerlink
