// The handle table, CloseHandle, DuplicateHandle and the per-thread last error.

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "KernelObject.h"
#include "win32/Win32Testing.h"

namespace win32::detail {
namespace {

// Pseudo handles, as on Windows.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

struct HandleTable {
    // Shared for look-ups: the two sides of a hand-over look up their events at the same moment
    // and must not put each other to sleep on this lock.
    std::shared_mutex lock;
    std::unordered_map<ULONG_PTR, std::shared_ptr<KernelObject>> objects;
    // Handle values count up in steps of 4, as Windows' do, and are not reused soon.
    ULONG_PTR next = 0x100;
};

HandleTable& Table() {
    // Never destroyed: threads that outlive static destruction may still close handles.
    static HandleTable* table = new HandleTable;
    return *table;
}

thread_local DWORD t_lastError = ERROR_SUCCESS;

std::atomic<long> g_liveObjects{0};

}  // namespace

KernelObject::KernelObject(bool counted) : m_counted(counted) {
    if (m_counted) g_liveObjects.fetch_add(1, std::memory_order_relaxed);
}

KernelObject::~KernelObject() {
    if (m_counted) g_liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

HANDLE MakeHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& table = Table();
    std::lock_guard<std::shared_mutex> guard(table.lock);
    const ULONG_PTR value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> HandleObject(HANDLE handle) {
    if (handle == kCurrentThread) return CurrentThreadObject();
    HandleTable& table = Table();
    std::shared_lock<std::shared_mutex> guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == table.objects.end()) return nullptr;
    return it->second;
}

bool ReleaseHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> last;  // destroyed after the table lock is left
    HandleTable& table = Table();
    std::lock_guard<std::shared_mutex> guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == table.objects.end()) return false;
    last = std::move(it->second);
    table.objects.erase(it);
    return true;
}

}  // namespace win32::detail

using namespace win32::detail;

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

HANDLE GetCurrentProcess() { return kCurrentProcess; }

BOOL CloseHandle(HANDLE handle) {
    // Closing the thread pseudo handle does nothing and succeeds, as on Windows. The process
    // pseudo handle is the same value as INVALID_HANDLE_VALUE; closing it is refused, so a
    // handle member still at its "none" value is reported rather than silently accepted.
    if (handle == kCurrentThread) return TRUE;
    std::shared_ptr<KernelObject> object;
    {
        HandleTable& table = Table();
        std::lock_guard<std::shared_mutex> guard(table.lock);
        auto it = table.objects.find(reinterpret_cast<ULONG_PTR>(handle));
        if (it == table.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        table.objects.erase(it);
    }
    // The object (a device file, say) may do work as it goes: outside the table lock.
    object.reset();
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options) {
    // Handles of other processes cannot exist here: only this process's pseudo handle is one.
    if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The pseudo handle of GetCurrentThread() resolves to the calling thread's object, so its
    // duplicate is a real handle to the caller that stays valid on any thread.
    std::shared_ptr<KernelObject> object = HandleObject(source);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Access rights are not modelled: every duplicate has the source's (full) access.
    if (target != nullptr) *target = MakeHandle(object);
    if ((options & DUPLICATE_CLOSE_SOURCE) != 0 && source != kCurrentThread) ReleaseHandle(source);
    return TRUE;
}

long win32_testing::LiveKernelObjects() { return g_liveObjects.load(); }
