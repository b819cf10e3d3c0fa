#pragma once
// Device backends behind CreateFileW/DeviceIoControl. The simulated printer (printer/) and the
// test device (linkdriver/TestDevice.h) register themselves under a path of their own; the
// serial driver (linkdriver/SerialLineDriver.h) serves a family of paths, every tty (every COM
// port on Windows) and "tcp:HOST:PORT", through the resolver below. On Windows a path nobody
// registered or resolved goes to the system's own devices.

#include <functional>
#include <memory>
#include <string>

#include "win32/Win32.h"

namespace win32 {

// Whether an open with this share mode lets others open the device too (Win32's rule, for
// a read-write device: both FILE_SHARE_READ and FILE_SHARE_WRITE).
inline bool OpenIsShared(DWORD shareMode) {
    return (shareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE)) == (FILE_SHARE_READ | FILE_SHARE_WRITE);
}

// One open handle to a device.
class IDeviceFile {
public:
    virtual ~IDeviceFile() = default;
    // Handles one synchronous control call. Returns ERROR_SUCCESS with *returned set, or a
    // Win32 error number (DeviceIoControl then returns FALSE with that error).
    virtual DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                            DWORD* returned) = 0;
    // Ends the call that thread threadId is making on this file (CancelSynchronousIo): one
    // blocked in the device returns ERROR_OPERATION_ABORTED. False for a device that cannot end
    // its calls, whose calls then run to their own end (the default).
    virtual bool CancelCall(DWORD /*threadId*/) { return false; }
};

class IDeviceBackend {
public:
    virtual ~IDeviceBackend() = default;
    // Opens one handle. On failure returns null and sets *error to a Win32 error number.
    virtual std::unique_ptr<IDeviceFile> Open(DWORD desiredAccess, DWORD* error) = 0;
    // The open with CreateFileW's share mode, which CreateFileW calls. A device that keeps
    // Win32's sharing rule (the serial driver, the simulated printer) refuses a second open
    // with ERROR_SHARING_VIOLATION while a handle opened without FILE_SHARE_READ |
    // FILE_SHARE_WRITE is open, and such an open while any handle is; a handle's duplicate
    // (DuplicateHandle) is the same open, never a second. By default the share mode is not
    // looked at.
    virtual std::unique_ptr<IDeviceFile> OpenShared(DWORD desiredAccess, DWORD /*shareMode*/, DWORD* error) {
        return Open(desiredAccess, error);
    }
};

// Registers backend under path (exact match); replaces an earlier one. Open handles keep
// their backend alive.
WIN32_API void RegisterDeviceBackend(const std::wstring& path,
                                     std::shared_ptr<IDeviceBackend> backend);
WIN32_API void UnregisterDeviceBackend(const std::wstring& path);
// Registers backend under path only when nothing is registered there; false, and nothing
// changed, when something is.
WIN32_API bool RegisterDeviceBackendIfFree(const std::wstring& path, std::shared_ptr<IDeviceBackend> backend);
// Unregisters path only when backend is the one registered there (a device that goes leaves
// another's registration alone); a null backend unregisters whatever is there.
WIN32_API void UnregisterDeviceBackend(const std::wstring& path, const IDeviceBackend* backend);

// Asked for a backend when no backend is registered under the exact path (a driver that serves
// a family of paths, e.g. every tty and "tcp:HOST:PORT"). Returns null for a path it does not
// serve; CreateFileW then fails with ERROR_FILE_NOT_FOUND (on Windows it goes to kernel32).
// Replaces an earlier resolver; an
// empty function removes it.
using DevicePathResolver = std::function<std::shared_ptr<IDeviceBackend>(const std::wstring& path)>;
WIN32_API void SetDevicePathResolver(DevicePathResolver resolver);

}  // namespace win32
