/*
 * Turns UTF-8 from callers into wide strings and keeps the last error text of each thread.
 * Utf8ToWide walks its input through NextCodePoint up to the terminator and stores a result only
 * when the whole text was valid. Fail saves a detail and hands its status back, and pl_last_error
 * reads that detail on the same thread until the next Fail or clear replaces it.
 */
#include "Text.h"

namespace printerlink {

namespace {
thread_local std::string t_lastError;

// The code point at text[*at], moving *at past it; -1 for anything that is not UTF-8.
long NextCodePoint(const unsigned char* text, size_t* at) {
    const unsigned char lead = text[*at];
    int more = 0;
    long point = 0;
    long least = 0;
    if (lead < 0x80) {
        ++*at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        more = 1, point = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2, point = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3, point = lead & 0x07, least = 0x10000;
    } else {
        return -1;
    }
    for (int i = 1; i <= more; ++i) {
        const unsigned char next = text[*at + size_t(i)];  // a terminator is no continuation byte: no read past it
        if ((next & 0xC0) != 0x80) return -1;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        point = point << 6 | (next & 0x3F);
    }
    // least is the smallest value that needs this many bytes. C0 AF decodes to 0x2F, which is
    // below 0x80, so it is refused as overlong.
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return -1;
    *at += size_t(more) + 1;
    return point;
}
}  // namespace

bool Utf8ToWide(const char* text, std::wstring* wide) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    std::wstring out;
    size_t at = 0;
    while (bytes[at] != 0) {
        const long point = NextCodePoint(bytes, &at);
        if (point < 0) return false;
        if (sizeof(wchar_t) == 2 && point > 0xFFFF) {
            // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower
            // ten, 0x200, give DE00.
            out += wchar_t(0xD800 + ((point - 0x10000) >> 10));
            out += wchar_t(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            out += wchar_t(point);
        }
    }
    *wide = std::move(out);
    return true;
}

pl_status Fail(pl_status status, std::string detail) {
    t_lastError = std::move(detail);
    return status;
}

// Points into this thread's own string, so a caller must copy the text to keep it beyond its next
// call.
const char* LastError() { return t_lastError.c_str(); }

void ClearLastError() { t_lastError.clear(); }

}  // namespace printerlink

extern "C" PL_API const char* PL_CALL pl_status_text(int status) {
    switch (status) {
        case PL_OK: return "no error";
        case PL_E_ARGUMENT: return "invalid argument";
        case PL_E_HANDLE: return "not an open link (null, closed or unknown handle)";
        case PL_E_SIZE: return "a message has 1 to 1020 bytes";
        case PL_E_OPTIONS: return "the link's options were refused";
        case PL_E_NAME_IN_USE: return "a running link has that name";
        case PL_E_DEVICE: return "the device does not open";
        case PL_E_START: return "the link's threads could not be started";
        case PL_E_TIMEOUT: return "no record within the time-out";
        case PL_E_BUSY: return "another thread is taking this link's records";
        case PL_E_CLOSED: return "the link was closed";
        case PL_E_NOT_SIMULATED: return "the link has no simulated printer";
        case PL_E_FAULT_KIND: return "the simulated printer knows no such fault";
        case PL_E_CAPTURE: return "the capture file cannot be written";
        case PL_E_NO_MEMORY: return "out of memory";
        case PL_E_INTERNAL: return "internal error";
    }
    return "unknown status";
}

extern "C" PL_API const char* PL_CALL pl_last_error(void) { return printerlink::LastError(); }
