// The device calls: CreateFileW, DeviceIoControl, and the registry of device backends behind
// them. CloseHandle needs nothing here: it drops the handle table's reference, and the device
// object closes its file when the last reference goes.

#include <map>
#include <mutex>

#include "DeviceCalls.h"
#include "KernelObject.h"
#include "win32/DeviceBackend.h"

namespace win32::detail {
namespace {

class DeviceObject final : public KernelObject {
public:
    DeviceObject(std::shared_ptr<IDeviceBackend> backend, std::unique_ptr<IDeviceFile> file)
        : m_backend(std::move(backend)), m_file(std::move(file)) {}

    // A call in progress holds a reference to this object (HandleObject hands out a
    // shared_ptr), so a CloseHandle on another thread cannot destroy the file under the call;
    // the file closes when the last call has returned.
    IDeviceFile& File() { return *m_file; }
    bool IsDevice() const override { return true; }

private:
    // Declared first so that it is destroyed last: the file may still use its backend while
    // it closes.
    std::shared_ptr<IDeviceBackend> m_backend;
    std::unique_ptr<IDeviceFile> m_file;
};

struct BackendRegistry {
    std::mutex lock;
    std::map<std::wstring, std::shared_ptr<IDeviceBackend>> backends;
    DevicePathResolver resolver;
};

BackendRegistry& Registry() {
    // Never destroyed: a static device object of some library may unregister itself during
    // static destruction, in any order.
    static BackendRegistry* registry = new BackendRegistry;
    return *registry;
}

std::shared_ptr<IDeviceBackend> FindBackend(const std::wstring& path) {
    BackendRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.backends.find(path);
    if (it != registry.backends.end()) return it->second;
    // A resolver only decides which backend serves the path; opening it happens outside the lock.
    return registry.resolver ? registry.resolver(path) : nullptr;
}

}  // namespace
}  // namespace win32::detail

namespace win32 {

void RegisterDeviceBackend(const std::wstring& path, std::shared_ptr<IDeviceBackend> backend) {
    std::shared_ptr<IDeviceBackend> replaced;  // released after the registry lock is left
    detail::BackendRegistry& registry = detail::Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::shared_ptr<IDeviceBackend>& slot = registry.backends[path];
    replaced = std::move(slot);
    slot = std::move(backend);
}

bool RegisterDeviceBackendIfFree(const std::wstring& path, std::shared_ptr<IDeviceBackend> backend) {
    detail::BackendRegistry& registry = detail::Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    std::shared_ptr<IDeviceBackend>& slot = registry.backends[path];
    if (slot) return false;
    slot = std::move(backend);
    return true;
}

void UnregisterDeviceBackend(const std::wstring& path, const IDeviceBackend* backend) {
    std::shared_ptr<IDeviceBackend> removed;  // its destructor may take locks of its own
    detail::BackendRegistry& registry = detail::Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.backends.find(path);
    if (it == registry.backends.end() || (backend != nullptr && it->second.get() != backend)) return;
    removed = std::move(it->second);
    registry.backends.erase(it);
}

void UnregisterDeviceBackend(const std::wstring& path) { UnregisterDeviceBackend(path, nullptr); }

void SetDevicePathResolver(DevicePathResolver resolver) {
    DevicePathResolver replaced;  // released after the registry lock is left
    detail::BackendRegistry& registry = detail::Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    replaced = std::move(registry.resolver);
    registry.resolver = std::move(resolver);
}

}  // namespace win32

using namespace win32::detail;

HANDLE CreateFileW(LPCWSTR path, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES /*attributes*/, DWORD /*creationDisposition*/,
                   DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<win32::IDeviceBackend> backend = FindBackend(path);
    if (!backend) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Open runs outside the registry lock: a backend may take its time, or register devices
    // itself.
    DWORD error = ERROR_SUCCESS;
    std::unique_ptr<win32::IDeviceFile> file = backend->OpenShared(desiredAccess, shareMode, &error);
    if (!file) {
        // A backend that fails without saying why must still not look like a success.
        SetLastError(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = MakeHandle(std::make_shared<DeviceObject>(std::move(backend), std::move(file)));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped) {
    std::shared_ptr<DeviceObject> object = HandleObjectAs<DeviceObject>(device);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Synchronous calls only; a synchronous call must have somewhere to report its byte count,
    // and a size without a buffer would send the device reading or writing through null.
    if (overlapped != nullptr || bytesReturned == nullptr ||
        (inBuffer == nullptr && inBufferSize != 0) ||
        (outBuffer == nullptr && outBufferSize != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD returned = 0;
    DWORD error;
    {
        DeviceCallScope call(object, &object->File());
        error = object->File().IoControl(ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize,
                                         &returned);
    }
    if (returned > outBufferSize) {
        // The backend claims bytes it cannot have written into the caller's buffer: a fault of
        // the device, never passed on as a count the caller would trust.
        *bytesReturned = 0;
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    *bytesReturned = returned;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL CancelSynchronousIo(HANDLE thread) {
    const DWORD id = GetThreadId(thread);
    if (id == 0) return FALSE;  // GetThreadId said why
    if (!CancelDeviceCallOf(id)) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}
