#pragma once
// Fault injection for tests of code that stands on the platform layer. Not part of Win32.

#include "win32/Win32.h"

namespace win32_testing {
// The next `count` calls of CreateThread fail with ERROR_NOT_ENOUGH_MEMORY.
WIN32_API void FailNextThreadCreations(int count);
// The next `count` calls of DuplicateHandle on an in-process device's handle fail with
// ERROR_NOT_ENOUGH_MEMORY.
WIN32_API void FailNextDeviceHandleDuplications(int count);
#if defined(_WIN32)
WIN32_API bool TakeDeviceDuplicationFailure();
#endif
// Kernel objects (events, threads, devices) currently alive; for leak checks in tests. On
// Windows, the handles the process holds, or -1 where the system does not count them (wine).
WIN32_API long LiveKernelObjects();
// Waits now blocked on the object behind handle (an event or a thread); -1 for a bad handle.
// Lets a test see that a thread has gone to sleep on it before it signals, instead of sleeping.
// Not known on Windows, where the objects are the kernel's: -1 there.
WIN32_API long WaitersOn(HANDLE handle);
#if defined(_WIN32)
// True, with ERROR_NOT_ENOUGH_MEMORY set, when a failure asked for by FailNextThreadCreations is
// due: the thread creators of the platform (CWinThread) ask before they call kernel32.
WIN32_API bool TakeThreadCreationFailure();
#endif
}  // namespace win32_testing

#include <cstdlib>
#include <string>

namespace win32_testing {
#if defined(_WIN32)
// Writes the keys and values of a .reg file's bytes into the registry under
// HKEY_LOCAL_MACHINE, after deleting the tree clearFirst (a sub-key path) when it is given; the
// registry then reads as the settings file does elsewhere. False when a key or value could not
// be written.
WIN32_API bool ImportSettings(const std::string& bytes, const wchar_t* clearFirst);
#endif

// Sets (or, with null, removes) an environment variable of this process, where the platform's
// libraries read it with getenv.
inline void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}
}  // namespace win32_testing
