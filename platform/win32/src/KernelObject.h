#pragma once
// Private to the POSIX implementation: the kernel objects behind HANDLE values.
//
// A HANDLE is a key into one process-wide table; each live handle holds a reference to its
// object, so an object lives as long as any handle to it, or any thread still using it
// (a thread object is kept by its own running thread until it has ended).

#include <memory>

#include "win32/Win32.h"

namespace win32::detail {

class KernelObject {
public:
    virtual ~KernelObject() = default;
};

// A new handle value for object (never null, never INVALID_HANDLE_VALUE or a pseudo handle).
HANDLE MakeHandle(std::shared_ptr<KernelObject> object);
// The object behind a live handle, or null (the caller then fails with ERROR_INVALID_HANDLE).
std::shared_ptr<KernelObject> HandleObject(HANDLE handle);
template <class T>
std::shared_ptr<T> HandleObjectAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(HandleObject(handle));
}
// Removes the handle from the table; false when it was not a live handle.
bool ReleaseHandle(HANDLE handle);

}  // namespace win32::detail

namespace win32::detail {
// The object GetCurrentThread() stands for on the calling thread (null on a thread this layer
// did not start and has not adopted); implemented with the threads.
std::shared_ptr<KernelObject> CurrentThreadObject();
}  // namespace win32::detail
