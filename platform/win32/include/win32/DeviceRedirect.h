#pragma once
// Windows only: the system's code calls CreateFileW, DeviceIoControl, DuplicateHandle,
// CloseHandle and CancelSynchronousIo as it always has; these macros route the calls to the
// platform's device layer, which serves the device paths registered in this process (win32/DeviceBackend.h) and hands every other path
// and handle to kernel32's own functions. kernel32's names themselves are never defined here.

#include "win32/Win32Export.h"

WIN32_API HANDLE WINAPI PlatformCreateFileW(LPCWSTR path, DWORD desiredAccess, DWORD shareMode,
                                            LPSECURITY_ATTRIBUTES attributes,
                                            DWORD creationDisposition, DWORD flagsAndAttributes,
                                            HANDLE templateFile);
WIN32_API BOOL WINAPI PlatformDeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer,
                                              DWORD inBufferSize, LPVOID outBuffer,
                                              DWORD outBufferSize, LPDWORD bytesReturned,
                                              LPOVERLAPPED overlapped);
// Another handle to an in-process device's open (the device sees no second open), or any
// other handle's duplicate through kernel32.
WIN32_API BOOL WINAPI PlatformDuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess,
                                              HANDLE* target, DWORD desiredAccess, BOOL inheritHandle,
                                              DWORD options);
// Closes an in-process device's handle, or any other handle through kernel32.
WIN32_API BOOL WINAPI PlatformCloseHandle(HANDLE handle);
// Ends the thread's call into an in-process device (its device ends it), or any other
// synchronous call of the thread through kernel32.
WIN32_API BOOL WINAPI PlatformCancelSynchronousIo(HANDLE thread);

#if !defined(PLATFORM_NO_DEVICE_REDIRECT)
#define CreateFileW PlatformCreateFileW
#define DeviceIoControl PlatformDeviceIoControl
#define CloseHandle PlatformCloseHandle
#define DuplicateHandle PlatformDuplicateHandle
#define CancelSynchronousIo PlatformCancelSynchronousIo
#endif
