#pragma once
// The driver layer's hex dump: each byte as "%3X", joined with nothing between.

#include "win32/Win32.h"

// 3 characters a byte, plus the terminator.
const unsigned HEX_DUMP_CHARS = 3 * 260 + 1;

// Writes the dump of length bytes (at most 260) into text and returns it.
const WCHAR* FormatHexDump(const BYTE* bytes, DWORD length, WCHAR (&text)[HEX_DUMP_CHARS]);
