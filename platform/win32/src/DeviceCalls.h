#pragma once
// Private to the device layers (POSIX and Windows): the device calls in progress, by thread,
// which CancelSynchronousIo finds a thread's call by. Header only, so that both builds take it.

#include <map>
#include <memory>
#include <mutex>

#include "win32/DeviceBackend.h"

namespace win32::detail {

// What one thread is calling into: its own lock, which only a cancel of that thread's call takes
// beside it, so that device calls on many threads never wait for each other here.
struct DeviceCallSlot {
    std::mutex lock;
    std::shared_ptr<void> owner;  // keeps the file alive while a cancel reaches it
    IDeviceFile* file = nullptr;
};

// The threads' slots by thread id. A thread's slot is made and entered once, at its first
// device call; the thread holds it, and the table only looks at it, so a thread that ends
// takes no lock on its way out (its slot simply expires).
struct DeviceCallTable {
    std::mutex lock;
    std::map<DWORD, std::weak_ptr<DeviceCallSlot>> slots;
    unsigned entered = 0;

    static DeviceCallTable& Get() {
        // Never destroyed: a device call may run during static destruction.
        static DeviceCallTable* table = new DeviceCallTable;
        return *table;
    }

    static DeviceCallSlot& OfThisThread() {
        thread_local std::shared_ptr<DeviceCallSlot> slot;
        if (!slot) {
            slot = std::make_shared<DeviceCallSlot>();
            DeviceCallTable& table = Get();
            std::lock_guard<std::mutex> guard(table.lock);
            // The slots of threads that have ended go now and then.
            if (++table.entered % 64 == 0) {
                for (auto it = table.slots.begin(); it != table.slots.end();) {
                    it = it->second.expired() ? table.slots.erase(it) : std::next(it);
                }
            }
            table.slots[GetCurrentThreadId()] = slot;
        }
        return *slot;
    }
};

// The calling thread's call on file, from construction to destruction. owner keeps the file.
class DeviceCallScope {
public:
    DeviceCallScope(std::shared_ptr<void> owner, IDeviceFile* file) : m_slot(DeviceCallTable::OfThisThread()) {
        std::lock_guard<std::mutex> guard(m_slot.lock);
        m_slot.owner = std::move(owner);
        m_slot.file = file;
    }
    ~DeviceCallScope() {
        std::shared_ptr<void> owner;  // released after the lock is left: it may close the file
        std::lock_guard<std::mutex> guard(m_slot.lock);
        owner = std::move(m_slot.owner);
        m_slot.file = nullptr;
    }
    DeviceCallScope(const DeviceCallScope&) = delete;
    DeviceCallScope& operator=(const DeviceCallScope&) = delete;

private:
    DeviceCallSlot& m_slot;
};

// Asks the device of the thread's call in progress to end it: false when the thread is in no
// call, or its device cannot end one.
inline bool CancelDeviceCallOf(DWORD thread) {
    std::shared_ptr<DeviceCallSlot> slot;
    {
        DeviceCallTable& table = DeviceCallTable::Get();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.slots.find(thread);
        if (it == table.slots.end()) return false;
        slot = it->second.lock();
    }
    if (!slot) return false;
    std::shared_ptr<void> owner;
    IDeviceFile* file = nullptr;
    {
        std::lock_guard<std::mutex> guard(slot->lock);
        owner = slot->owner;
        file = slot->file;
    }
    if (file == nullptr) return false;
    // Outside the locks: the device takes its own, and the thread's call goes on meanwhile.
    return file->CancelCall(thread);
}

}  // namespace win32::detail
