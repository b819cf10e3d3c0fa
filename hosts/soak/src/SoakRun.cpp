#include "SoakRun.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/PriorityQueue.h"
#include "LineBreaker.h"
#include "PrinterSide.h"
#include "printer/FaultNames.h"

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Reply hints (the printer may send one when it talks on its own) are left to the driver, so
// nothing is queued to the printer that the soak did not post.
class NoReplyHandler final : public IEnableVHHandler {
public:
    CMessageSL* CreatePrintMsg(CMessageSL*) override { return nullptr; }
    bool AnsweredVHInDriver() override { return true; }
};

// The settings file that carries --abandon-ms to the link; removed when the run ends.
class SettingsFile {
public:
    explicit SettingsFile(std::uint32_t abandonMs) {
        std::string pattern = (std::filesystem::temp_directory_path() / "linksoak-settings-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        if (fd < 0) return;
        char value[16];
        std::snprintf(value, sizeof(value), "%08x", abandonMs);
        const std::string text = std::string("Windows Registry Editor Version 5.00\r\n\r\n") +
                                 "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Controler\\LinkLayer_AL]\r\n" +
                                 "\"ReceiveAbandonMs\"=dword:" + value + "\r\n";
        const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
        close(fd);
        m_path = name.data();
        if (!written) return;
        setenv("LINKLAYER_SETTINGS", m_path.c_str(), 1);
        m_ok = true;
    }
    ~SettingsFile() {
        if (!m_path.empty()) unlink(m_path.c_str());
    }
    bool Ok() const { return m_ok; }

private:
    std::string m_path;
    bool m_ok = false;
};

// One of the soak's messages the printer has been given and not yet reported as queued. The
// printer reports its queued messages one at a time in queue order, maybe on another thread
// and after SendMessage has returned, but always before any of their packets go out.
struct Unreported {
    std::uint32_t id;
    std::uint16_t type;
    std::vector<std::uint8_t> data;
};

class Run {
public:
    // Link link of links, with options' seed its own. countPool: the run is the process's only
    // one, and counts the record pool.
    Run(const SoakOptions& options, std::uint32_t link, bool countPool)
        : m_options(options),
          m_link(link),
          m_countPool(countPool),
          m_codec(options.seed, options.minSize, options.maxSize, link, options.links),
          m_ledger(m_codec, options.messages) {}

    SoakResult Go();

    void TakenByPrinter(std::uint16_t type, const Bytes& data) {
        const std::uint32_t id = m_ledger.TakenByPrinter(type, data.data(), data.size());
        Moved([&] { m_pcSettled = std::max(m_pcSettled, id); });
    }

private:
    template <class Change>
    void Moved(Change change) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            change();
            ++m_generation;
        }
        m_changed.notify_all();
    }
    template <class Ready>
    bool Wait(const char* what, Ready ready, milliseconds bound, bool stopOnAbort);

    bool StartLink();
    void PostRecord(std::uint32_t type, std::uint32_t id, const std::vector<std::uint8_t>& data);
    void PostProbe(std::uint32_t settles);
    void PcSender();
    void PrinterSender();
    bool PrinterWindowOpen(std::uint32_t id) const;
    void ReaderLoop();
    void Handle(const CMessageSL& record);
    void OnQueuedToPc(WORD type, const std::vector<BYTE>& data);
    void OnCut(WORD type, const std::vector<BYTE>& data);
    void BreakLines();
    bool BreakLine(std::string* error);
    void Bound(const std::string& what);
    bool FinalizeBounded();

    const SoakOptions m_options;
    const std::uint32_t m_link;
    const bool m_countPool;
    MessageCodec m_codec;
    Ledger m_ledger;
    SoakResult m_result;

    std::unique_ptr<PrinterSide> m_printer;
    NoReplyHandler m_handler;
    CPriorityQueue m_queue{QUEUE_PRIORITIES};
    LLThread_AL* m_thread = nullptr;
    std::thread m_reader;

    // Guards what follows; m_changed tells of every change (m_generation counts them).
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::uint64_t m_generation = 0;
    bool m_abort = false;
    std::uint32_t m_pcPosted = 0;
    std::uint32_t m_pcSettled = 0;       // every PC message up to it is done with
    std::deque<std::uint32_t> m_probes;  // per power query posted: the PC message it settles
    std::uint64_t m_probesAnswered = 0;
    std::uint32_t m_printerSent = 0;
    std::uint32_t m_printerSettled = 0;  // every printer message up to it is done with
    bool m_endSeen = false;
    bool m_stopBreaks = false;
    std::deque<Unreported> m_unreported;

    // Held while a message goes to the printer, and over a break of the line: every message
    // handed over went to one printer, the old or the new.
    std::mutex m_sendLock;
};

void Run::Bound(const std::string& what) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_result.boundsPassed.push_back(what);
        m_abort = true;
    }
    m_changed.notify_all();
}

// Waits until ready(); gives up once nothing at all has moved for bound (a hang, recorded).
template <class Ready>
bool Run::Wait(const char* what, Ready ready, milliseconds bound, bool stopOnAbort) {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        if (ready()) return true;
        if (stopOnAbort && m_abort) return false;
        const std::uint64_t seen = m_generation;
        const bool moved = m_changed.wait_for(guard, bound, [&] {
            return ready() || (stopOnAbort && m_abort) || m_generation != seen;
        });
        if (!moved) {
            guard.unlock();
            Bound(std::string(what) + ": nothing moved for " + std::to_string(bound.count()) + " ms");
            return false;
        }
    }
}

void Run::PostRecord(std::uint32_t type, std::uint32_t id, const std::vector<std::uint8_t>& data) {
    CMessageSL* record = CMessageSL::Create(0, 0, type);
    // The link names the failed message in its failure record by this field.
    record->m_spare1 = id;
    std::memcpy(record->m_data, data.data(), data.size());
    record->m_dataLength = DWORD(data.size());
    m_thread->m_Queue.Post(WM_LL_MESSAGE, record, 1);
}

// A power query goes through the send thread's queue behind everything posted before it: its
// answer tells that those messages are done with (acknowledged or reported).
void Run::PostProbe(std::uint32_t settles) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_probes.push_back(settles);
    }
    std::vector<std::uint8_t> word = {BYTE(LL_POWER_QUERY), 0, 0, 0};
    PostRecord(LL_MSG_POWER, 0, word);
}

bool Run::StartLink() {
    m_thread = CreateLinkLayerThread();
    if (m_thread == nullptr) {
        m_result.startError = "the link layer's thread could not be started";
        return false;
    }
    m_thread->m_pControllerQueue = &m_queue;
    m_reader = std::thread([this] { ReaderLoop(); });
    CMessageSL* init = CMessageSL::Create(0, 0, LL_MSG_INIT);
    FillInitRecord(*init, 0, m_printer->DevicePath().c_str(), &m_handler);
    init->m_spare1 = 0;
    m_thread->m_Queue.Post(WM_LL_MESSAGE, init, 1);
    PostProbe(0);
    if (!Wait("the link's start (its first power report)", [&] { return m_probesAnswered > 0; }, milliseconds(5000), true)) {
        m_result.startError = "the link did not start on the soak's printer";
        return false;
    }
    return true;
}

// A message's time on a line paced at baud (8N1): its bytes with the framing of its packets.
std::chrono::microseconds WireTime(std::size_t size, std::uint32_t baud) {
    const std::size_t packets = (size + 1 + 253) / 254;
    return std::chrono::microseconds(std::uint64_t(size + 1 + 4 * packets) * 10 * 1000000 / baud);
}

void Run::PcSender() {
    const std::uint32_t probeEvery = m_options.interleaved ? 1 : std::max<std::uint32_t>(1, m_options.window / 2);
    // While the line is broken the link may fail what is posted at once: with breaks, messages
    // are posted no faster than the line carries them, so that the later breaks find some.
    const bool paced = m_options.breaks > 0 && m_options.baud > 0;
    Clock::time_point notBefore = Clock::now();
    for (std::uint32_t id = 1; id <= m_options.messages; ++id) {
        const bool open = Wait("the controller's window", [&] {
            return id - 1 - m_pcSettled < m_options.window && (!m_options.interleaved || m_printerSettled >= id - 1);
        }, milliseconds(m_options.stallMs), true);
        if (!open) return;
        if (paced) {
            std::unique_lock<std::mutex> guard(m_lock);
            if (m_changed.wait_until(guard, notBefore, [&] { return m_abort; })) return;
            notBefore = std::max(notBefore, Clock::now() - WireTime(kMaxMessageSize, m_options.baud)) +
                        WireTime(m_codec.SizeOf(Direction::ToPrinter, id), m_options.baud);
        }
        m_ledger.Posted(id);
        Moved([&] { m_pcPosted = id; });
        PostRecord(TypeOf(Direction::ToPrinter, id), id, m_codec.Encode(Direction::ToPrinter, id));
        if (id % probeEvery == 0 || id == m_options.messages) PostProbe(id);
        if (id == std::max<std::uint32_t>(1, m_options.messages / 10)) m_result.peakRssAtTenthKb = PeakRssKb();
    }
}

bool Run::PrinterWindowOpen(std::uint32_t id) const {
    return id - 1 - m_printerSettled < m_options.window && (!m_options.interleaved || m_pcSettled >= id);
}

void Run::PrinterSender() {
    // Without a delivery for this long, the printer's messages still out are lost or given up:
    // what is queued has been handed out, and the link has had time to give up a half message.
    const milliseconds drain(m_options.abandonMs + m_options.quietMs + kLateDelayMs + 200);
    for (std::uint32_t id = 1; id <= m_options.messages; ++id) {
        Clock::time_point stalledSince = Clock::now();
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            if (m_abort) return;
            if (PrinterWindowOpen(id)) break;
            const std::uint64_t seen = m_generation;
            if (m_changed.wait_for(guard, drain, [&] { return m_abort || PrinterWindowOpen(id) || m_generation != seen; })) {
                if (m_generation != seen) stalledSince = Clock::now();
                continue;
            }
            guard.unlock();
            const bool drained = m_printer->Drained();
            guard.lock();
            if (drained && m_generation == seen && m_printerSettled < m_printerSent) {
                // Progress only when something was still out: a settle that changes nothing
                // must not keep a hung controller's side looking alive.
                m_printerSettled = m_printerSent;
                ++m_generation;
                stalledSince = Clock::now();
                m_changed.notify_all();
                continue;
            }
            if (Clock::now() - stalledSince > milliseconds(m_options.stallMs)) {
                guard.unlock();
                Bound("the printer's window: nothing moved for " + std::to_string(m_options.stallMs) + " ms");
                return;
            }
        }
        guard.unlock();
        const std::uint16_t type = TypeOf(Direction::ToController, id);
        std::vector<std::uint8_t> data = m_codec.Encode(Direction::ToController, id);
        std::lock_guard<std::mutex> sending(m_sendLock);
        Moved([&] { m_unreported.push_back(Unreported{id, type, data}); });
        m_printer->SendMessage(type, data);
        Moved([&] { m_printerSent = id; });
    }
}

// The breaks, each at a random time after the last and while messages are on the line.
void Run::BreakLines() {
    LineBreaker breaker(m_options.breaks, m_options.breakMinMs, m_options.breakMaxMs, m_options.seed);
    LineBreaker::Hooks hooks;
    auto stopped = [&] { return m_abort || m_stopBreaks; };
    hooks.pause = [&](milliseconds delay) {
        std::unique_lock<std::mutex> guard(m_lock);
        return !m_changed.wait_for(guard, delay, stopped);
    };
    hooks.untilBusy = [&] {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return stopped() || m_pcPosted > m_pcSettled || m_printerSent > m_printerSettled; });
        return !stopped();
    };
    hooks.breakLine = [&](std::string* error) { return BreakLine(error); };
    std::string error;
    breaker.Run(hooks, &error);
    if (!error.empty()) {
        m_result.breakError = error;
        Bound("a break of the line: " + error);
    }
}

bool Run::BreakLine(std::string* error) {
    std::lock_guard<std::mutex> sending(m_sendLock);
    std::uint32_t oldestOpen = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        oldestOpen = m_pcSettled + 1;
    }
    m_ledger.BreakBegins(oldestOpen);
    return m_printer->Break([&] {
        // What the old printer was given and never queued is gone with it, as is what it queued
        // and the controller does not have: the printer's side is done with all it sent.
        std::size_t neverQueued = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            neverQueued = m_unreported.size();
            m_unreported.clear();
        }
        m_ledger.NeverQueued(neverQueued);
        m_ledger.LineBroke();
        Moved([&] { m_printerSettled = std::max(m_printerSettled, m_printerSent); });
    }, error);
}

void Run::OnQueuedToPc(WORD type, const std::vector<BYTE>& data) {
    if (type == kEndMarkerType) return;
    std::uint32_t id = 0;
    std::size_t skipped = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The printer reports in the order it was given them; those before the one reported it
        // dropped (a linksim without its line drops what it is given).
        const auto same = std::find_if(m_unreported.begin(), m_unreported.end(),
                                       [&](const Unreported& given) { return given.type == type && given.data == data; });
        if (same != m_unreported.end()) {
            id = same->id;
            skipped = std::size_t(same - m_unreported.begin());
            m_unreported.erase(m_unreported.begin(), same + 1);
        }
    }
    if (skipped > 0) m_ledger.NeverQueued(skipped);
    m_ledger.QueuedToController(type, data, id);
    Moved([&] {
        if (skipped > 0) m_printerSettled = std::max(m_printerSettled, id - 1);
    });
}

void Run::OnCut(WORD type, const std::vector<BYTE>& data) {
    const std::uint32_t id = m_ledger.CutByPrinter(type, data);
    Moved([&] { m_printerSettled = std::max(m_printerSettled, id); });
}

void Run::ReaderLoop() {
    for (;;) {
        // Bounded in effect: Go posts the quit item on every way out.
        QueueItem* item = m_queue.Take(INFINITE);
        if (item == nullptr) continue;
        const DWORD id = item->m_id;
        if (id == WM_CONTROLLER_MESSAGE && item->m_pMessage != nullptr) {
            Handle(*item->m_pMessage);
            CMessageSL::Destroy(item->m_pMessage);
        }
        delete item;
        if (id == WM_QUIT) return;
    }
}

void Run::Handle(const CMessageSL& record) {
    const DWORD length = std::min<DWORD>(record.m_dataLength, MESSAGE_DATA_SIZE);
    const DWORD word = GetDataWord0(record);
    switch (record.m_type) {
        case LL_MSG_COMM_FAIL:
            if (length == 4 && word >= LL_FAIL_RX_TOO_LONG && word <= LL_FAIL_RX_DEVICE_ERROR) {
                m_ledger.ReceiveNotification(Reason(word - LL_FAIL_RX_TOO_LONG));
                Moved([&] {
                    // One message of the printer's is done with; which one, the ledger works out.
                    if (m_printerSettled < m_printerSent) ++m_printerSettled;
                });
            } else if (length == 0 || (length == 4 && word == LL_FAIL_NACK)) {
                const std::uint32_t failed = m_ledger.SendFailure(record.m_spare1);
                Moved([&] { m_pcSettled = std::max(m_pcSettled, failed); });
            } else {
                m_ledger.OtherFailureRecord();
            }
            return;
        case LL_MSG_POWER:
            Moved([&] {
                if (!m_probes.empty()) {
                    m_pcSettled = std::max(m_pcSettled, m_probes.front());
                    m_probes.pop_front();
                }
                ++m_probesAnswered;
            });
            return;
        case LL_MSG_DEVICE_ERROR:
            m_ledger.DeviceErrorRecord();
            return;
        default:
            break;
    }
    if (record.m_type == kEndMarkerType) {
        Moved([&] { m_endSeen = true; });
        return;
    }
    const std::uint32_t id = m_ledger.DeliveredToController(std::uint16_t(record.m_type), record.m_data, length);
    Moved([&] { m_printerSettled = std::max(m_printerSettled, id); });
}

// Finalize may itself be what hangs: it runs on a thread of its own, waited for with a bound.
bool Run::FinalizeBounded() {
    LLThread_AL* link = m_thread;
    m_thread = nullptr;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([link, done] {
        link->Finalize(nullptr);
        done->set_value();
    }).detach();
    if (finished.wait_for(milliseconds(m_options.stallMs)) == std::future_status::ready) return true;
    Bound("Finalize: did not return within " + std::to_string(m_options.stallMs) + " ms");
    return false;
}

SoakResult Run::Go() {
    const auto& pool = CMessageSL::GetPool();
    const std::uint32_t takenAtStart = std::uint32_t(pool.TakenCount());
    const std::uint32_t returnedAtStart = std::uint32_t(pool.ReturnedCount());

    PrinterEvents events;
    events.taken = [this](std::uint16_t type, const Bytes& data) { TakenByPrinter(type, data); };
    events.queued = [this](std::uint16_t type, const Bytes& data) { OnQueuedToPc(type, data); };
    events.cut = [this](std::uint16_t type, const Bytes& data) { OnCut(type, data); };
    std::string error;
    m_printer = m_options.OverLine() ? LinksimPrinter(m_options, std::move(events), &error)
                                     : EmbeddedPrinter(m_options, m_link, std::move(events), &error);
    if (!m_printer) {
        m_result.startError = error;
        return m_result;
    }

    const Clock::time_point start = Clock::now();
    if (StartLink()) {
        m_result.started = true;
        for (const simprinter::FaultName& named : simprinter::FaultNames()) {
            m_printer->SetFaultRate(named.fault, m_options.faultRates[std::size_t(named.fault)]);
        }
        std::thread printerSender([this] { PrinterSender(); });
        std::thread breaker;
        m_result.breaksAsked = m_options.breaks;
        if (m_options.breaks > 0) breaker = std::thread([this] { BreakLines(); });
        PcSender();
        printerSender.join();
        if (breaker.joinable()) {
            Moved([&] { m_stopBreaks = true; });
            breaker.join();
        }

        // The end, each step bounded: the send thread done with every message (its last power
        // report), the printer's model done with every message, then one message from the
        // printer with its faults off, behind everything it sent.
        const milliseconds bound(m_options.stallMs);
        Wait("the last power report", [&] { return m_probes.empty(); }, bound, false);
        if (!m_printer->WaitUntilIdle(bound)) Bound("the printer's model: still busy after " + std::to_string(bound.count()) + " ms");
        m_printer->ClearFaults();
        m_printer->SendMessage(kEndMarkerType, {BYTE(kEndMarkerType & 0xFF), 'E', 'N', 'D'});
        Wait("the printer's last message", [&] { return m_endSeen; }, bound, false);
        m_result.linkStatisticsRead = GetLinkStatistics(m_thread, &m_result.link, sizeof(m_result.link)) != FALSE;
        m_result.damage = m_printer->Damage();
    }
    if (m_thread != nullptr) m_result.finalizeReturned = FinalizeBounded();
    if (m_reader.joinable()) {
        m_queue.Post(WM_QUIT, nullptr, 0);  // behind every record still queued
        m_reader.join();
    }
    m_printer->Stop();
    m_ledger.NeverQueued(m_unreported.size());  // every report is in
    m_result.printerNote = m_printer->Note();
    m_result.printerFailure = m_printer->Failure();
    m_ledger.Finish();
    m_result.seconds = std::chrono::duration<double>(Clock::now() - start).count();

    m_result.tally = m_ledger.Get();
    if (m_result.finalizeReturned && m_countPool) {
        m_result.pool.taken = std::uint32_t(pool.TakenCount()) - takenAtStart;
        m_result.pool.returned = std::uint32_t(pool.ReturnedCount()) - returnedAtStart;
        m_result.pool.held = 0;  // every record taken from the queue has been given back
    }
    m_result.peakRssKb = PeakRssKb();
    return m_result;
}

}  // namespace

SoakResult RunSoak(const SoakOptions& options) {
    SoakResult result;
    std::unique_ptr<SettingsFile> settings;
    if (options.abandonGiven) {
        settings = std::make_unique<SettingsFile>(options.abandonMs);
        if (!settings->Ok()) {
            result.startError = "cannot write a settings file for --abandon-ms";
            return result;
        }
    }
    // The run outlives a Finalize that never returns (the process then ends without it).
    Run* run = new Run(options, 0, true);
    result = run->Go();
    if (result.finalizeReturned) delete run;
    return result;
}

LinksResult RunLinks(const SoakOptions& options) {
    LinksResult result;
    std::unique_ptr<SettingsFile> settings;
    if (options.abandonGiven) {
        settings = std::make_unique<SettingsFile>(options.abandonMs);
        if (!settings->Ok()) {
            result.total.startError = "cannot write a settings file for --abandon-ms";
            return result;
        }
    }
    const auto& pool = CMessageSL::GetPool();
    const std::uint32_t takenAtStart = std::uint32_t(pool.TakenCount());
    const std::uint32_t returnedAtStart = std::uint32_t(pool.ReturnedCount());
    const Clock::time_point start = Clock::now();
    result.links.resize(options.links);
    std::vector<std::thread> runs;
    for (std::uint32_t link = 0; link < options.links; ++link) {
        SoakOptions own = options;
        own.seed = options.seed + link;
        runs.emplace_back([own, link, &result] {
            Run* run = new Run(own, link, false);
            result.links[link] = run->Go();
            if (result.links[link].finalizeReturned) delete run;
        });
    }
    for (std::thread& run : runs) run.join();

    SoakResult& total = result.total;
    total.started = true;
    for (std::uint32_t link = 0; link < options.links; ++link) {
        const SoakResult& one = result.links[link];
        const std::string name = "link " + std::to_string(link) + ": ";
        if (!one.started) {
            total.started = false;
            if (total.startError.empty()) total.startError = name + one.startError;
        }
        AddTally(&total.tally, one.tally);
        total.linkStatisticsRead = link == 0 ? one.linkStatisticsRead : total.linkStatisticsRead && one.linkStatisticsRead;
        for (const LinkStatisticsCounter& counter : LINK_STATISTICS_COUNTERS) {
            total.link.*counter.member += one.link.*counter.member;
        }
        total.peakRssAtTenthKb = std::max(total.peakRssAtTenthKb, one.peakRssAtTenthKb);
        for (const std::string& bound : one.boundsPassed) total.boundsPassed.push_back(name + bound);
        total.finalizeReturned = total.finalizeReturned && one.finalizeReturned;
        total.damage.known = link == 0 ? one.damage.known : total.damage.known && one.damage.known;
        total.damage.damagedToPc += one.damage.damagedToPc;
        total.damage.undetectableToPc += one.damage.undetectableToPc;
        total.damage.damagedFromPc += one.damage.damagedFromPc;
        total.damage.undetectableFromPc += one.damage.undetectableFromPc;
        if (!one.printerFailure.empty()) {
            total.printerFailure += (total.printerFailure.empty() ? "" : "; ") + name + one.printerFailure;
        }
        if (total.printerNote.empty()) total.printerNote = one.printerNote;
    }
    if (total.finalizeReturned) {
        total.pool.taken = std::uint32_t(pool.TakenCount()) - takenAtStart;
        total.pool.returned = std::uint32_t(pool.ReturnedCount()) - returnedAtStart;
    }
    total.peakRssKb = PeakRssKb();
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

}  // namespace soak
