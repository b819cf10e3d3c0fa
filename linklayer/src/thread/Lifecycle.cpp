// The send thread object: construction, start, stop and destruction.

#include <cstdint>

#include "driver/Driver_AL.h"
#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkOptions.h"
#include "receive/Receive.h"
#include "thread/LinkCounters.h"
#include "thread/LinkSettings.h"
#include "thread/SendBudgets.h"
#include "trace/TraceChannel.h"
#include "win32/Registry.h"

LLThread_AL::LLThread_AL()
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
      m_nNaksLeft(MAX_NAK_TRIES) {
    // The settings are read here, once for all their keys: one version of the file.
    win32::SettingsRead settings;
    m_dwReceiveAbandonMs = ReadReceiveAbandonMs();
    m_hInitDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hAckEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hNakEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hSendAllowed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hReceiveStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_bAutoDelete = TRUE;
    m_pTrace = new CTraceChannel(L"LLBIN_TRACE");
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
    delete m_pCounters;
    delete m_pDriverPair;
}

void LLThread_AL::DrainQueue() {
    // Runs once the send thread has stopped taking: nothing else reads m_Queue now.
    while (QueueItem* item = m_Queue.Take(0)) {
        // A quit item's record belongs to Finalize's caller.
        if (item->m_id == WM_LL_MESSAGE) CMessageSL::Destroy(item->m_pMessage);
        delete item;
    }
}

extern "C" LLThread_AL* CreateLinkLayerThread() {
    LLThread_AL* thread = new LLThread_AL;
    thread->m_pTrace->Trace(L"CreateLinkLayerThread 1");
    if (!thread->CreateThread(CREATE_SUSPENDED, 0, nullptr)) {
        // Waiting for a start handshake that never comes would hang the host for good.
        thread->m_pTrace->Trace(L"CreateLinkLayerThread: CreateThread failed, error %d", GetLastError());
        delete thread;
        return nullptr;
    }
    thread->SetThreadPriority(THREAD_PRIORITY_TIME_CRITICAL);
    thread->ResumeThread();
    WaitForSingleObject(thread->m_hInitDone, INFINITE);
    // The low 32 bits on a 64-bit build: the line keeps its 32-bit form.
    thread->m_pTrace->Trace(L"CreateLinkLayerThread ret 0x%x",
                            static_cast<unsigned>(reinterpret_cast<uintptr_t>(thread)));
    return thread;
}

extern "C" LLThread_AL* CreateLinkLayerThreadEx(const LinkOptions* options) {
    if (options != nullptr && options->cbSize != sizeof(LinkOptions)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateLinkLayerThread();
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
    m_pTrace->Trace(L"ST: ExitInstance !");
    return CWinThread::ExitInstance();
}
