#pragma once
// Fault injection for tests of code that stands on the platform layer. Not part of Win32.

#include "win32/Win32.h"

namespace win32_testing {
// The next `count` calls of CreateThread fail with ERROR_NOT_ENOUGH_MEMORY.
WIN32_API void FailNextThreadCreations(int count);
// Kernel objects (events, threads, devices) currently alive; for leak checks in tests.
WIN32_API long LiveKernelObjects();
// Waits now blocked on the object behind handle (an event or a thread); -1 for a bad handle.
// Lets a test see that a thread has gone to sleep on it before it signals, instead of sleeping.
WIN32_API long WaitersOn(HANDLE handle);
}  // namespace win32_testing
