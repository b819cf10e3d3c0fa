#pragma once
// The Win32 subset the system calls. On Windows this is <windows.h> itself; elsewhere it is
// our own implementation on POSIX, keeping Win32's names and semantics so that the system's
// code reads the same on both.
//
// One difference shows through: WCHAR is wchar_t, which is 32 bits here. Buffer sizes are
// therefore written as sizeof(buffer) of WCHAR arrays, never as byte counts of UTF-16.

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>

#include "win32/Win32Export.h"
#include "win32/DeviceRedirect.h"
#include "win32/ThreadAnnotations.h"
#else

#include <cstddef>
#include <cstdint>

#include "win32/ThreadAnnotations.h"
#include "win32/Win32Export.h"

typedef uint32_t DWORD;
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef size_t SIZE_T;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HWND;
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef LONG LSTATUS;
typedef struct SECURITY_ATTRIBUTES_* LPSECURITY_ATTRIBUTES;
typedef struct OVERLAPPED_* LPOVERLAPPED;

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

// Calling convention of Win32 callbacks; on x86 Windows it is __stdcall, here the default.
#define WINAPI

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// Win32 error numbers used by the system and its platform.
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_CRC 23L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_DEVICE 1117L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND 1168L

// ---- Handles -------------------------------------------------------------------------------
WIN32_API BOOL CloseHandle(HANDLE handle);

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u
// Only handles within this process can be duplicated; the process handles must be
// GetCurrentProcess().
WIN32_API BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess,
                               HANDLE* target, DWORD desiredAccess, BOOL inheritHandle,
                               DWORD options);
// Pseudo handle, as on Windows (-1, the same value as INVALID_HANDLE_VALUE): a wait on it
// blocks for its whole time (INFINITE: for ever), a duplicate of it is a real handle to the
// process, CloseHandle refuses it (ERROR_INVALID_HANDLE) and so does every event and thread
// call.
WIN32_API HANDLE GetCurrentProcess();
WIN32_API HANDLE GetCurrentThread();   // pseudo handle, as on Windows (-2)
WIN32_API DWORD GetCurrentThreadId();
WIN32_API DWORD GetCurrentProcessId();

// ---- Events and waits ----------------------------------------------------------------------
// Unnamed events only: a name is refused with ERROR_NOT_SUPPORTED.
WIN32_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                              BOOL initialState, LPCWSTR name);
// A set hands the signal to the threads waiting at that moment: an auto-reset event releases
// one waiting thread and stays clear, so a second set right after it leaves the event
// signalled for the next wait.
WIN32_API BOOL SetEvent(HANDLE event);
WIN32_API BOOL ResetEvent(HANDLE event);
// Waits on an event, a thread (signalled once the thread and its thread-local destructors have
// ended) or the process. The deadline is taken once on a monotonic clock; a timed wait never
// returns before it, and one that times out has taken no signal.
WIN32_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Wait-any: the lowest signalled index wins and only its signal is consumed; a wait already
// asleep is released by the first set of any of its objects. One handle twice in the array
// fails (WAIT_FAILED, ERROR_INVALID_PARAMETER); waitAll is not supported (WAIT_FAILED,
// ERROR_NOT_SUPPORTED).
WIN32_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                       DWORD milliseconds);
WIN32_API void Sleep(DWORD milliseconds);

// ---- Critical sections (recursive, as on Windows) ------------------------------------------
// A lock to the thread-safety analysis (on Windows, <windows.h>'s is not annotated). The
// analysis knows no recursive locks: code that enters a section it holds is not checked.
struct LL_CAPABILITY("critical section") CRITICAL_SECTION {
    alignas(16) unsigned char opaque[64];
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
WIN32_API void InitializeCriticalSection(LPCRITICAL_SECTION section);
WIN32_API void EnterCriticalSection(LPCRITICAL_SECTION section) LL_ACQUIRE(*section);
WIN32_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) LL_TRY_ACQUIRE(TRUE, *section);
WIN32_API void LeaveCriticalSection(LPCRITICAL_SECTION section) LL_RELEASE(*section);
WIN32_API void DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---- Threads -------------------------------------------------------------------------------
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);
#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 259u
WIN32_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                              LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                              LPDWORD threadId);
WIN32_API DWORD ResumeThread(HANDLE thread);  // previous suspend count, or (DWORD)-1
WIN32_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// The thread's id; 0 (ERROR_INVALID_HANDLE) for a handle that is no thread's.
WIN32_API DWORD GetThreadId(HANDLE thread);

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
// TIME_CRITICAL maps to SCHED_FIFO where the process may use it and is otherwise accepted
// quietly (the priority is remembered and reported back).
WIN32_API BOOL SetThreadPriority(HANDLE thread, int priority);
WIN32_API int GetThreadPriority(HANDLE thread);
// Accepted; Linux has no dynamic priority boost.
WIN32_API BOOL SetThreadPriorityBoost(HANDLE thread, BOOL disablePriorityBoost);

// ---- Window-message queue (only what a worker thread touches) ------------------------------
#define WM_QUIT 0x0012u
#define WM_USER 0x0400u
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
};
// Threads here have no window messages: the peek finds none and returns FALSE.
WIN32_API BOOL PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax,
                            UINT removeFlags);

// ---- Time ----------------------------------------------------------------------------------
WIN32_API DWORD GetTickCount();
WIN32_API ULONGLONG GetTickCount64();
WIN32_API BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
WIN32_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// ---- Errors (per thread) -------------------------------------------------------------------
WIN32_API DWORD GetLastError();
WIN32_API void SetLastError(DWORD error);

// ---- Devices -------------------------------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define METHOD_BUFFERED 0u
#define FILE_ANY_ACCESS 0u
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DWORD)(DeviceType) << 16) | ((DWORD)(Access) << 14) | ((DWORD)(Function) << 2) | (DWORD)(Method))
// The path picks a device backend registered in this process (win32/DeviceBackend.h);
// an unknown path fails with ERROR_FILE_NOT_FOUND.
WIN32_API HANDLE CreateFileW(LPCWSTR path, DWORD desiredAccess, DWORD shareMode,
                             LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                             DWORD flagsAndAttributes, HANDLE templateFile);
// Synchronous only: overlapped must be null.
WIN32_API BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer,
                               DWORD inBufferSize, LPVOID outBuffer, DWORD outBufferSize,
                               LPDWORD bytesReturned, LPOVERLAPPED overlapped);
// Ends the device call the thread is in, which then fails with ERROR_OPERATION_ABORTED. FALSE
// with ERROR_NOT_FOUND when the thread is in no device call, or its device cannot end one (that
// call runs to its own end); a call the thread makes later is not touched.
WIN32_API BOOL CancelSynchronousIo(HANDLE thread);

// ---- Registry (read from an exported .reg settings file, see win32/Registry.h) -------------
typedef struct HKEY__* HKEY;
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)
#define KEY_QUERY_VALUE 0x0001u
#define KEY_READ 0x20019u
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
WIN32_API LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, DWORD samDesired,
                                HKEY* result);
// Text values come back as Windows stores them: UTF-16LE with their terminator (not WCHAR
// units, which are 32 bits here), so sizes and raw reads agree with a Windows registry. A buffer too small for the value
// fails with ERROR_MORE_DATA and *dataSize set to the size needed; data == null asks the size.
WIN32_API LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                   LPBYTE data, LPDWORD dataSize);
WIN32_API LSTATUS RegCloseKey(HKEY key);

#endif  // !_WIN32
