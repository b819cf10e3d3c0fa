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
    // counted: whether the object shows in win32_testing::LiveKernelObjects(). Only the objects
    // a program creates count; the thread object adopted for a thread this layer did not start
    // (the main thread, say) does not, so that a leak check is not upset by its first use.
    explicit KernelObject(bool counted = true);
    virtual ~KernelObject();

    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

private:
    const bool m_counted;
};

// A new handle value for object (never null, never INVALID_HANDLE_VALUE or a pseudo handle).
HANDLE MakeHandle(std::shared_ptr<KernelObject> object);
// The object behind a live handle, or null (the caller then fails with ERROR_INVALID_HANDLE).
// The pseudo handle GetCurrentThread() resolves to the calling thread's object.
std::shared_ptr<KernelObject> HandleObject(HANDLE handle);
template <class T>
std::shared_ptr<T> HandleObjectAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(HandleObject(handle));
}
// Removes the handle from the table; false when it was not a live handle.
bool ReleaseHandle(HANDLE handle);

}  // namespace win32::detail

namespace win32::detail {
// The object GetCurrentThread() stands for on the calling thread. A thread this layer did not
// start is adopted on first use: it gets an object that is signalled when the thread exits.
// Implemented with the threads.
std::shared_ptr<KernelObject> CurrentThreadObject();
}  // namespace win32::detail
