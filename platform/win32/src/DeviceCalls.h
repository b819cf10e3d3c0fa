#pragma once
// Private to the device layers (POSIX and Windows): the device calls in progress, by thread,
// which CancelSynchronousIo finds a thread's call by. Header only, so that both builds take it.

#include <map>
#include <memory>
#include <mutex>

#include "win32/DeviceBackend.h"

namespace win32::detail {

struct DeviceCallTable {
    struct Call {
        std::shared_ptr<void> owner;  // keeps the file alive while a cancel reaches it
        IDeviceFile* file = nullptr;
    };
    std::mutex lock;
    std::map<DWORD, Call> calls;

    static DeviceCallTable& Get() {
        // Never destroyed: a device call may run during static destruction.
        static DeviceCallTable* table = new DeviceCallTable;
        return *table;
    }
};

// The calling thread's call on file, from construction to destruction. owner keeps the file.
class DeviceCallScope {
public:
    DeviceCallScope(std::shared_ptr<void> owner, IDeviceFile* file) : m_thread(GetCurrentThreadId()) {
        DeviceCallTable& table = DeviceCallTable::Get();
        std::lock_guard<std::mutex> guard(table.lock);
        table.calls[m_thread] = DeviceCallTable::Call{std::move(owner), file};
    }
    ~DeviceCallScope() {
        std::shared_ptr<void> owner;  // released after the lock is left: it may close the file
        DeviceCallTable& table = DeviceCallTable::Get();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.calls.find(m_thread);
        if (it == table.calls.end()) return;
        owner = std::move(it->second.owner);
        table.calls.erase(it);
    }
    DeviceCallScope(const DeviceCallScope&) = delete;
    DeviceCallScope& operator=(const DeviceCallScope&) = delete;

private:
    const DWORD m_thread;
};

// Asks the device of the thread's call in progress to end it: false when the thread is in no
// call, or its device cannot end one.
inline bool CancelDeviceCallOf(DWORD thread) {
    DeviceCallTable::Call call;
    {
        DeviceCallTable& table = DeviceCallTable::Get();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.calls.find(thread);
        if (it == table.calls.end()) return false;
        call = it->second;
    }
    // Outside the lock: the device takes its own, and the thread's call goes on meanwhile.
    return call.file->CancelCall(thread);
}

}  // namespace win32::detail
