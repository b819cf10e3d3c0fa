#pragma once
// The texts the translator writes itself: the hex dump of a message and the lines of the
// control packets. Each writes a zero-terminated text and returns its length; none allocates.

#include "win32/Win32.h"

// "cmdType 0x%x\n" with the type, then "%2x " for each data byte, byte for byte what printf
// would write. text must hold HexDumpSize(n) bytes: "cmdType 0x", up to eight digits, a line
// feed, three characters per data byte, the terminator, and the 48 bytes the last wide store
// may pass it by (what they hold afterwards is no part of the text).
constexpr unsigned HexDumpSize(unsigned n) { return 10 + 8 + 1 + 3 * n + 1 + 48; }
unsigned HexDump(char* text, const BYTE* data, unsigned n, DWORD type);
// The same, for data that may be read up to 15 bytes past its end (the bytes past n are not
// used): spares a short dump its copy, and a long one its overlapping last step.
unsigned HexDumpPadded(char* text, const BYTE* data, unsigned n, DWORD type);

// What an ACK or SYN line needs, terminator included.
const unsigned CONTROL_TEXT_SIZE = 12;

// "ACK (0x%x)" with the packet's byte.
unsigned FormatAck(char* text, BYTE packetByte);
// "SYN".
unsigned FormatSyn(char* text);
