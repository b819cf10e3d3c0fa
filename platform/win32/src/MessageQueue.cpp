// The window-message queue of a thread: there are no windows here, so it is always empty.
// Work reaches the system's threads through their own priority queues instead.

#include "win32/Win32.h"

BOOL PeekMessageW(MSG* /*message*/, HWND /*window*/, UINT /*filterMin*/, UINT /*filterMax*/, UINT /*removeFlags*/) {
    return FALSE;
}
