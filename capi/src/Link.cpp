/*
 * Runs one link between the C interface and the link layer. Open creates the send thread object,
 * posts the init record and a power query, and waits for the first power report. Messages then go
 * out through Post into the thread's queue; the link's reports come back through m_inbox, where
 * Receive turns each into a pl_record. Calls that use the thread object or the printer hold m_lock
 * shared, while Close takes it exclusively, ends the threads, wakes the taker and stops the
 * printer last.
 */
#include "Link.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Text.h"
#include "linkdriver/LinkDevice.h"
#include "linklayer/LinkStatistics.h"
#include "printer/FaultNames.h"

namespace printerlink {

namespace {

// The text "no power report within 5 s" in Open states this value too, so the two change together.
const DWORD kOpenWaitMs = 5000;
const DWORD kPrintMessageType = 0x7129;
// Posted to the inbox by Close: wakes a taker, who returns PL_E_CLOSED.
const DWORD kClosedItem = WM_QUIT;
// The system's codes that the platform layer does not name.
const DWORD kErrorConnectionRefused = 1225;

// Puts '?' for whatever is not printable ASCII, which keeps the error text valid UTF-8 without a
// conversion that could fail.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    return out;
}

std::string DeviceErrorText(DWORD error) {
    struct Known {
        DWORD error;
        const char* text;
    };
    static const Known kKnown[] = {
        {ERROR_FILE_NOT_FOUND, "no such device"},
        {ERROR_PATH_NOT_FOUND, "no such path"},
        {ERROR_ACCESS_DENIED, "access denied"},
        {ERROR_SHARING_VIOLATION, "the device is in use"},
        {ERROR_NOT_SUPPORTED, "not a link device (not a serial line)"},
        {ERROR_INVALID_PARAMETER, "bad device path or line settings"},
        {ERROR_GEN_FAILURE, "the device does not work"},
        {ERROR_DEVICE_NOT_CONNECTED, "the device is not connected"},
        {kErrorConnectionRefused, "connection refused"},
    };
    // A listed code gives words and number, such as "access denied (error 5)"; another gives the
    // number alone.
    for (const Known& known : kKnown) {
        if (known.error == error) return std::string(known.text) + " (error " + std::to_string(error) + ")";
    }
    return "error " + std::to_string(error);
}

// Why the device does not open, learned by opening it once; 0 when it opens.
DWORD OpenError(const std::wstring& path) {
    // Share mode 0 asks for the device exclusively, so the probe must run after the link has let
    // go of it; otherwise it would report the link's own hold as the error.
    HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(device);
    return 0;
}

// Helps FillRecord tell the link's own failure records from a printer's message that has the same
// type and four bytes of data.
bool IsKnownFailureWord(DWORD word) {
    return word == LL_FAIL_NACK || word == LL_FAIL_RX_TOO_LONG || word == LL_FAIL_RX_ABANDONED ||
           word == LL_FAIL_RX_DEVICE_ERROR;
}

// The closing item carries no message, hence the null test.
void GiveBack(QueueItem* item) {
    if (item->m_pMessage != nullptr) CMessageSL::Destroy(item->m_pMessage);
    delete item;
}

}  // namespace

CMessageSL* ReplyHintHandler::CreatePrintMsg(CMessageSL* received) {
    CMessageSL* print = CMessageSL::Create(0, 0, kPrintMessageType);
    print->m_data[0] = BYTE(kPrintMessageType & 0xFF);
    // One byte is already taken by the type's low byte (0x29), so at most MESSAGE_DATA_SIZE - 1
    // bytes of the hint fit. A hint of 10 bytes gives an answer of 11.
    const DWORD n = std::min<DWORD>(received->m_dataLength, MESSAGE_DATA_SIZE - 1);
    std::memcpy(print->m_data + 1, received->m_data, n);
    print->m_dataLength = n + 1;
    return print;
}

// The text pointers set in out->options point into out's own strings, so out must stay in place
// and alive while the options are in use. With null options the values from InitLinkOptions stand.
pl_status ConvertOptions(const pl_options* options, WideOptions* out) {
    InitLinkOptions(&out->options);
    if (options == nullptr) return PL_OK;
    // Tested before any other field is read, because a caller built with another layout would have
    // those fields elsewhere.
    if (options->struct_size != sizeof(pl_options)) {
        return Fail(PL_E_OPTIONS, "struct_size is " + std::to_string(options->struct_size) + ", not sizeof(pl_options)");
    }
    struct Text {
        const char* utf8;
        std::wstring* wide;
        LPCWSTR* field;
        const char* what;
    };
    const Text texts[] = {{options->name, &out->name, &out->options.name, "name"},
                          {options->trace_file, &out->traceFile, &out->options.traceFile, "trace_file"},
                          {options->capture_file, &out->captureFile, &out->options.captureFile, "capture_file"}};
    for (const Text& text : texts) {
        if (text.utf8 == nullptr) continue;
        if (!Utf8ToWide(text.utf8, text.wide)) return Fail(PL_E_ARGUMENT, std::string(text.what) + " is not UTF-8");
        *text.field = text.wide->c_str();
    }
    // The numbers pass as they are. A refusal comes later, when CreateLinkLayerThreadEx fails with
    // ERROR_INVALID_PARAMETER and Open returns PL_E_OPTIONS.
    out->options.receiveAbandonMs = options->receive_abandon_ms;
    out->options.trace = options->trace;
    out->options.traceLevel = options->trace_level;
    out->options.priority = options->priority;
    return PL_OK;
}

void FillRecord(const CMessageSL& message, pl_record* record) {
    // Fields that a kind does not use read 0. The data array is not cleared, so only its first
    // size bytes have a meaning.
    std::memset(record, 0, offsetof(pl_record, data));
    // Read even when m_dataLength is 0: power and device error records are recognised by that zero
    // length, yet their value is in this word.
    const DWORD word = GetDataWord0(message);
    // The link's own records carry no data, or (a failure) one known word; a printer's message
    // has at least its type's low byte, and may have any type, 240 too.
    const bool linkRecord = message.m_dataLength == 0 ||
                            (message.m_type == LL_MSG_COMM_FAIL && message.m_dataLength == 4 && IsKnownFailureWord(word));
    if (linkRecord) {
        switch (message.m_type) {
            case LL_MSG_COMM_FAIL:
                // Our messages' ids are never 0: a failure without one is the receive side's.
                if (message.m_dataLength == 0 && message.m_spare1 != 0) {
                    record->kind = PL_RECORD_SEND_FAILED;
                    record->id = message.m_spare1;
                    record->reason = PL_SEND_NOT_ACKNOWLEDGED;
                } else if (message.m_dataLength == 4 && word == LL_FAIL_NACK) {
                    record->kind = PL_RECORD_SEND_FAILED;
                    record->id = message.m_spare1;
                    record->reason = PL_SEND_NACK;
                } else {
                    // The link's word becomes the reason without translation, so the LL_FAIL_RX_
                    // values and the PL_DROP_ values have to stay equal.
                    record->kind = PL_RECORD_DROPPED;
                    record->reason = message.m_dataLength == 0 ? PL_DROP_RECEIVE_FAULT : word;
                }
                return;
            case LL_MSG_POWER:
                // For example, 4 comes out as 1 (on), while 7 stays 7.
                record->kind = PL_RECORD_POWER;
                // The link reports states 0..2 as 3..5, and an unknown one as it came.
                record->power = word >= 3 && word <= 5 ? word - 3 : word;
                return;
            case LL_MSG_DEVICE_ERROR:
                record->kind = PL_RECORD_DEVICE_ERROR;
                record->error = word;
                return;
            case LL_MSG_POWER_ON_DONE:
                record->kind = PL_RECORD_POWER_ON_DONE;
                return;
            // An empty record of another type is passed on below as a message of size 0.
            default:
                break;
        }
    }
    record->kind = PL_RECORD_MESSAGE;
    record->type = message.m_type;
    // Keeps the copy within record->data, whatever length the message states.
    record->size = std::min<DWORD>(message.m_dataLength, PL_MESSAGE_MAX);
    std::memcpy(record->data, message.m_data, record->size);
}

pl_status Link::Open(const std::wstring& device, const WideOptions* options,
                     std::unique_ptr<simprinter::SimulatedPrinter> printer, std::shared_ptr<Link>* out) {
    // The constructor is private, which rules out std::make_shared. An early return drops this
    // only reference, and ~Link then stops the printer, which is why the printer is moved in
    // first.
    std::shared_ptr<Link> link(new Link());
    link->m_printer = std::move(printer);
    // Belongs to this function until it is posted, so the failure paths before that destroy it.
    CMessageSL* init = CMessageSL::Create(0, 0, LL_MSG_INIT);
    if (!FillInitRecord(*init, 0, device.c_str(), &link->m_handler)) {
        CMessageSL::Destroy(init);
        return Fail(PL_E_ARGUMENT, "the device path is longer than " + std::to_string(LL_INIT_PATH_UNITS - 1) +
                                       " characters");
    }
    // Clears the code left by an earlier call, so that it is not taken for the reason of a failed
    // creation.
    SetLastError(0);
    link->m_thread = CreateLinkLayerThreadEx(&options->options);
    if (link->m_thread == nullptr) {
        CMessageSL::Destroy(init);
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_PARAMETER) return Fail(PL_E_OPTIONS, "a size, name or value out of range");
        if (error == ERROR_ALREADY_EXISTS) return Fail(PL_E_NAME_IN_USE);
        if (options->options.captureFile != nullptr) {
            return Fail(PL_E_CAPTURE, "the capture file cannot be opened (error " + std::to_string(error) + ")");
        }
        return Fail(PL_E_START, "error " + std::to_string(error));
    }
    // Set before the init record is posted, since the link may report as soon as it handles that
    // record.
    link->m_thread->m_pControllerQueue = &link->m_inbox;
    // Has the same priority, 1, as the query that Power posts next, so the query does not outrank
    // it.
    link->m_thread->m_Queue.Post(WM_LL_MESSAGE, init, 1);
    // The device opens twice, once for each of the link's threads: the receive thread reports a
    // failed open with its error; the send thread's failed open leaves the power query unanswered.
    link->Power(PL_POWER_QUERY);
    const DWORD start = GetTickCount();
    DWORD error = 0;
    bool answered = false;
    for (;;) {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 is
        // 512 ms. The test that follows keeps kOpenWaitMs - passed above 0, so 1200 ms passed
        // leaves a wait of 3800.
        const DWORD passed = GetTickCount() - start;
        if (passed >= kOpenWaitMs) break;
        QueueItem* item = link->m_inbox.Take(kOpenWaitMs - passed);
        if (item == nullptr) break;
        CMessageSL* message = item->m_pMessage;
        // Frees the item alone; its message is destroyed below or kept in m_early. Close has not
        // run yet, so this is not the closing item.
        delete item;
        pl_record record;
        FillRecord(*message, &record);
        // This report answers Open's own query, so it is used up here and the taker does not see
        // it.
        if (record.kind == PL_RECORD_POWER) {
            CMessageSL::Destroy(message);
            answered = true;
            break;
        }
        if (record.kind == PL_RECORD_DEVICE_ERROR) {
            CMessageSL::Destroy(message);
            error = record.error;
            break;
        }
        link->m_early.push_back(message);
    }
    if (!answered) {
        // Waits for the link's threads to end before OpenError tries the device again.
        link->Close();
        // Probes only when the link reported no error of its own. If the probe opens the device,
        // error stays 0 and the text says that no report came.
        if (error == 0 && !link->m_printer) error = OpenError(device);
        std::string detail = Narrow(device) + ": ";
        detail += error != 0 ? DeviceErrorText(error) : "no power report within 5 s";
        return Fail(PL_E_DEVICE, detail);
    }
    *out = std::move(link);
    return PL_OK;
}

Link::~Link() {
    // Does nothing more if the link is already closed. It has to come before the clean-up, so that
    // the link's threads post nothing after the inbox is emptied.
    Close();
    for (CMessageSL* message : m_early) CMessageSL::Destroy(message);
    while (QueueItem* item = m_inbox.Take(0)) GiveBack(item);
}

pl_status Link::Post(DWORD type, const void* data, size_t size, int priority, DWORD spare1) {
    // Several senders can hold this at once, while Close cannot take the thread object away
    // between the null test and the post.
    std::shared_lock<std::shared_mutex> guard(m_lock);
    if (m_thread == nullptr) return Fail(PL_E_HANDLE);
    CMessageSL* message = CMessageSL::Create(0, 0, type);
    message->m_priority = priority;
    // A failure record brings this value back, and FillRecord reports it as the id; 0 means that
    // the message has none.
    message->m_spare1 = spare1;
    // Has no bound of its own: Send limits size to PL_MESSAGE_MAX, and Power passes 4.
    if (size > 0) std::memcpy(message->m_data, data, size);
    message->m_dataLength = DWORD(size);
    m_thread->m_Queue.Post(WM_LL_MESSAGE, message, priority);
    return PL_OK;
}

pl_status Link::Send(uint32_t type, const void* data, size_t size, int priority, uint32_t* id) {
    if (size == 0 || size > PL_MESSAGE_MAX) {
        return Fail(PL_E_SIZE, "a message of " + std::to_string(size) + " bytes");
    }
    if (data == nullptr) return Fail(PL_E_ARGUMENT, "data is null");
    if (priority < 0 || priority >= QUEUE_PRIORITIES) {
        return Fail(PL_E_ARGUMENT, "priority " + std::to_string(priority) + " is not 0, 1 or 2");
    }
    // The atomic counter gives concurrent senders different ids without a lock. A message that
    // Post refuses uses one up too, so ids can have gaps.
    uint32_t next = m_nextId.fetch_add(1);
    if (next == 0) next = m_nextId.fetch_add(1);  // after 2^32 messages: 0 stays "no id"
    const pl_status status = Post(type, data, size, priority, next);
    // A refused message leaves the caller's *id as it was.
    if (status == PL_OK && id != nullptr) *id = next;
    return status;
}

pl_status Link::Receive(uint32_t timeoutMs, pl_record* record) {
    bool idle = false;
    // The first caller turns the flag from false to true; a second one fails at once instead of
    // waiting. The flag also guards m_early, which has no lock of its own.
    if (!m_taking.compare_exchange_strong(idle, true)) return Fail(PL_E_BUSY);
    // Clears the flag on every way out. Without it, one time-out would leave the link busy for
    // good.
    struct Release {
        std::atomic<bool>& taking;
        ~Release() { taking = false; }
    } release{m_taking};
    CMessageSL* message = nullptr;
    // These arrived before anything now in the inbox, so they go first, and without waiting.
    if (!m_early.empty()) {
        message = m_early.front();
        m_early.pop_front();
    } else {
        // Waits without m_lock. Close needs that lock exclusively, so a taker that held it would
        // keep out the very call that has to wake it.
        QueueItem* item = m_inbox.Take(timeoutMs == PL_INFINITE ? INFINITE : timeoutMs);
        if (item == nullptr) return Fail(PL_E_TIMEOUT);
        if (item->m_id == kClosedItem) {
            // For any taker after this one.
            m_inbox.Post(kClosedItem, nullptr, QUEUE_PRIORITIES - 1);
            delete item;
            return Fail(PL_E_CLOSED);
        }
        message = item->m_pMessage;
        delete item;
    }
    FillRecord(*message, record);
    CMessageSL::Destroy(message);
    return PL_OK;
}

pl_status Link::Power(int command) {
    if (command != PL_POWER_OFF && command != PL_POWER_ON && command != PL_POWER_QUERY) {
        return Fail(PL_E_ARGUMENT, "power command " + std::to_string(command));
    }
    // The command goes as a four-byte word, low byte first: PL_POWER_QUERY is 02 00 00 00. It is
    // posted with id 0.
    BYTE word[4] = {BYTE(command), 0, 0, 0};
    return Post(LL_MSG_POWER, word, sizeof(word), 1, 0);
}

// Checks size and count only. The order of the fields is not checked here, so a new counter must
// go to the same place in both.
static_assert(sizeof(pl_statistics) == sizeof(LinkStatistics) &&
                  sizeof(pl_statistics) / sizeof(uint64_t) == LINK_STATISTICS_COUNTER_COUNT,
              "pl_statistics has a field for each of the link's counters, in their order");

pl_status Link::Statistics(pl_statistics* statistics) {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    if (m_thread == nullptr) return Fail(PL_E_HANDLE);
    LinkStatistics counts{};
    if (!GetLinkStatistics(m_thread, &counts, sizeof(counts))) return Fail(PL_E_INTERNAL, "GetLinkStatistics failed");
    uint64_t values[LINK_STATISTICS_COUNTER_COUNT];
    // Values are placed by their position in LINK_STATISTICS_COUNTERS, not by name. The caller's
    // structure is written only after all of them have been read.
    for (std::size_t i = 0; i < LINK_STATISTICS_COUNTER_COUNT; ++i) values[i] = counts.*LINK_STATISTICS_COUNTERS[i].member;
    std::memcpy(statistics, values, sizeof(values));
    return PL_OK;
}

void Link::Close() {
    // Waits for the calls that hold the lock shared. Those that come later find m_thread null and
    // return PL_E_HANDLE.
    std::unique_lock<std::shared_mutex> guard(m_lock);
    if (m_thread != nullptr) {
        m_thread->Finalize(nullptr);  // waits for the link's threads; the object is gone afterwards
        m_thread = nullptr;
        // Only the Close that ended the thread posts this item, and Receive puts it back each
        // time, so later takers meet it too.
        m_inbox.Post(kClosedItem, nullptr, QUEUE_PRIORITIES - 1);
    }
    // Comes after Finalize, so the printer outlives the threads that talk to it. It is outside the
    // test above because Open can fail before there is a thread, and the printer must stop then as
    // well.
    if (m_printer) {
        m_printer->Stop();
        m_printer.reset();
    }
}

// Runs call under the shared lock, so the printer cannot be destroyed meanwhile; call must not
// close the link, as Close would wait for this same lock. The thread is tested first, so a closed
// simulated link gives PL_E_HANDLE and not PL_E_NOT_SIMULATED.
template <typename Call>
pl_status Link::WithPrinter(Call call) {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    if (m_thread == nullptr) return Fail(PL_E_HANDLE);
    if (!m_printer) return Fail(PL_E_NOT_SIMULATED);
    return call(*m_printer);
}

pl_status Link::PrinterSend(uint32_t type, const void* data, size_t size) {
    if (size == 0 || size > PL_MESSAGE_MAX) return Fail(PL_E_SIZE, "a message of " + std::to_string(size) + " bytes");
    if (data == nullptr) return Fail(PL_E_ARGUMENT, "data is null");
    // The cast to WORD below would otherwise cut the type: 0x17128 would go out as 0x7128, the
    // reply hint.
    if (type > 0xFFFF) return Fail(PL_E_ARGUMENT, "a printer's message type has 16 bits");
    const BYTE* bytes = static_cast<const BYTE*>(data);
    return WithPrinter([&](simprinter::SimulatedPrinter& printer) {
        printer.SendMessage(WORD(type), std::vector<BYTE>(bytes, bytes + size));
        return PL_OK;
    });
}

pl_status Link::PrinterFault(const char* kind, unsigned count) {
    if (kind == nullptr) return Fail(PL_E_ARGUMENT, "kind is null");
    const std::string name = kind;
    const simprinter::FaultName* fault = simprinter::FindFault(name);
    // Past this test a null fault means "receive-error", which is set up as a device error and not
    // as a named fault.
    if (fault == nullptr && name != "receive-error") {
        return Fail(PL_E_FAULT_KIND, "'" + name + "': one of " + simprinter::FaultNameList(false) + ", receive-error");
    }
    return WithPrinter([&](simprinter::SimulatedPrinter& printer) {
        if (fault == nullptr) {  // the next receive calls fail as a broken device's do
            if (count == 0) {
                printer.SetDeviceErrorRate(IOCTL_LINK_RECEIVE_PACKET, 1.0, ERROR_GEN_FAILURE);
            } else {
                // One entry for each call: a count of 3 scripts the numbers 1, 2 and 3.
                for (unsigned nth = 1; nth <= count; ++nth) {
                    printer.ScriptDeviceError(IOCTL_LINK_RECEIVE_PACKET, nth, ERROR_GEN_FAILURE);
                }
            }
        } else if (count == 0) {
            // A rate of 1.0 makes the fault hit every matching event, which is what a count of 0
            // asks for.
            printer.SetFaultRate(fault->fault, 1.0);
        } else {
            printer.ScriptFault(fault->fault, count);
        }
        return PL_OK;
    });
}

pl_status Link::PrinterClear() {
    return WithPrinter([](simprinter::SimulatedPrinter& printer) {
        printer.ClearFaults();
        return PL_OK;
    });
}

pl_status Link::PrinterCapture(const char* path) {
    return WithPrinter([&](simprinter::SimulatedPrinter& printer) {
        if (path == nullptr) {
            printer.StopCapture();
            return PL_OK;
        }
        if (!printer.StartCapture(path)) {
            // When the capture gives no reason, the path with a general text is used, so the
            // caller still learns which file failed.
            const std::string why = linkcapture::FirstCaptureFailureText();
            return Fail(PL_E_CAPTURE, why.empty() ? std::string(path) + ": cannot be written" : why);
        }
        return PL_OK;
    });
}

}  // namespace printerlink
