/*
 * Renders bytes as fixed-width hex text in the caller's array, so 0x0A becomes two spaces and A,
 * and 0xF0 a space and F0.
 */
#include "driver/HexDump.h"

const WCHAR* FormatHexDump(const BYTE* bytes, DWORD length, WCHAR (&text)[HEX_DUMP_CHARS]) {
    static const WCHAR kDigits[] = L"0123456789ABCDEF";
    // (781 - 1) / 3 gives 260 bytes; further bytes are dropped so the terminator fits.
    if (length > (HEX_DUMP_CHARS - 1) / 3) length = (HEX_DUMP_CHARS - 1) / 3;
    WCHAR* out = text;
    for (DWORD i = 0; i < length; ++i) {
        const BYTE b = bytes[i];
        // "%3X": right-aligned in three characters.
        *out++ = L' ';
        *out++ = b >= 0x10 ? kDigits[b >> 4] : L' ';
        *out++ = kDigits[b & 0x0F];
    }
    *out = 0;
    return text;
}
