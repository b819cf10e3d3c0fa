#pragma once
// Strings across the C interface: UTF-8 outside, the platform's WCHAR inside; the status texts and
// each thread's last error text.

#include <string>

#include "printerlink.h"

namespace printerlink {

// False for bytes that are not UTF-8 (an overlong form, a surrogate, a cut sequence). Code points
// above U+FFFF become surrogate pairs where wchar_t has 16 bits.
bool Utf8ToWide(const char* text, std::wstring* wide);

// Sets this thread's last error text and returns status, so that a call ends with
// `return Fail(PL_E_DEVICE, "...")`.
pl_status Fail(pl_status status, std::string detail = std::string());
const char* LastError();
// Clears the last error text: every call starts with it.
void ClearLastError();

}  // namespace printerlink
