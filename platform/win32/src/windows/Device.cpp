// Windows: the device calls of the system's code arrive here through win32/DeviceRedirect.h.
// A path registered in this process opens its backend, and so does a path the resolver (the
// serial driver's: COM ports, TCP lines) gives a backend for; the handle given out for it is a real
// kernel handle (an event nobody signals), so it can never equal a handle of the kernel's and
// a wait on it by mistake blocks rather than touching freed memory. Every other path and
// handle goes to kernel32.

#define PLATFORM_NO_DEVICE_REDIRECT
#include "win32/DeviceBackend.h"
#include "win32/Win32Testing.h"
#include "../DeviceCalls.h"

#include <map>
#include <memory>
#include <mutex>

namespace win32 {
namespace {

struct OpenDevice {
    // Declared first so that it is destroyed last: the file may still use its backend while
    // it closes.
    std::shared_ptr<IDeviceBackend> backend;
    std::unique_ptr<IDeviceFile> file;
};

struct DeviceTables {
    std::mutex lock;
    std::map<std::wstring, std::shared_ptr<IDeviceBackend>> backends;
    DevicePathResolver resolver;
    std::map<HANDLE, std::shared_ptr<OpenDevice>> handles;
};

DeviceTables& Tables() {
    // Never destroyed: a static device object of some library may unregister itself during
    // static destruction, in any order.
    static DeviceTables* tables = new DeviceTables;
    return *tables;
}

std::shared_ptr<IDeviceBackend> FindBackend(const std::wstring& path) {
    DeviceTables& tables = Tables();
    std::lock_guard<std::mutex> guard(tables.lock);
    auto it = tables.backends.find(path);
    if (it != tables.backends.end()) return it->second;
    // A resolver only decides which backend serves the path; opening it happens outside the lock.
    return tables.resolver ? tables.resolver(path) : nullptr;
}

// A call in progress holds its own reference, so a close on another thread cannot destroy the
// file under the call.
std::shared_ptr<OpenDevice> FindDevice(HANDLE handle) {
    DeviceTables& tables = Tables();
    std::lock_guard<std::mutex> guard(tables.lock);
    auto it = tables.handles.find(handle);
    return it == tables.handles.end() ? nullptr : it->second;
}

}  // namespace

void RegisterDeviceBackend(const std::wstring& path, std::shared_ptr<IDeviceBackend> backend) {
    std::shared_ptr<IDeviceBackend> replaced;  // released after the lock is left
    DeviceTables& tables = Tables();
    std::lock_guard<std::mutex> guard(tables.lock);
    std::shared_ptr<IDeviceBackend>& slot = tables.backends[path];
    replaced = std::move(slot);
    slot = std::move(backend);
}

bool RegisterDeviceBackendIfFree(const std::wstring& path, std::shared_ptr<IDeviceBackend> backend) {
    DeviceTables& tables = Tables();
    std::lock_guard<std::mutex> guard(tables.lock);
    std::shared_ptr<IDeviceBackend>& slot = tables.backends[path];
    if (slot) return false;
    slot = std::move(backend);
    return true;
}

void UnregisterDeviceBackend(const std::wstring& path, const IDeviceBackend* backend) {
    std::shared_ptr<IDeviceBackend> removed;  // its destructor may take locks of its own
    DeviceTables& tables = Tables();
    std::lock_guard<std::mutex> guard(tables.lock);
    auto it = tables.backends.find(path);
    if (it == tables.backends.end() || (backend != nullptr && it->second.get() != backend)) return;
    removed = std::move(it->second);
    tables.backends.erase(it);
}

void UnregisterDeviceBackend(const std::wstring& path) { UnregisterDeviceBackend(path, nullptr); }

void SetDevicePathResolver(DevicePathResolver resolver) {
    DevicePathResolver replaced;  // released after the lock is left
    DeviceTables& tables = Tables();
    std::lock_guard<std::mutex> guard(tables.lock);
    replaced = std::move(tables.resolver);
    tables.resolver = std::move(resolver);
}

}  // namespace win32

using namespace win32;

HANDLE WINAPI PlatformCreateFileW(LPCWSTR path, DWORD desiredAccess, DWORD shareMode,
                                  LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                                  DWORD flagsAndAttributes, HANDLE templateFile) {
    std::shared_ptr<IDeviceBackend> backend = path != nullptr ? FindBackend(path) : nullptr;
    if (!backend) {
        return ::CreateFileW(path, desiredAccess, shareMode, attributes, creationDisposition,
                             flagsAndAttributes, templateFile);
    }
    // Open runs outside the lock: a backend may take its time, or register devices itself.
    DWORD error = ERROR_SUCCESS;
    std::unique_ptr<IDeviceFile> file = backend->OpenShared(desiredAccess, shareMode, &error);
    if (!file) {
        // A backend that fails without saying why must still not look like a success.
        ::SetLastError(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (handle == nullptr) return INVALID_HANDLE_VALUE;
    auto device = std::make_shared<OpenDevice>();
    device->backend = std::move(backend);
    device->file = std::move(file);
    {
        DeviceTables& tables = Tables();
        std::lock_guard<std::mutex> guard(tables.lock);
        tables.handles[handle] = std::move(device);
    }
    ::SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI PlatformDeviceIoControl(HANDLE handle, DWORD ioControlCode, LPVOID inBuffer,
                                    DWORD inBufferSize, LPVOID outBuffer, DWORD outBufferSize,
                                    LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    std::shared_ptr<OpenDevice> device = FindDevice(handle);
    if (!device) {
        return ::DeviceIoControl(handle, ioControlCode, inBuffer, inBufferSize, outBuffer,
                                 outBufferSize, bytesReturned, overlapped);
    }
    // Synchronous calls only; a synchronous call must have somewhere to report its byte count,
    // and a size without a buffer would send the device reading or writing through null.
    if (overlapped != nullptr || bytesReturned == nullptr ||
        (inBuffer == nullptr && inBufferSize != 0) || (outBuffer == nullptr && outBufferSize != 0)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD returned = 0;
    DWORD error;
    {
        detail::DeviceCallScope call(device, device->file.get());
        error = device->file->IoControl(ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize,
                                        &returned);
    }
    if (returned > outBufferSize) {
        // The backend claims bytes it cannot have written into the caller's buffer: a fault of
        // the device, never passed on as a count the caller would trust.
        *bytesReturned = 0;
        ::SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    *bytesReturned = returned;
    if (error != ERROR_SUCCESS) {
        ::SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI PlatformCancelSynchronousIo(HANDLE thread) {
    // A call into a device of this process is ended by its device; any other goes to kernel32.
    const DWORD id = ::GetThreadId(thread);
    if (id != 0 && detail::CancelDeviceCallOf(id)) return TRUE;
    return ::CancelSynchronousIo(thread);
}

BOOL WINAPI PlatformCloseHandle(HANDLE handle) {
    std::shared_ptr<OpenDevice> closed;  // the file closes after the lock is left
    {
        DeviceTables& tables = Tables();
        std::lock_guard<std::mutex> guard(tables.lock);
        auto it = tables.handles.find(handle);
        if (it != tables.handles.end()) {
            closed = std::move(it->second);
            tables.handles.erase(it);
        }
    }
    return ::CloseHandle(handle);
}

BOOL WINAPI PlatformDuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                                    DWORD desiredAccess, BOOL inheritHandle, DWORD options) {
    std::shared_ptr<OpenDevice> device = FindDevice(source);
    if (!device) {
        return ::DuplicateHandle(sourceProcess, source, targetProcess, target, desiredAccess, inheritHandle,
                                 options);
    }
    // A device of this process: the duplicate is another handle to the same open.
    if (sourceProcess != ::GetCurrentProcess() || targetProcess != ::GetCurrentProcess() || target == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (win32_testing::TakeDeviceDuplicationFailure()) return FALSE;
    HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (handle == nullptr) return FALSE;
    {
        DeviceTables& tables = Tables();
        std::lock_guard<std::mutex> guard(tables.lock);
        tables.handles[handle] = std::move(device);
    }
    if ((options & DUPLICATE_CLOSE_SOURCE) != 0) PlatformCloseHandle(source);
    *target = handle;
    ::SetLastError(ERROR_SUCCESS);
    return TRUE;
}
