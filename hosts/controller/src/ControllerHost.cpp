/*
 * Runs one link from start to stop and carries out commands on it. Start brings up the embedded
 * printer if asked for, the link layer's thread and a reader thread, then posts the init record
 * and a power query to see that the device answers. Commands go out as records posted to the
 * link's queue. What comes back lands in m_queue, where ReaderLoop books it under m_lock, prints
 * it and wakes whoever sits in WaitSeen; Expect, Drain and the wait command are built on that.
 * Stop takes the parts down again, the link first and the printer last.
 */
#include "ControllerHost.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "Lexer.h"
#include "StatisticsText.h"
#include "linkdriver/LinkDevice.h"
#include "linkdriver/SerialLineDriver.h"
#include "linklayer/LinkOptions.h"
#include "linklayer/LinkStatistics.h"
#include "printer/SimulatedPrinter.h"

namespace linkctl {

// A code in the table gives its phrase and its number, as in "access denied (error 5)"; another
// code gives the number alone.
std::string ErrorText(DWORD error) {
    struct Known {
        DWORD error;
        const char* text;
    };
    static const Known kKnown[] = {
        {ERROR_FILE_NOT_FOUND, "no such device"},
        {ERROR_PATH_NOT_FOUND, "no such path"},
        {ERROR_ACCESS_DENIED, "access denied"},
        {ERROR_INVALID_HANDLE, "invalid handle"},
        {ERROR_NOT_READY, "the device is not ready"},
        {ERROR_GEN_FAILURE, "the device does not work"},
        {ERROR_SHARING_VIOLATION, "the device is in use"},
        {ERROR_NOT_SUPPORTED, "not a link device (not a serial line)"},
        {ERROR_BAD_NETPATH, "unknown host"},
        {ERROR_INVALID_PARAMETER, "bad device path or line settings"},
        {ERROR_SEM_TIMEOUT, "timed out"},
        {ERROR_IO_DEVICE, "device I/O error"},
        {ERROR_DEVICE_NOT_CONNECTED, "the device is not connected"},
        {ERROR_CONNECTION_REFUSED, "connection refused"},
        {ERROR_NETWORK_UNREACHABLE, "network unreachable"},
        {ERROR_TIMEOUT, "no answer"},
    };
    for (const Known& known : kKnown) {
        if (known.error == error) return std::string(known.text) + " (error " + std::to_string(error) + ")";
    }
    return "error " + std::to_string(error);
}

// Builds the answer to a reply hint: the low byte of the print type, then the hint's own data. A
// hint with the data 28 01 is answered with 29 28 01. Byte 0 is taken, so at most
// MESSAGE_DATA_SIZE - 1 bytes of the hint are copied. The received record is left as it is, and
// the new one goes to the caller.
CMessageSL* ReplyHintHandler::CreatePrintMsg(CMessageSL* received) {
    CMessageSL* print = CMessageSL::Create(0, 0, kPrintMessageType);
    print->m_data[0] = BYTE(kPrintMessageType & 0xFF);
    const DWORD n = std::min<DWORD>(received->m_dataLength, MESSAGE_DATA_SIZE - 1);
    std::memcpy(print->m_data + 1, received->m_data, n);
    print->m_dataLength = n + 1;
    return print;
}

ControllerHost::ControllerHost(HostOptions options, std::FILE* out, std::FILE* err)
    : m_options(std::move(options)), m_out(out), m_err(err) {}

// Start can return false with the printer or the threads already up and leaves them to this call.
// After an earlier Stop there is nothing left for it to do.
ControllerHost::~ControllerHost() { Stop(); }

void ControllerHost::Say(const char* format, ...) {
    // The lock keeps output from the reader thread and the command thread from mixing. It is the
    // same m_lock that guards the records, and a std::mutex cannot be locked twice by one thread,
    // so Say and SayStatus must not be called while it is held.
    std::lock_guard<std::mutex> guard(m_lock);
    va_list args;
    va_start(args, format);
    std::vfprintf(m_out, format, args);
    va_end(args);
    std::fflush(m_out);
}

void ControllerHost::SayStatus(const char* format, ...) {
    std::lock_guard<std::mutex> guard(m_lock);
    // What is printed so far comes first: the two streams may be one terminal.
    std::fflush(m_out);
    va_list args;
    va_start(args, format);
    std::vfprintf(m_err, format, args);
    va_end(args);
    std::fflush(m_err);
}

bool ControllerHost::LinkFailed() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Failures that an Expect claimed are set off against the total: with two failure records and
    // one of them expected, 2 > 1 and the link counts as failed.
    return m_failures > m_failuresExpected;
}

namespace {
// The link's own failure record carries no data or one failure word; a printer may send a
// message of the same type, which is data like any other.
bool IsLinkFailure(const CMessageSL& record) {
    if (record.m_type != LL_MSG_COMM_FAIL) return false;
    if (record.m_dataLength == 0) return true;
    if (record.m_dataLength != 4) return false;
    const DWORD word = GetDataWord0(record);
    // A four-byte record with another word than these is taken for a printer's message.
    return word == LL_FAIL_NACK || word == LL_FAIL_RX_TOO_LONG || word == LL_FAIL_RX_ABANDONED ||
           word == LL_FAIL_RX_DEVICE_ERROR;
}

// Why the device does not open, learned by opening it once; empty when it opens.
std::string OpenError(const std::wstring& path) {
    // Share mode 0 asks for the device exclusively, so a link that still held it would make this
    // open fail and hide the real reason.
    HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) return ErrorText(GetLastError());
    CloseHandle(device);
    return std::string();
}
}  // namespace

// Returns false once the reason is printed, or without a word when an interrupt ended the wait.
// The order matters: the printer has to serve its path before the link opens it, and the
// controller queue has to be set before the init record is posted, so that the first records have
// somewhere to go.
bool ControllerHost::Start() {
    std::wstring path = m_options.devicePath;
    if (m_options.embedded) {
        simprinter::SimulatedPrinterOptions printerOptions;
        if (!path.empty()) printerOptions.path = path;
        try {
            m_printer = std::make_unique<simprinter::SimulatedPrinter>(printerOptions);
        } catch (const simprinter::PrinterPathInUse& e) {
            std::fprintf(m_err, "linkctl: the embedded printer cannot start: %s\n", e.what());
            return false;
        }
        // Read back from the printer, because with no path in the options the printer keeps its
        // default one, and the link must open that same name.
        path = m_printer->Path();
        // Begun before the link's thread exists, so the link's first packets are in the capture.
        if (!m_options.capturePath.empty() && !m_printer->StartCapture(m_options.capturePath, m_options.captureFormat)) {
            const std::string why = linkcapture::FirstCaptureFailureText();
            // The temporary string lives until the end of the whole fprintf call, so its c_str()
            // stays valid for it.
            std::fprintf(m_err, "linkctl: %s\n",
                         why.empty() ? ("capture " + m_options.capturePath + ": cannot be written").c_str() : why.c_str());
            return false;
        }
    }
    LinkOptions linkOptions;
    InitLinkOptions(&linkOptions);
    if (!m_options.linkName.empty()) {
        // The options borrow pointers into the strings of m_options, which live as long as this
        // host.
        linkOptions.name = m_options.linkName.c_str();
        // --trace switches the unnamed instance on; a named link has an instance of its own.
        if (m_options.trace) linkOptions.trace = 1;
    }
    if (!m_options.linkCapturePath.empty()) linkOptions.captureFile = m_options.linkCapturePath.c_str();
    m_thread = CreateLinkLayerThreadEx(&linkOptions);
    if (m_thread == nullptr) {
        // Read at once, since a later call, fprintf included, may overwrite the thread's last
        // error.
        const DWORD error = GetLastError();
        // With a capture file asked for, an error other than ERROR_INVALID_PARAMETER is told as
        // the file's. That one is left to the next branch, where it stands for a bad link name.
        if (!m_options.linkCapturePath.empty() && error != ERROR_INVALID_PARAMETER) {
            // The link layer's capture writer is its own: its failures are told by the error.
            std::fprintf(m_err, "linkctl: --capture-link %ls: cannot be written: %s\n",
                         m_options.linkCapturePath.c_str(), ErrorText(error).c_str());
        } else if (error == ERROR_INVALID_PARAMETER && !m_options.linkName.empty()) {
            std::fprintf(m_err,
                         "linkctl: --name %ls: a link name is letters, digits, '_', '-' and '.', at most %u, "
                         "not starting with '.'\n",
                         m_options.linkName.c_str(), LINK_NAME_MAX);
        } else {
            std::fprintf(m_err, "linkctl: the link layer's thread could not be started (error %u)\n",
                         static_cast<unsigned>(error));
        }
        return false;
    }
    m_thread->m_pControllerQueue = &m_queue;
    m_readerRun = true;
    m_reader = std::thread([this] { ReaderLoop(); });

    SayStatus("link: starting on %ls%s\n", path.c_str(), Embedded() ? " (embedded simulated printer)" : "");
    CMessageSL* init = CMessageSL::Create(0, 0, LL_MSG_INIT);
    // If the path does not fit, the record has not been posted and must be destroyed here. Once
    // posted it is no longer touched by this code.
    if (!FillInitRecord(*init, 0, path.c_str(), &m_handler)) {
        CMessageSL::Destroy(init);
        std::fprintf(m_err, "linkctl: the device path %ls is longer than the %u characters the link takes\n",
                     path.c_str(), LL_INIT_PATH_UNITS - 1);
        return false;
    }
    m_thread->m_Queue.Post(WM_LL_MESSAGE, init, 1);
    // A power query answers only once the device is open and powered.
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // m_powerReports holds an entry for each power report still awaited, in the order of the
        // requests: false for one to print and offer to Expect, true for one that Drain asked for.
        // The entry goes in before the query is posted, or the reader could take the answer and
        // find no entry for it.
        m_powerReports.push_back(false);
    }
    PostWord(LL_MSG_POWER, LL_POWER_QUERY);
    // The device opens twice, once for each of the link's threads. The receive thread reports
    // a failed open with its error; the send thread's failed open leaves the power query
    // unanswered.
    bool openFailed = false;
    DWORD openError = 0;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The result is not used: the lambda notes a failed open in openFailed, and the Expect
        // below tells a power report from a timeout. The scan claims nothing, so the records stay
        // in m_arrived.
        WaitSeen(guard, std::chrono::milliseconds(5000), [&] {
            for (const Arrival& arrival : m_arrived) {
                if (arrival.type == LL_MSG_POWER) return true;
                if (arrival.type == LL_MSG_DEVICE_ERROR) {
                    openFailed = true;
                    // ReaderLoop calls Watch before it adds a record to m_arrived, under one hold
                    // of the lock, so the error of this record has been passed to m_lineWatch by
                    // now.
                    openError = m_lineWatch.LastError();
                    return true;
                }
            }
            return false;
        });
    }
    if (openFailed) {
        std::fprintf(m_err, "linkctl: cannot open the device %ls: %s\n", path.c_str(), ErrorText(openError).c_str());
        return false;
    }
    // With zero milliseconds this does not wait again. It claims the power report and whatever
    // came before it, so that a later "expect POWER" waits for a new one.
    if (!Expect(LL_MSG_POWER, 0)) {
        if (Interrupted()) return false;
        // The link has let go of the device once its thread is stopped: one open of our own
        // then tells why it did not start, and competes with nobody.
        m_thread->Finalize(nullptr);
        m_thread = nullptr;
        // The embedded printer is not probed; an empty reason leads to the message about the
        // missing power report.
        const std::string why = m_printer ? std::string() : OpenError(path);
        if (!why.empty()) {
            std::fprintf(m_err, "linkctl: cannot open the device %ls: %s\n", path.c_str(), why.c_str());
        } else {
            std::fprintf(m_err, "linkctl: the link did not start on %ls (no power report within 5 s)\n", path.c_str());
        }
        return false;
    }
    SayStatus("link: started\n");
    return true;
}

// Expects guard to be locked and returns with it locked; while it sleeps the lock is free, which
// lets ReaderLoop book new records. done runs under the lock and is asked before the clock, so a
// condition that already holds succeeds even with a time of zero or less. A wake-up without news
// just goes round the loop again.
template <typename Done>
bool ControllerHost::WaitSeen(std::unique_lock<std::mutex>& guard, std::chrono::milliseconds time, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    // In slices, so that an interrupt (a flag set by a signal handler, which cannot notify)
    // is seen soon.
    while (!done()) {
        if (Interrupted() || std::chrono::steady_clock::now() >= deadline) return done();
        m_seen.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
    return true;
}

// Waits in two steps that share one deadline: first for the link to work off what was posted, then
// for silence on the line. Without a link thread there is nothing to wait for.
void ControllerHost::Drain(std::chrono::milliseconds linger, std::chrono::milliseconds limit) {
    if (m_thread == nullptr) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    unsigned target = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // true marks the coming report as Drain's own: ReaderLoop counts it in m_drainsAnswered
        // and neither prints it nor offers it to Expect.
        m_powerReports.push_back(true);
        target = m_drainsAnswered + 1;
    }
    // The send thread takes items of one priority in order, each to its end: the answer to
    // this query comes once every message posted before it is acknowledged or failed.
    PostWord(LL_MSG_POWER, LL_POWER_QUERY);
    std::unique_lock<std::mutex> guard(m_lock);
    WaitSeen(guard, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
             [&] { return m_drainsAnswered >= target; });
    // Then the line must be quiet: the printer's answers come after its ACKs.
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Silence is measured from the last record, not from this call. With a linger of 300 ms
        // and a record 100 ms ago, 200 ms remain, and a record in that time starts the count
        // afresh. The answer to the query above counts as a record too.
        const auto quietUntil = m_lastArrival + linger;
        if (now >= quietUntil || now >= deadline || Interrupted()) break;
        const auto seenBefore = m_lastArrival;
        WaitSeen(guard, std::chrono::duration_cast<std::chrono::milliseconds>(std::min(quietUntil, deadline) - now),
                 [&] { return m_lastArrival != seenBefore; });
    }
}

// The link goes first so that it posts no more records, then the reader is stopped, then the
// leftovers are worked off, and the printer goes last because the link was using its device. A
// second call finds nothing to stop.
void ControllerHost::Stop() {
    if (m_thread != nullptr) {
        m_thread->Finalize(nullptr);  // the object is gone afterwards
        m_thread = nullptr;
        SayStatus("link: stopped\n");
    }
    if (m_reader.joinable()) {
        m_readerRun = false;
        m_queue.Post(WM_QUIT, nullptr, 2);  // wakes the reader; it stops at this item
        m_reader.join();
    }
    // Whatever came in after the reader stopped is printed and given back.
    while (QueueItem* item = m_queue.Take(0)) {
        if (item->m_id == WM_CONTROLLER_MESSAGE) {
            if (IsLinkFailure(*item->m_pMessage)) {
                std::lock_guard<std::mutex> guard(m_lock);
                ++m_failures;
            }
            Print(*item->m_pMessage);
            CMessageSL::Destroy(item->m_pMessage);
        }
        delete item;
    }
    if (m_printer) {
        m_printer->Stop();
        m_printer.reset();
    }
}

// Body of the reader thread, which ends at WM_QUIT. It books a record under the lock, lets go of
// the lock to print, wakes the waiters and then frees the record and its item. An item with
// another id is just freed.
void ControllerHost::ReaderLoop() {
    for (;;) {
        QueueItem* item = m_queue.Take(INFINITE);
        if (item->m_id == WM_QUIT) {
            delete item;
            return;
        }
        if (item->m_id == WM_CONTROLLER_MESSAGE) {
            bool drainAnswer = false;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_lastArrival = std::chrono::steady_clock::now();
                // The front entry tells whose report this is. A report that comes while the list
                // is empty is handled as an ordinary record.
                if (item->m_pMessage->m_type == LL_MSG_POWER && !m_powerReports.empty()) {
                    drainAnswer = m_powerReports.front();
                    m_powerReports.pop_front();
                }
                Watch(*item->m_pMessage);
                if (drainAnswer) {
                    ++m_drainsAnswered;
                } else {
                    // The type and the failure mark are all that is kept for Expect, since the
                    // record itself is destroyed below.
                    m_arrived.push_back({item->m_pMessage->m_type, IsLinkFailure(*item->m_pMessage)});
                    if (m_arrived.back().linkFailure) ++m_failures;
                }
            }
            if (!drainAnswer) Print(*item->m_pMessage);
            // Sent for Drain's own answers as well, although they are not printed, because Drain
            // waits for the count to rise.
            m_seen.notify_all();
            CMessageSL::Destroy(item->m_pMessage);
        }
        delete item;
    }
}

// Called with m_lock held. Device errors go to m_lineWatch, which says when to give the line up.
// Another record counts as the line answering, except for the link's own failure record, which the
// link makes itself and which says nothing about the printer.
void ControllerHost::Watch(const CMessageSL& record) {
    if (record.m_type == LL_MSG_DEVICE_ERROR) {
        if (m_lineWatch.DeviceError(GetDataWord0(record), std::chrono::steady_clock::now())) {
            // SayStatus would lock m_lock a second time, so the flush and the print are done by
            // hand.
            std::fflush(m_out);
            std::fprintf(m_err, "linkctl: the line keeps failing (device errors for %lld s running, the last: %s): giving up\n",
                         static_cast<long long>(LineWatch::kGiveUpAfter.count() / 1000),
                         ErrorText(m_lineWatch.LastError()).c_str());
            m_lineLost = true;
        }
    } else if (!IsLinkFailure(record)) {
        m_lineWatch.LineAnswered();
    }
}

void ControllerHost::Print(const CMessageSL& record) {
    const std::uint64_t now = linkcapture::CaptureClockNow();
    // Capped so that the hex loop at the end stays within m_data, whatever length the record
    // gives.
    const DWORD length = std::min<DWORD>(record.m_dataLength, MESSAGE_DATA_SIZE);
    std::string line;
    char part[96];
    if (m_options.timestamps) {
        // Seconds since 1970 as linkmon --time absolute shows a capture's packets.
        std::snprintf(part, sizeof(part), "%llu.%06llu ", static_cast<unsigned long long>(now / 1000000000u),
                      static_cast<unsigned long long>(now % 1000000000u / 1000u));
        line = part;
    }
    const char* name = hostcommon::TypeName(record.m_type);
    const DWORD failureWord = length == 4 ? GetDataWord0(record) : 0;
    const bool linkFailure = IsLinkFailure(record);
    // A printer's message that happens to have this type loses the name and is shown as a plain
    // message with its hex type, so that it does not read as a link failure.
    if (record.m_type == LL_MSG_COMM_FAIL && !linkFailure) name = "";
    // Tested before the name, so a hint is shown by its hex type whatever TypeName gives for it.
    if (record.m_type == VH_MESSAGE_TYPE) {
        std::snprintf(part, sizeof(part), "<- message 0x%04X (reply hint) priority %d length %u",
                      static_cast<unsigned>(record.m_type), static_cast<int>(record.m_priority),
                      static_cast<unsigned>(length));
    } else if (*name != 0) {
        std::snprintf(part, sizeof(part), "<- %s (%u) priority %d length %u", name,
                      static_cast<unsigned>(record.m_type), static_cast<int>(record.m_priority),
                      static_cast<unsigned>(length));
    } else {
        std::snprintf(part, sizeof(part), "<- message 0x%04X priority %d length %u",
                      static_cast<unsigned>(record.m_type), static_cast<int>(record.m_priority),
                      static_cast<unsigned>(length));
    }
    line += part;
    const DWORD word = GetDataWord0(record);
    switch (record.m_type) {
        case LL_MSG_COMM_FAIL:
            if (!linkFailure) break;
            // The last text needs no test of its own: IsLinkFailure admits no data or one of four
            // words, and the other cases are tested before it.
            line += length == 0                         ? ": communication failure"
                    : failureWord == LL_FAIL_NACK       ? ": communication failure (negative acknowledgements)"
                    : failureWord == LL_FAIL_RX_TOO_LONG ? ": communication failure (incoming message too long, dropped)"
                    : failureWord == LL_FAIL_RX_ABANDONED ? ": communication failure (incoming message unfinished, dropped)"
                                                          : ": communication failure (incoming message cut by a device error)";
            break;
        case LL_MSG_POWER:
            std::snprintf(part, sizeof(part), ": power state %u%s", static_cast<unsigned>(word),
                          word == 3 ? " (off)" : word == 4 ? " (on)" : word == 5 ? " (state 2)" : " (unknown)");
            line += part;
            break;
        case LL_MSG_DEVICE_ERROR:
            std::snprintf(part, sizeof(part), ": device error %u", static_cast<unsigned>(word));
            line += part;
            break;
        case LL_MSG_POWER_ON_DONE:
            line += ": power-on message acknowledged";
            break;
        default:
            break;
    }
    if (length > 0) {
        line += ":";
        for (DWORD i = 0; i < length; ++i) {
            // Rows of 32 bytes: 40 bytes give a row of 32 and an indented one of 8. The test for i
            // > 0 avoids a break before the first byte.
            if (i % 32 == 0 && i > 0) line += "\n  ";
            std::snprintf(part, sizeof(part), " %02X", record.m_data[i]);
            line += part;
        }
    }
    // One call for the whole record keeps its rows together when the other thread prints too.
    Say("%s\n", line.c_str());
}

// A record that came before the call and is still unclaimed satisfies it at once. With 0x3101,
// POWER, 0x3101 in m_arrived, expecting POWER removes the first two and leaves the last. A link
// failure removed on the way to another type stays counted in m_failures and so still makes
// LinkFailed true.
bool ControllerHost::Expect(std::uint32_t type, std::uint32_t milliseconds) {
    std::unique_lock<std::mutex> guard(m_lock);
    // Searched anew at each use, because m_arrived grows during the wait and an iterator kept from
    // before could be stale.
    auto first = [&] {
        return std::find_if(m_arrived.begin(), m_arrived.end(), [&](const Arrival& a) { return a.type == type; });
    };
    const bool seen = WaitSeen(guard, std::chrono::milliseconds(milliseconds), [&] { return first() != m_arrived.end(); });
    if (seen) {
        // Claims everything up to and including the first record of that type; a failure
        // record claimed so was asked for.
        auto at = first();
        if (at->linkFailure) ++m_failuresExpected;
        m_arrived.erase(m_arrived.begin(), at + 1);
    }
    return seen;
}

// Needs the link's thread, so Start must have succeeded. Data beyond MESSAGE_DATA_SIZE is cut off.
// The copy is skipped for empty data, whose data() may be null.
void ControllerHost::Post(std::uint32_t type, const std::vector<std::uint8_t>& data, LONG priority) {
    CMessageSL* record = CMessageSL::Create(0, 0, type);
    if (!data.empty()) std::memcpy(record->m_data, data.data(), std::min<size_t>(data.size(), MESSAGE_DATA_SIZE));
    record->m_dataLength = DWORD(std::min<size_t>(data.size(), MESSAGE_DATA_SIZE));
    record->m_priority = priority;
    m_thread->m_Queue.Post(WM_LL_MESSAGE, record, priority);
}

void ControllerHost::PostWord(std::uint32_t type, std::uint32_t word) {
    CMessageSL* record = CMessageSL::Create(0, 0, type);
    SetDataWord0(*record, word);
    record->m_dataLength = 4;
    m_thread->m_Queue.Post(WM_LL_MESSAGE, record, 1);
}

// False means the command failed and the reason is on m_err. Sends and register writes return true
// as soon as they are posted; if the link fails later, that shows as a record that LinkFailed
// counts. The printer commands use m_printer untested, because PlanCommands and RunInput refuse
// them without the embedded printer.
bool ControllerHost::Run(const Command& command) {
    // Handled before the echo, so a note is printed under --quiet too and has no "> " line.
    if (command.kind == CommandKind::Note) {
        Say("\n== %s\n", command.note.c_str());
        return true;
    }
    if (!m_options.quiet) Say("> %s\n", command.text.c_str());
    switch (command.kind) {
        case CommandKind::Note:
            return true;
        case CommandKind::Send:
        case CommandKind::PowerOnMessage:
            Post(command.type, command.data);
            return true;
        case CommandKind::Power:
            // Off adds no entry. A surplus one would shift the later reports to the wrong owner,
            // and Drain's answer could be taken for the user's.
            if (command.value != LL_POWER_OFF) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_powerReports.push_back(false);
            }
            PostWord(LL_MSG_POWER, command.value);
            return true;
        case CommandKind::RxPattern:
            PostWord(LL_MSG_RX_PATTERN, command.value);
            return true;
        case CommandKind::Deskew:
            PostWord(LL_MSG_DESKEW, command.value);
            return true;
        case CommandKind::RxEnd:
            Post(LL_MSG_RX_END, {});
            return true;
        case CommandKind::Wait: {
            // Whatever arrives meanwhile is printed by the reader.
            std::unique_lock<std::mutex> guard(m_lock);
            // The condition stays false, so this lasts the full time unless an interrupt ends it.
            WaitSeen(guard, std::chrono::milliseconds(command.value), [] { return false; });
            return true;
        }
        case CommandKind::Expect:
            if (Expect(command.type, command.value)) return true;
            std::fprintf(m_err, "linkctl: expected a record of type 0x%04X within %u ms, none came\n", command.type,
                         command.value);
            return false;
        case CommandKind::PrinterSend:
            m_printer->SendMessage(WORD(command.type), command.data);
            return true;
        case CommandKind::PrinterHint:
            m_printer->SendMessage(WORD(VH_MESSAGE_TYPE), {BYTE(VH_MESSAGE_TYPE & 0xFF), 0x01});
            return true;
        case CommandKind::PrinterFault:
            // Compared by name and tested first, as faultKind holds nothing for this word. It
            // makes a device call fail instead of entering the printer's fault table.
            if (command.fault == "receive-error") {
                m_printer->ScriptDeviceError(IOCTL_LINK_RECEIVE_PACKET, 1, ERROR_GEN_FAILURE);
            } else if (command.always) {
                // A rate of 1.0 makes the fault happen each time, until "printer clear" drops it.
                m_printer->SetFaultRate(command.faultKind, 1.0);
            } else {
                m_printer->ScriptFault(command.faultKind, command.value);
            }
            return true;
        case CommandKind::PrinterClear:
            m_printer->ClearFaults();
            return true;
        case CommandKind::Stats: {
            LinkStatistics statistics{};
            if (!GetLinkStatistics(m_thread, &statistics, sizeof(statistics))) {
                std::fprintf(m_err, "linkctl: the link's statistics cannot be read\n");
                return false;
            }
            for (const std::string& line : FormatLinkStatistics(statistics, "stats: ")) Say("%s\n", line.c_str());
            return true;
        }
        case CommandKind::PrinterState: {
            const simprinter::PrinterState state = m_printer->State();
            Say("printer: power %u, rx pattern 0x%X, deskew 0x%X, rx end %u, reset ack %u, messages from PC %zu, "
                "packets in %u / out %u\n",
                state.powerState, state.rxPattern, state.deskew, state.rxEndCount, state.resetAckCount,
                state.messagesFromPc.size(), state.counters.packetsFromPc, state.counters.packetsToPc);
            return true;
        }
    }
    // The cases above all return; this line satisfies the compiler for a value outside the enum.
    return true;
}

}  // namespace linkctl
