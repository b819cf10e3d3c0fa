// Windows: the tests' view of the process's kernel objects, which here are the kernel's own.

#include "win32/Win32Testing.h"

#include <atomic>

namespace win32_testing {
namespace {
std::atomic<int> g_threadFailures{0};
std::atomic<int> g_duplicationFailures{0};
}

void FailNextThreadCreations(int count) { g_threadFailures.store(count); }

void FailNextDeviceHandleDuplications(int count) { g_duplicationFailures.store(count); }

bool TakeDeviceDuplicationFailure() {
    int left = g_duplicationFailures.load();
    while (left > 0) {
        if (g_duplicationFailures.compare_exchange_weak(left, left - 1)) {
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return true;
        }
    }
    return false;
}

bool TakeThreadCreationFailure() {
    int left = g_threadFailures.load();
    while (left > 0) {
        if (g_threadFailures.compare_exchange_weak(left, left - 1)) {
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return true;
        }
    }
    return false;
}

long LiveKernelObjects() {
    // A process always holds some handles: none means the count is not kept (wine reports 0).
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0 ? static_cast<long>(count) : -1;
}

long WaitersOn(HANDLE) { return -1; }

}  // namespace win32_testing
