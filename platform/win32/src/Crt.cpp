// Wide formatting with the Microsoft runtime's meaning of the conversions, and UTF-8 output.
//
// The format is read here, one conversion at a time, instead of being rewritten and handed to
// vswprintf whole:
// - text (%s, %c and their h/l/w/S/C forms) is copied by this code, so wide text of any script
//   comes out unchanged and narrow text is read as UTF-8; glibc's vswprintf fails outright in
//   the "C" locale on a narrow argument that is not ASCII.
// - numbers are formatted one conversion at a time by snprintf, the narrow twin of vswprintf
//   with the same conversions, whose overflow behaviour is sound (it cuts and terminates);
//   vswprintf returns -1 on overflow and leaves the buffer unterminated.
// - nothing is allocated and the format has no length limit; a line that does not fit is cut
//   at count - 1 characters.
// - integer conversions take the sizes they have in the Microsoft runtime, where long is 32
//   bits: %ld and %lu read a 32-bit LONG or DWORD; %lld, %I64d, %zd, %Id, %jd, %td read 64 bits.
// - %n writes nothing (its pointer is consumed): a trace format never writes to memory.

#include "win32/Crt.h"

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <type_traits>

#include "crt_utf8.h"

namespace {

using win32::detail::DecodeUtf8;
using win32::detail::EncodeUtf8;
using win32::detail::IsScalarValue;
using win32::detail::kReplacementCharacter;
using win32::detail::Utf8Length;

// Width and precision are read with this ceiling, so a digit string cannot overflow an int.
constexpr int kMaxField = 1 << 20;

enum class Length { None, HH, H, Long32, LL, BigL, J, Z, T, Wide };

struct Conversion {
    char flags[8] = {};
    size_t flagCount = 0;
    bool leftAlign = false;
    int width = -1;      // -1: none
    int precision = -1;  // -1: none
    Length length = Length::None;

    void AddFlag(char flag) {
        if (flag == '-') leftAlign = true;
        for (size_t i = 0; i < flagCount; ++i) {
            if (flags[i] == flag) return;
        }
        if (flagCount + 1 < sizeof(flags)) flags[flagCount++] = flag;
    }
};

// The output window: at most count - 1 characters, the last slot is kept for the terminator.
class Sink {
public:
    Sink(WCHAR* buffer, size_t count) : m_buffer(buffer), m_limit(count - 1) {}

    bool Full() const { return m_pos >= m_limit; }
    void Put(WCHAR c) {
        if (m_pos < m_limit) m_buffer[m_pos++] = c;
    }
    void Pad(size_t n) {
        while (n-- > 0 && m_pos < m_limit) m_buffer[m_pos++] = L' ';
    }
    void PutRange(const WCHAR* begin, const WCHAR* end) {
        while (begin != end) Put(*begin++);
    }

    // Formats one numeric conversion with snprintf straight into the free part of the buffer,
    // then widens it in place. The narrow text takes 1 byte a character and the wide one
    // sizeof(WCHAR), so widening from the last character down never overwrites a byte that
    // is still to be read; no second buffer is needed and no width is too wide.
    template <typename T>
    void PutNumber(const char* directive, T value) {
        const size_t room = m_limit - m_pos;
        char* bytes = reinterpret_cast<char*>(m_buffer + m_pos);
        const int needed = std::snprintf(bytes, room + 1, directive, value);
        if (needed <= 0) return;
        const size_t kept = static_cast<size_t>(needed) < room ? static_cast<size_t>(needed) : room;
        for (size_t i = kept; i-- > 0;) {
            m_buffer[m_pos + i] = static_cast<WCHAR>(static_cast<unsigned char>(bytes[i]));
        }
        m_pos += kept;
    }

    size_t Finish() {
        m_buffer[m_pos] = 0;
        return m_pos;
    }

private:
    WCHAR* m_buffer;
    size_t m_limit;
    size_t m_pos = 0;
};

size_t PaddingFor(const Conversion& c, size_t length) {
    return c.width > 0 && static_cast<size_t>(c.width) > length ? static_cast<size_t>(c.width) - length : 0;
}

void PutWideText(Sink& sink, const Conversion& c, const WCHAR* text) {
    if (text == nullptr) text = L"(null)";
    const size_t limit = c.precision < 0 ? SIZE_MAX : static_cast<size_t>(c.precision);
    // Bounded by the precision: an array with a precision need not be terminated.
    size_t length = 0;
    while (length < limit && text[length] != 0) ++length;
    const size_t pad = PaddingFor(c, length);
    if (!c.leftAlign) sink.Pad(pad);
    sink.PutRange(text, text + length);
    if (c.leftAlign) sink.Pad(pad);
}

// Narrow text is read as UTF-8; the precision counts the wide characters written, as for a
// narrow argument of a wide printf.
void PutNarrowText(Sink& sink, const Conversion& c, const char* text) {
    if (text == nullptr) text = "(null)";
    const size_t limit = c.precision < 0 ? SIZE_MAX : static_cast<size_t>(c.precision);
    const auto* begin = reinterpret_cast<const unsigned char*>(text);
    size_t length = 0;
    for (const unsigned char* p = begin; length < limit && *p != 0; ++length) DecodeUtf8(p, nullptr);
    const size_t pad = PaddingFor(c, length);
    if (!c.leftAlign) sink.Pad(pad);
    const unsigned char* p = begin;
    for (size_t i = 0; i < length; ++i) sink.Put(static_cast<WCHAR>(DecodeUtf8(p, nullptr)));
    if (c.leftAlign) sink.Pad(pad);
}

void PutCharacter(Sink& sink, const Conversion& c, WCHAR character) {
    const size_t pad = PaddingFor(c, 1);
    if (!c.leftAlign) sink.Pad(pad);
    sink.Put(character);
    if (c.leftAlign) sink.Pad(pad);
}

// Appends the decimal digits of value (>= 0) at out; returns the position after them.
char* AppendDecimal(char* out, int value) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

// The narrow directive of one numeric conversion: flags, width and precision as resolved (a '*'
// already read from the arguments), then `length` and the conversion letter. directive holds 40
// characters: 7 flags, two numbers of at most 7 digits, the dot, "ll", the letter.
void BuildDirective(char* directive, const Conversion& c, const char* length, WCHAR conversion) {
    char* out = directive;
    *out++ = '%';
    for (size_t i = 0; i < c.flagCount; ++i) *out++ = c.flags[i];
    if (c.width >= 0) out = AppendDecimal(out, c.width);
    if (c.precision >= 0) {
        *out++ = '.';
        out = AppendDecimal(out, c.precision);
    }
    while (*length != 0) *out++ = *length++;
    *out++ = static_cast<char>(conversion);
    *out = 0;
}

long long FetchSigned(va_list* args, Length length) {
    switch (length) {
        case Length::HH:
            return static_cast<signed char>(va_arg(*args, int));
        case Length::H:
            return static_cast<short>(va_arg(*args, int));
        case Length::LL:
        case Length::BigL:
            return va_arg(*args, long long);
        case Length::J:
            return va_arg(*args, intmax_t);
        case Length::Z:
            return va_arg(*args, std::make_signed_t<size_t>);
        case Length::T:
            return va_arg(*args, ptrdiff_t);
        default:  // none, l (32 bits, as in the Microsoft runtime), w
            return va_arg(*args, int);
    }
}

unsigned long long FetchUnsigned(va_list* args, Length length) {
    switch (length) {
        case Length::HH:
            return static_cast<unsigned char>(va_arg(*args, unsigned int));
        case Length::H:
            return static_cast<unsigned short>(va_arg(*args, unsigned int));
        case Length::LL:
        case Length::BigL:
            return va_arg(*args, unsigned long long);
        case Length::J:
            return va_arg(*args, uintmax_t);
        case Length::Z:
            return va_arg(*args, size_t);
        case Length::T:
            return static_cast<unsigned long long>(va_arg(*args, ptrdiff_t));
        default:
            return va_arg(*args, unsigned int);
    }
}

int ReadNumber(const WCHAR*& p) {
    int value = 0;
    while (*p >= L'0' && *p <= L'9') {
        value = value * 10 + (*p++ - L'0');
        if (value > kMaxField) value = kMaxField;
    }
    return value;
}

Length ReadLength(const WCHAR*& p) {
    switch (*p) {
        case L'h':
            if (*++p == L'h') {
                ++p;
                return Length::HH;
            }
            return Length::H;
        case L'l':
            if (*++p == L'l') {
                ++p;
                return Length::LL;
            }
            return Length::Long32;
        case L'q':
            ++p;
            return Length::LL;
        case L'L':
            ++p;
            return Length::BigL;
        case L'j':
            ++p;
            return Length::J;
        case L'z':
            ++p;
            return Length::Z;
        case L't':
            ++p;
            return Length::T;
        case L'w':
            ++p;
            return Length::Wide;
        case L'I':  // the Microsoft runtime's I64, I32 and I (pointer-sized)
            if (p[1] == L'6' && p[2] == L'4') {
                p += 3;
                return Length::LL;
            }
            if (p[1] == L'3' && p[2] == L'2') {
                p += 3;
                return Length::None;
            }
            ++p;
            return Length::Z;
        default:
            return Length::None;
    }
}

bool IsFlag(WCHAR c) { return c == L'-' || c == L'+' || c == L' ' || c == L'#' || c == L'0' || c == L'\''; }

// Reads the conversion at p (just past its '%'), formats it and returns the format position
// after it. An incomplete or unknown conversion is copied as it stands, from `start` on.
const WCHAR* FormatOne(Sink& sink, const WCHAR* start, const WCHAR* p, va_list* args) {
    Conversion c;
    while (IsFlag(*p)) c.AddFlag(static_cast<char>(*p++));
    if (*p == L'*') {
        ++p;
        const int width = va_arg(*args, int);
        if (width < 0) {
            c.AddFlag('-');
            c.width = width == INT32_MIN ? kMaxField : (-width > kMaxField ? kMaxField : -width);
        } else {
            c.width = width > kMaxField ? kMaxField : width;
        }
    } else if (*p >= L'0' && *p <= L'9') {
        c.width = ReadNumber(p);
    }
    if (*p == L'.') {
        ++p;
        if (*p == L'*') {
            ++p;
            const int precision = va_arg(*args, int);
            c.precision = precision < 0 ? -1 : (precision > kMaxField ? kMaxField : precision);
        } else {
            c.precision = ReadNumber(p);
        }
    }
    c.length = ReadLength(p);
    const WCHAR conversion = *p;
    if (conversion == 0) {
        sink.PutRange(start, p);
        return p;
    }
    ++p;

    char directive[40];
    switch (conversion) {
        case L's':
            if (c.length == Length::H || c.length == Length::HH) {
                PutNarrowText(sink, c, va_arg(*args, const char*));
            } else {
                PutWideText(sink, c, va_arg(*args, const WCHAR*));
            }
            break;
        case L'S':
            if (c.length == Length::Long32 || c.length == Length::Wide) {
                PutWideText(sink, c, va_arg(*args, const WCHAR*));
            } else {
                PutNarrowText(sink, c, va_arg(*args, const char*));
            }
            break;
        case L'c':
        case L'C': {
            const bool narrow = conversion == L'c'
                                    ? (c.length == Length::H || c.length == Length::HH)
                                    : !(c.length == Length::Long32 || c.length == Length::Wide);
            if (narrow) {
                const auto byte = static_cast<unsigned char>(va_arg(*args, int));
                PutCharacter(sink, c, byte < 0x80 ? static_cast<WCHAR>(byte) : static_cast<WCHAR>(kReplacementCharacter));
            } else {
                // A wide character arrives promoted: as int where wint_t is narrower (16 bits on
                // Windows), and reading it as wint_t there is undefined (g++ makes it abort).
                using PromotedWideChar = std::conditional_t<(sizeof(wint_t) < sizeof(int)), int, wint_t>;
                PutCharacter(sink, c, static_cast<WCHAR>(va_arg(*args, PromotedWideChar)));
            }
            break;
        }
        case L'd':
        case L'i':
            BuildDirective(directive, c, "ll", conversion);
            sink.PutNumber(directive, FetchSigned(args, c.length));
            break;
        case L'u':
        case L'o':
        case L'x':
        case L'X':
            BuildDirective(directive, c, "ll", conversion);
            sink.PutNumber(directive, FetchUnsigned(args, c.length));
            break;
        case L'f':
        case L'F':
        case L'e':
        case L'E':
        case L'g':
        case L'G':
        case L'a':
        case L'A':
            if (c.length == Length::BigL) {
                BuildDirective(directive, c, "L", conversion);
                sink.PutNumber(directive, va_arg(*args, long double));
            } else {
                BuildDirective(directive, c, "", conversion);
                sink.PutNumber(directive, va_arg(*args, double));
            }
            break;
        case L'p':
            BuildDirective(directive, c, "", conversion);
            sink.PutNumber(directive, va_arg(*args, void*));
            break;
        case L'n':
            (void)va_arg(*args, void*);
            break;
        default:
            sink.PutRange(start, p);
            break;
    }
    return p;
}

}  // namespace

size_t FormatWideV(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
    if (buffer == nullptr || count == 0) return 0;
    Sink sink(buffer, count);
    if (format != nullptr) {
        va_list ap;
        va_copy(ap, args);
        const WCHAR* p = format;
        while (*p != 0 && !sink.Full()) {
            if (*p != L'%') {
                sink.Put(*p++);
            } else if (p[1] == L'%') {
                sink.Put(L'%');
                p += 2;
            } else {
                p = FormatOne(sink, p, p + 1, &ap);
            }
        }
        va_end(ap);
    }
    return sink.Finish();
}

size_t FormatWide(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t written = FormatWideV(buffer, count, format, args);
    va_end(args);
    return written;
}

size_t WideToUtf8(const WCHAR* text, size_t length, char* out, size_t count) {
    if (out == nullptr || count == 0) return 0;
    size_t written = 0;
    for (size_t i = 0; text != nullptr && i < length; ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        if (sizeof(WCHAR) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < length) {
            const char32_t low = static_cast<char32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (!IsScalarValue(c)) c = kReplacementCharacter;
        const size_t bytes = Utf8Length(c);
        if (written + bytes > count - 1) break;
        EncodeUtf8(c, out + written);
        written += bytes;
    }
    out[written] = 0;
    return written;
}
