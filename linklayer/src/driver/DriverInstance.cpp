// Driver instances: creation, opening and release under their link's lock.

#include <atomic>
#include <mutex>

#include "driver/Driver_AL.h"
#include "linkdriver/SerialLineDriver.h"
#include "trace/TraceChannel.h"

namespace {

// Every link's instances together; for diagnostics only, nothing waits on it.
std::atomic<LONG> g_nDriverInstancesAlive{0};

// This library's serial line driver is registered once per process, by the first open of a line
// path that nothing served; the flag says it is done.
std::once_flag g_lineDriverOnce;
std::atomic<bool> g_lineDriverRegistered{false};

// A tty, a pty or tcp:HOST:PORT, well formed or not: the serial line driver's to answer.
bool IsLinePath(const std::wstring& path) {
    linkdriver::LineSettings settings;
    std::string error;
    return linkdriver::ParseLinePath(path, &settings, &error) || !error.empty();
}

HANDLE OpenDevice(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

DriverPair::DriverPair() : m_nDriverInstances(0) { InitializeCriticalSection(&m_csDriver); }

DriverPair::~DriverPair() { DeleteCriticalSection(&m_csDriver); }

LONG DriverPair::Instances() {
    EnterCriticalSection(&m_csDriver);
    const LONG count = m_nDriverInstances;
    LeaveCriticalSection(&m_csDriver);
    return count;
}

Driver_AL::Driver_AL(CTraceChannel* trace, DriverPair* pair)
    : m_hDevice(INVALID_HANDLE_VALUE), m_pTrace(trace), m_pPair(pair) {}

Driver_AL::~Driver_AL() {
    // A failed or missing Open leaves INVALID_HANDLE_VALUE, so there is nothing to close.
    if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);
}

void Driver_AL::Open(const std::wstring& path) {
    EnterCriticalSection(&m_pPair->m_csDriver);
    const bool lineDriverBefore = g_lineDriverRegistered.load();
    m_hDevice = OpenDevice(path);
    // Every controller gets real lines: when nothing serves a line path, the serial line driver
    // linked into this library is registered and the path opened again. A host that registered
    // the driver itself (with its own capture and trace) keeps it, since its driver answers;
    // only a missing tty answers like no driver at all, and then this library's driver takes
    // the line paths over and fails the open the same way. Links opening at once register it
    // once; one whose open failed before another link had registered it opens again too.
    if (m_hDevice == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND && !lineDriverBefore &&
        IsLinePath(path)) {
        bool registeredHere = false;
        std::call_once(g_lineDriverOnce, [&] {
            linkdriver::RegisterSerialLineDriver();
            g_lineDriverRegistered = true;
            registeredHere = true;
        });
        if (registeredHere) {
            m_pTrace->Trace(L"DR: Open %ls: nothing served it, the serial line driver is registered", path.c_str());
        }
        m_hDevice = OpenDevice(path);
    }
    if (m_hDevice == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        m_pTrace->Trace(L"DR: Open %ls Error=%d", path.c_str(), error);
        LeaveCriticalSection(&m_pPair->m_csDriver);
        throw DeviceIoException(L"DR: Open Driver - DeviceIoException", error);
    }
    m_pTrace->Trace(L"DR: Open %ls Success", path.c_str());
    LeaveCriticalSection(&m_pPair->m_csDriver);
}

Driver_AL* CreateDriverInstance(std::wstring path, CTraceChannel* trace, DriverPair* pair) {
    EnterCriticalSection(&pair->m_csDriver);
    ++pair->m_nDriverInstances;
    LeaveCriticalSection(&pair->m_csDriver);
    ++g_nDriverInstancesAlive;
    Driver_AL* driver = new Driver_AL(trace, pair);
    bool opened = false;
    DWORD error = ERROR_GEN_FAILURE;
    try {
        driver->Open(path);
        opened = true;
    } catch (const DeviceIoException& e) {
        if (e.m_dwError != ERROR_SUCCESS) error = e.m_dwError;
    } catch (...) {
    }
    if (!opened) {
        trace->Trace(L"DR: Error CreateDriverInstance");
        ReleaseDriverInstance(driver);
        // The caller can tell why: the receive thread reports the open's error.
        SetLastError(error);
        return nullptr;
    }
    trace->Trace(L"DR: Success CreateDriverInstance");
    return driver;
}

void ReleaseDriverInstance(Driver_AL* driver) {
    if (driver == nullptr) return;
    DriverPair* pair = driver->m_pPair;
    delete driver;
    EnterCriticalSection(&pair->m_csDriver);
    --pair->m_nDriverInstances;
    LeaveCriticalSection(&pair->m_csDriver);
    --g_nDriverInstancesAlive;
}

LONG DriverInstancesAlive() { return g_nDriverInstancesAlive.load(); }

Driver_AL* DuplicateDriverInstance(const Driver_AL& first, CTraceChannel* trace) {
    DriverPair* pair = first.m_pPair;
    EnterCriticalSection(&pair->m_csDriver);
    ++pair->m_nDriverInstances;
    LeaveCriticalSection(&pair->m_csDriver);
    ++g_nDriverInstancesAlive;
    Driver_AL* driver = new Driver_AL(trace, pair);
    if (!DuplicateHandle(GetCurrentProcess(), first.m_hDevice, GetCurrentProcess(), &driver->m_hDevice, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        const DWORD error = GetLastError();
        driver->m_hDevice = INVALID_HANDLE_VALUE;
        trace->Trace(L"DR: Error DuplicateDriverInstance, error %d", error);
        ReleaseDriverInstance(driver);
        SetLastError(error);
        return nullptr;
    }
    trace->Trace(L"DR: Success DuplicateDriverInstance");
    return driver;
}
