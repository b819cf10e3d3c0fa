// Driver instances: creation, opening and release under the process-wide lock.

#include "driver/Driver_AL.h"
#include "linkdriver/SerialLineDriver.h"
#include "trace/TraceChannel.h"

LONG g_nDriverInstances = 0;
CRITICAL_SECTION g_csDriver;

namespace {

// Whether this library's serial line driver serves CreateFileW's line paths; under g_csDriver.
bool g_lineDriverRegistered LL_GUARDED_BY(g_csDriver) = false;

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

Driver_AL::Driver_AL(CTraceChannel* trace) : m_hDevice(INVALID_HANDLE_VALUE), m_pTrace(trace) {}

Driver_AL::~Driver_AL() {
    if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);
}

void Driver_AL::Open(const std::wstring& path) {
    EnterCriticalSection(&g_csDriver);
    m_hDevice = OpenDevice(path);
    // Every controller gets real lines: when nothing serves a line path, the serial line driver
    // linked into this library is registered and the path opened again. A host that registered
    // the driver itself (with its own capture and trace) keeps it, since its driver answers;
    // only a missing tty answers like no driver at all, and then this library's driver takes
    // the line paths over and fails the open the same way.
    if (m_hDevice == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND &&
        !g_lineDriverRegistered && IsLinePath(path)) {
        linkdriver::RegisterSerialLineDriver();
        g_lineDriverRegistered = true;
        m_pTrace->Trace(L"DR: Open %ls: nothing served it, the serial line driver is registered", path.c_str());
        m_hDevice = OpenDevice(path);
    }
    if (m_hDevice == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        m_pTrace->Trace(L"DR: Open %ls Error=%d", path.c_str(), error);
        LeaveCriticalSection(&g_csDriver);
        throw DeviceIoException(L"DR: Open Driver - DeviceIoException", error);
    }
    m_pTrace->Trace(L"DR: Open %ls Success", path.c_str());
    LeaveCriticalSection(&g_csDriver);
}

Driver_AL* CreateDriverInstance(std::wstring path, CTraceChannel* trace) {
    if (g_nDriverInstances++ == 0) InitializeCriticalSection(&g_csDriver);
    Driver_AL* driver = new Driver_AL(trace);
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
    if (--g_nDriverInstances == 0) DeleteCriticalSection(&g_csDriver);
    delete driver;
}

Driver_AL* DuplicateDriverInstance(const Driver_AL& first, CTraceChannel* trace) {
    if (g_nDriverInstances++ == 0) InitializeCriticalSection(&g_csDriver);
    Driver_AL* driver = new Driver_AL(trace);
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
