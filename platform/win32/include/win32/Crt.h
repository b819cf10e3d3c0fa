#pragma once
// The runtime library's formatting of wide text into buffers, with the Microsoft C runtime's
// meaning of the conversions in wide formats: %s and %c take wide arguments (like %ls, %lc),
// %hs and %hc narrow ones. glibc reads %s in a wide format as a narrow string, so formats are
// rewritten before they reach vswprintf.

#include <cstdarg>
#include <cstddef>

#include "win32/Win32.h"

// Formats into buffer (count WCHARs, terminator included). Always terminates when count > 0;
// a line that does not fit is cut at count - 1 characters. Returns the characters written,
// without the terminator.
WIN32_API size_t FormatWideV(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
WIN32_API size_t FormatWide(WCHAR* buffer, size_t count, const WCHAR* format, ...);

// UTF-8 of a wide string (UTF-32 here, UTF-16 on Windows); invalid code points become U+FFFD.
// Writes at most count - 1 bytes and a terminator; never cuts a character in half. Returns the
// bytes written.
WIN32_API size_t WideToUtf8(const WCHAR* text, size_t length, char* out, size_t count);
