// Driver instances: creation, opening and release under the process-wide lock.

#include "driver/Driver_AL.h"
#include "trace/TraceChannel.h"

LONG g_nDriverInstances = 0;
CRITICAL_SECTION g_csDriver;

Driver_AL::Driver_AL(CTraceChannel* trace) : m_hDevice(INVALID_HANDLE_VALUE), m_pTrace(trace) {}

Driver_AL::~Driver_AL() {
    // A failed or missing Open leaves INVALID_HANDLE_VALUE, so there is nothing to close.
    if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);
}

void Driver_AL::Open(const std::wstring& path) {
    EnterCriticalSection(&g_csDriver);
    m_hDevice = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hDevice == INVALID_HANDLE_VALUE) {
        // Read first, because tracing and leaving the lock may change the thread's last error.
        const DWORD error = GetLastError();
        m_pTrace->Trace(L"DR: Open %ls Error=%d", path.c_str(), error);
        // No guard object releases the lock on unwinding, so it is left by hand before the throw;
        // otherwise other threads would block on it.
        LeaveCriticalSection(&g_csDriver);
        throw DeviceIoException(L"DR: Open Driver - DeviceIoException", error);
    }
    m_pTrace->Trace(L"DR: Open %ls Success", path.c_str());
    LeaveCriticalSection(&g_csDriver);
}

Driver_AL* CreateDriverInstance(std::wstring path, CTraceChannel* trace) {
    // The count rises before Open, which needs the lock, and a failed open is undone by
    // ReleaseDriverInstance like a normal release.
    if (g_nDriverInstances++ == 0) InitializeCriticalSection(&g_csDriver);
    Driver_AL* driver = new Driver_AL(trace);
    bool opened = false;
    // Kept for an exception of another type or one carrying error 0, so a null result comes with a
    // nonzero error.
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
    // The last release deletes the lock; the destructor that follows does not use it.
    if (--g_nDriverInstances == 0) DeleteCriticalSection(&g_csDriver);
    delete driver;
}
