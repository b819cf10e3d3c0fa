#pragma once
// The link's own settings beside the trace switches, read once when a send thread is built.
// A named link looks in its own key first, then in the link layer's key, then takes the
// default.

#include <string>

#include "win32/Win32.h"

// A message being received is abandoned after this long without a packet: far above the gap
// between two packets of one message (a few milliseconds on a loaded machine), far below what a
// controller would take for a hang.
const DWORD DEFAULT_RECEIVE_ABANDON_MS = 250;
const DWORD MIN_RECEIVE_ABANDON_MS = 10;
const DWORD MAX_RECEIVE_ABANDON_MS = 60000;

// HKEY_LOCAL_MACHINE\Software\Quorvel\Controler\LinkLayer_AL: every link's settings.
extern const WCHAR kLinkLayerKey[];
// The settings key of the link called name (below the link layer's key, Links\<name>); empty
// for an unnamed link, which has none.
std::wstring LinkSettingsKey(const std::wstring& name);

// The first of the keys (the link's own, when not empty, then the link layer's) that holds
// value as a REG_DWORD; false when neither does.
bool ReadLinkDword(const std::wstring& linkKey, const WCHAR* value, DWORD& result);

// "ReceiveAbandonMs"; missing or unreadable: the default; outside 10..60000: held to the
// nearer bound.
DWORD ReadReceiveAbandonMs(const std::wstring& linkKey = std::wstring());
// "RealTime": 0 puts the link's threads at normal priority; missing or anything else leaves
// them time-critical.
bool ReadRealTime(const std::wstring& linkKey = std::wstring());
