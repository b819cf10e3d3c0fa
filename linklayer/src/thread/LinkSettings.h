#pragma once
// The link's own settings beside the trace switches, read once when a send thread is built.

#include "win32/Win32.h"

// A message being received is abandoned after this long without a packet: far above the gap
// between two packets of one message (a few milliseconds on a loaded machine), far below what a
// controller would take for a hang.
const DWORD DEFAULT_RECEIVE_ABANDON_MS = 250;
const DWORD MIN_RECEIVE_ABANDON_MS = 10;
const DWORD MAX_RECEIVE_ABANDON_MS = 60000;

// "ReceiveAbandonMs" (dword) under HKEY_LOCAL_MACHINE\Software\Quorvel\Controler\LinkLayer_AL;
// missing or unreadable: the default; outside 10..60000: held to the nearer bound.
DWORD ReadReceiveAbandonMs();
