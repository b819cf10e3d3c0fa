#pragma once
// Private to the POSIX implementation: the kernel objects behind HANDLE values.
//
// A HANDLE names one slot of a process-wide table, together with the slot's generation; each
// live handle holds a reference to its object, so an object lives as long as any handle to it,
// or any thread still using it (a thread object is kept by its own running thread until it has
// ended). A call that uses a handle pins its slot for the length of the call (HandleRef): no
// lock and no reference count of the object is touched on that path, and a CloseHandle
// meanwhile only marks the slot closed; the last call to leave drops the handle's reference.

#include <memory>

#include "win32/Win32.h"

namespace win32::detail {

class WaitableObject;

class KernelObject {
public:
    // counted: whether the object shows in win32_testing::LiveKernelObjects(). Only the objects
    // a program creates count; the thread object adopted for a thread this layer did not start
    // (the main thread, say) does not, so that a leak check is not upset by its first use.
    explicit KernelObject(bool counted = true);
    virtual ~KernelObject();

    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    // The object as something a wait can watch (events, threads), or null.
    virtual WaitableObject* AsWaitable() { return nullptr; }
    // A device's open (CreateFileW), whose duplicates a test may have fail.
    virtual bool IsDevice() const { return false; }

private:
    const bool m_counted;
};

// A new handle value for object (never null, never INVALID_HANDLE_VALUE or a pseudo handle).
// Null, with ERROR_NOT_ENOUGH_MEMORY set, when the table is full.
HANDLE MakeHandle(std::shared_ptr<KernelObject> object);
// The object behind a live handle, or null (the caller then fails with ERROR_INVALID_HANDLE).
// The pseudo handles GetCurrentThread() and GetCurrentProcess() resolve to the calling
// thread's object and the process's.
std::shared_ptr<KernelObject> HandleObject(HANDLE handle);
template <class T>
std::shared_ptr<T> HandleObjectAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(HandleObject(handle));
}
// Removes the handle from the table; false when it was not a live handle.
bool ReleaseHandle(HANDLE handle);

// The object behind a handle, kept alive while this lives: the cheap form of HandleObject for
// the calls that only use the object (set, reset, wait). Empty for a handle that is not live.
class HandleRef {
public:
    HandleRef() = default;
    HandleRef(HandleRef&& other) noexcept : m_slot(other.m_slot), m_object(other.m_object) {
        other.m_slot = nullptr;
        other.m_object = nullptr;
    }
    HandleRef& operator=(HandleRef&& other) noexcept;
    ~HandleRef() {
        if (m_slot != nullptr) Unpin();
    }
    HandleRef(const HandleRef&) = delete;
    HandleRef& operator=(const HandleRef&) = delete;

    KernelObject* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    friend HandleRef PinHandle(HANDLE handle);
    friend std::shared_ptr<KernelObject> HandleObject(HANDLE handle);
    HandleRef(void* slot, KernelObject* object) : m_slot(slot), m_object(object) {}
    void Unpin();

    void* m_slot = nullptr;  // the pinned table slot; null for a pseudo handle
    KernelObject* m_object = nullptr;
};

HandleRef PinHandle(HANDLE handle);

}  // namespace win32::detail

namespace win32::detail {
// The object GetCurrentThread() stands for on the calling thread. A thread this layer did not
// start is adopted on first use: it gets an object that is signalled when the thread exits.
// Implemented with the threads.
std::shared_ptr<KernelObject> CurrentThreadObject();
// The object GetCurrentProcess() (the same value as INVALID_HANDLE_VALUE) stands for: a wait
// on it blocks for its whole time, as on Win32, where the process cannot end while one of its
// threads waits on it. Never destroyed. Implemented with the waits.
std::shared_ptr<KernelObject> CurrentProcessObject();
}  // namespace win32::detail
