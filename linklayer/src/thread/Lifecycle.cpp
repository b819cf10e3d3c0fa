// The send thread object: construction, start, stop and destruction.

#include <cstdint>
#include <memory>
#include <string>

#include "driver/Driver_AL.h"
#include "driver/PacketCapture.h"
#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkOptions.h"
#include "receive/Receive.h"
#include "thread/LinkCounters.h"
#include "thread/LinkNames.h"
#include "thread/LinkSettings.h"
#include "thread/SendBudgets.h"
#include "trace/TraceChannel.h"
#include "win32/Registry.h"

LLThread_AL::LLThread_AL() : LLThread_AL(nullptr) {}

LLThread_AL::LLThread_AL(const LinkOptions* options)
    : m_Driver(nullptr),
      m_pDriverPair(new DriverPair),
      m_pReceiveThread(nullptr),
      m_hReceiveThread(INVALID_HANDLE_VALUE),
      m_pReceive(nullptr),
      m_pTrace(nullptr),
      m_EnableVH_Hndlr(nullptr),
      m_cSequenceNo(0),
      m_bReceiveRun(0),
      m_bMultiPacketSend(0),
      m_In_LL_PowerOn(0),
      m_pCounters(new LinkCounters),
      m_ackAwaited(ACK_NOT_AWAITED),
      m_dwReceiveAbandonMs(DEFAULT_RECEIVE_ABANDON_MS),
      m_nTimeoutsLeft(MAX_TIMEOUT_TRIES),
      m_nNaksLeft(MAX_NAK_TRIES),
      m_nPriority(THREAD_PRIORITY_TIME_CRITICAL),
      m_pCapture(nullptr),
      m_bNameClaimed(false) {
    LinkOptions defaults;
    InitLinkOptions(&defaults);
    const LinkOptions& given = options != nullptr ? *options : defaults;
    if (given.name != nullptr) m_LinkName = given.name;
    const std::wstring linkKey = LinkSettingsKey(m_LinkName);
    // The settings are read here, once for all their keys: one version of the file.
    win32::SettingsRead settings;
    m_dwReceiveAbandonMs = given.receiveAbandonMs != LINK_OPTION_FROM_SETTINGS ? given.receiveAbandonMs
                                                                                : ReadReceiveAbandonMs(linkKey);
    if (given.priority != LINK_PRIORITY_FROM_SETTINGS) {
        m_nPriority = given.priority;
    } else if (!ReadRealTime(linkKey)) {
        m_nPriority = THREAD_PRIORITY_NORMAL;
    }
    m_hInitDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hAckEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hNakEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hSendAllowed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hReceiveStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_bAutoDelete = TRUE;
    TraceSetup trace;
    trace.linkKey = linkKey;
    trace.trace = given.trace;
    trace.level = given.traceLevel;
    if (given.traceFile != nullptr) trace.file = given.traceFile;
    // A named link's lines go to its own file, never to another link's.
    trace.ownSink = !m_LinkName.empty();
    const std::wstring instance = m_LinkName.empty() ? std::wstring(L"LLBIN_TRACE") : L"LLBIN_TRACE." + m_LinkName;
    m_pTrace = new CTraceChannel(instance.c_str(), trace);
    m_pTrace->Trace(L"LLThread_AL::LLThread_AL: Constructed");
}

LLThread_AL::~LLThread_AL() {
    m_pTrace->Trace(L"ST: Destroing SendThread");
    DrainQueue();
    CloseHandle(m_hInitDone);
    CloseHandle(m_hAckEvent);
    CloseHandle(m_hNakEvent);
    CloseHandle(m_hSendAllowed);
    CloseHandle(m_hReceiveStop);
    delete m_pTrace;
    m_pTrace = nullptr;
    delete m_pCapture;
    delete m_pCounters;
    delete m_pDriverPair;
    // Last: a link that takes the name next finds nothing of this one open.
    if (m_bNameClaimed) ReleaseLinkName(m_LinkName);
}

void LLThread_AL::DrainQueue() {
    // Runs once the send thread has stopped taking: nothing else reads m_Queue now.
    while (QueueItem* item = m_Queue.Take(0)) {
        // A quit item's record belongs to Finalize's caller.
        if (item->m_id == WM_LL_MESSAGE) CMessageSL::Destroy(item->m_pMessage);
        delete item;
    }
}

namespace {

bool IsThreadPriority(int priority) {
    switch (priority) {
        case THREAD_PRIORITY_IDLE:
        case THREAD_PRIORITY_LOWEST:
        case THREAD_PRIORITY_BELOW_NORMAL:
        case THREAD_PRIORITY_NORMAL:
        case THREAD_PRIORITY_ABOVE_NORMAL:
        case THREAD_PRIORITY_HIGHEST:
        case THREAD_PRIORITY_TIME_CRITICAL:
            return true;
        default:
            return false;
    }
}

// Why options cannot make a link (for the trace line), or null.
const WCHAR* OptionsProblem(const LinkOptions& options, std::wstring& name) {
    if (options.cbSize != sizeof(LinkOptions)) return L"the options' size is not sizeof(LinkOptions)";
    if (options.name != nullptr && options.name[0] != 0) {
        // Read no further than one past the longest name: a longer one is refused anyway.
        for (const WCHAR* c = options.name; *c != 0 && name.size() <= LINK_NAME_MAX; ++c) name += *c;
        if (const WCHAR* problem = LinkNameProblem(name)) return problem;
    }
    if (options.receiveAbandonMs != LINK_OPTION_FROM_SETTINGS &&
        (options.receiveAbandonMs < MIN_RECEIVE_ABANDON_MS || options.receiveAbandonMs > MAX_RECEIVE_ABANDON_MS)) {
        return L"receiveAbandonMs is outside 10..60000";
    }
    if (options.trace != LINK_OPTION_FROM_SETTINGS && options.trace > 1) return L"trace is neither 0 nor 1";
    if (options.traceFile != nullptr && options.traceFile[0] == 0) return L"traceFile is empty";
    if (options.captureFile != nullptr && options.captureFile[0] == 0) return L"captureFile is empty";
    if (options.priority != LINK_PRIORITY_FROM_SETTINGS && !IsThreadPriority(options.priority)) {
        return L"priority is no THREAD_PRIORITY_* value";
    }
    return nullptr;
}

// A refusal, on the default trace channel: the link that would have had its own never was.
void TraceRefusal(const std::wstring& name, const WCHAR* reason, DWORD error) {
    CTraceChannel trace(L"LLBIN_TRACE");
    trace.Trace(L"CreateLinkLayerThreadEx: link \"%ls\" refused, %ls, error %d", PrintableLinkName(name).c_str(),
                reason, error);
}

}  // namespace

extern "C" LLThread_AL* CreateLinkLayerThread() { return CreateLinkLayerThreadEx(nullptr); }

extern "C" LLThread_AL* CreateLinkLayerThreadEx(const LinkOptions* options) {
    std::wstring name;
    std::unique_ptr<PacketCapture> capture;
    if (options != nullptr) {
        if (const WCHAR* problem = OptionsProblem(*options, name)) {
            TraceRefusal(name, problem, ERROR_INVALID_PARAMETER);
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (!name.empty() && !ClaimLinkName(name)) {
            TraceRefusal(name, L"a running link has that name", ERROR_ALREADY_EXISTS);
            SetLastError(ERROR_ALREADY_EXISTS);
            return nullptr;
        }
        if (options->captureFile != nullptr) {
            DWORD error = ERROR_SUCCESS;
            capture = PacketCapture::Open(options->captureFile, &error);
            if (!capture) {
                if (!name.empty()) ReleaseLinkName(name);
                TraceRefusal(name, L"its capture file cannot be opened", error);
                SetLastError(error);
                return nullptr;
            }
        }
    }
    LLThread_AL* thread = new LLThread_AL(options);
    thread->m_bNameClaimed = !name.empty();
    thread->m_pCapture = capture.release();
    thread->m_pTrace->Trace(L"CreateLinkLayerThread 1");
    if (!thread->CreateThread(CREATE_SUSPENDED, 0, nullptr)) {
        // Waiting for a start handshake that never comes would hang the host for good.
        const DWORD error = GetLastError();
        thread->m_pTrace->Trace(L"CreateLinkLayerThread: CreateThread failed, error %d", error);
        delete thread;
        SetLastError(error);
        return nullptr;
    }
    thread->SetThreadPriority(thread->m_nPriority);
    thread->ResumeThread();
    WaitForSingleObject(thread->m_hInitDone, INFINITE);
    // The low 32 bits on a 64-bit build: the line keeps its 32-bit form.
    thread->m_pTrace->Trace(L"CreateLinkLayerThread ret 0x%x",
                            static_cast<unsigned>(reinterpret_cast<uintptr_t>(thread)));
    return thread;
}

BOOL LLThread_AL::InitInstance() {
    MSG message;
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    m_pTrace->Trace(L"%ls", L"ST: InitInstance");
    SetEvent(m_hInitDone);
    return TRUE;
}

BOOL LLThread_AL::Finalize(CMessageSL* record) {
    m_pTrace->Trace(L"ST: Finalize");
    if (GetCurrentThreadId() == m_nThreadID) {
        m_pTrace->Trace(L"ST: Finalize called on the send thread itself, refused");
        return FALSE;
    }
    HANDLE thread = nullptr;
    // The duplicate stays valid after the object has deleted itself with its handle.
    DuplicateHandle(GetCurrentProcess(), m_hThread, GetCurrentProcess(), &thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    m_Queue.Post(WM_QUIT, record, 1);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return TRUE;
}

int LLThread_AL::ExitInstance() {
    // The receive thread goes first: until it has ended it may still reset the acknowledgement
    // handling through m_Driver.
    m_bReceiveRun = 0;
    SetEvent(m_hReceiveStop);
    // Only a handle we hold is waited on: INVALID_HANDLE_VALUE is also the current-process
    // pseudo-handle, on which a wait never ends.
    if (m_hReceiveThread != INVALID_HANDLE_VALUE && m_hReceiveThread != nullptr) {
        // An idle receive thread waits in the device with no time-out: its call is ended here.
        // A cancel that comes before the call has begun finds none, so it is repeated until
        // the thread has ended; a device that cannot end its calls ends them by its time-out.
        do {
            CancelSynchronousIo(m_hReceiveThread);
        } while (WaitForSingleObject(m_hReceiveThread, RECEIVE_CANCEL_RETRY_MS) == WAIT_TIMEOUT);
        CloseHandle(m_hReceiveThread);
        m_hReceiveThread = INVALID_HANDLE_VALUE;
    }
    m_pReceiveThread = nullptr;
    if (m_Driver != nullptr) {
        m_Driver->PowerOff();
        ReleaseDriverInstance(m_Driver);
        m_Driver = nullptr;
    }
    // Nothing is sent or received any more: the capture is whole.
    delete m_pCapture;
    m_pCapture = nullptr;
    m_pTrace->Trace(L"ST: ExitInstance !");
    return CWinThread::ExitInstance();
}
