// The handle table, CloseHandle, DuplicateHandle and the per-thread last error.

#include <mutex>
#include <unordered_map>

#include "KernelObject.h"

namespace win32::detail {
namespace {

// Pseudo handles, as on Windows.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

struct HandleTable {
    std::mutex lock;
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

}  // namespace

HANDLE MakeHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    const ULONG_PTR value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> HandleObject(HANDLE handle) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == table.objects.end()) return nullptr;
    return it->second;
}

bool ReleaseHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> last;  // destroyed after the table lock is left
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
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
    std::shared_ptr<KernelObject> object;
    {
        HandleTable& table = Table();
        std::lock_guard<std::mutex> guard(table.lock);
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
