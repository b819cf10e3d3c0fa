#include "HexDump.h"

#include <cstdint>
#include <cstring>

// x86 builds dump sixteen bytes at a time with SSSE3's byte shuffle when the processor has it.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(_WIN32)
#define FRAMESCRIBE_SHUFFLE_DUMP 1
#include <immintrin.h>
#endif

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// "%2x " of every byte value, each entry padded to four bytes so that one fixed-size copy
// moves it; the pad lands where the next entry or the terminator goes.
struct ByteCells {
    char cell[256][4];
    constexpr ByteCells() : cell() {
        for (int b = 0; b < 256; ++b) {
            cell[b][0] = b < 0x10 ? ' ' : HEX_DIGITS[b >> 4];
            cell[b][1] = HEX_DIGITS[b & 0x0F];
            cell[b][2] = ' ';
            cell[b][3] = '\0';
        }
    }
};
constexpr ByteCells BYTE_CELLS;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Two cells in the low six bytes of one word, so that a pair of data bytes costs one store.
struct PairCells {
    uint32_t cell[256];
    constexpr PairCells() : cell() {
        for (int b = 0; b < 256; ++b) {
            cell[b] = static_cast<uint32_t>(static_cast<unsigned char>(BYTE_CELLS.cell[b][0])) |
                      static_cast<uint32_t>(static_cast<unsigned char>(BYTE_CELLS.cell[b][1])) << 8 |
                      static_cast<uint32_t>(static_cast<unsigned char>(BYTE_CELLS.cell[b][2])) << 16;
        }
    }
};
constexpr PairCells PAIR_CELLS;
#endif

// Lower-case hexadecimal without leading zeros, as "%x" writes it.
unsigned WriteHexSlow(char* text, DWORD value) {
    char digits[8];
    unsigned count = 0;
    do {
        digits[count++] = HEX_DIGITS[value & 0x0F];
        value >>= 4;
    } while (value != 0);
    for (unsigned i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
    return count;
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// "%02x" of every byte value, as two characters in the low bytes of a word.
struct ByteDigits {
    uint16_t digits[256];
    constexpr ByteDigits() : digits() {
        for (int b = 0; b < 256; ++b) {
            digits[b] = static_cast<uint16_t>(static_cast<unsigned char>(HEX_DIGITS[b >> 4]) |
                                              static_cast<unsigned char>(HEX_DIGITS[b & 0x0F]) << 8);
        }
    }
};
constexpr ByteDigits BYTE_DIGITS;

// A message type is 16 bits: its digits without branching on each one. Writes four bytes.
unsigned WriteHex(char* text, DWORD value) {
    if (value > 0xFFFF) return WriteHexSlow(text, value);
    const unsigned count = 1u + (value > 0xF) + (value > 0xFF) + (value > 0xFFF);
    const uint32_t four = BYTE_DIGITS.digits[value >> 8] | static_cast<uint32_t>(BYTE_DIGITS.digits[value & 0xFF]) << 16;
    const uint32_t digits = four >> (8 * (4 - count));
    std::memcpy(text, &digits, 4);
    return count;
}
#else
unsigned WriteHex(char* text, DWORD value) { return WriteHexSlow(text, value); }
#endif

const char CMD_TYPE[] = "cmdType 0x";

// "ACK (0x%x)" of every byte value, zero-padded to CONTROL_TEXT_SIZE, and its length.
struct AckLines {
    char text[256][CONTROL_TEXT_SIZE];
    BYTE length[256];
    constexpr AckLines() : text(), length() {
        for (int b = 0; b < 256; ++b) {
            const char open[] = "ACK (0x";
            unsigned at = 0;
            for (unsigned i = 0; open[i] != '\0'; ++i) text[b][at++] = open[i];
            if (b >= 0x10) text[b][at++] = HEX_DIGITS[b >> 4];
            text[b][at++] = HEX_DIGITS[b & 0x0F];
            text[b][at++] = ')';
            length[b] = static_cast<BYTE>(at);
        }
    }
};
constexpr AckLines ACK_LINES;

#if defined(FRAMESCRIBE_SHUFFLE_DUMP)
// Where each of the 48 characters of sixteen cells comes from: the high digit (or its blank)
// of byte i, its low digit, or the blank behind the cell. -1 takes nothing.
struct ShuffleMasks {
    signed char high[3][16];
    signed char low[3][16];
    char blank[3][16];
    constexpr ShuffleMasks() : high(), low(), blank() {
        for (int p = 0; p < 48; ++p) {
            const int part = p / 16, at = p % 16, cell = p / 3, column = p % 3;
            high[part][at] = static_cast<signed char>(column == 0 ? cell : -1);
            low[part][at] = static_cast<signed char>(column == 1 ? cell : -1);
            blank[part][at] = column == 2 ? ' ' : '\0';
        }
    }
};
constexpr ShuffleMasks SHUFFLE_MASKS;
alignas(16) constexpr char HIGH_DIGITS[16] = {' ', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// The 48 characters of the cells of sixteen bytes, written to out.
__attribute__((target("ssse3"))) inline void DumpSixteen(char* out, __m128i bytes) {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i highTable = _mm_load_si128(reinterpret_cast<const __m128i*>(HIGH_DIGITS));
    const __m128i lowTable = _mm_loadu_si128(reinterpret_cast<const __m128i*>(HEX_DIGITS));
    const __m128i high = _mm_shuffle_epi8(highTable, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
    const __m128i low = _mm_shuffle_epi8(lowTable, _mm_and_si128(bytes, nibble));
#define FRAMESCRIBE_PART(part)                                                                                   \
    _mm_storeu_si128(                                                                                             \
        reinterpret_cast<__m128i*>(out + 16 * (part)),                                                            \
        _mm_or_si128(                                                                                             \
            _mm_or_si128(                                                                                         \
                _mm_shuffle_epi8(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHUFFLE_MASKS.high[part]))), \
                _mm_shuffle_epi8(low, _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHUFFLE_MASKS.low[part])))),  \
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHUFFLE_MASKS.blank[part]))))
    FRAMESCRIBE_PART(0);
    FRAMESCRIBE_PART(1);
    FRAMESCRIBE_PART(2);
#undef FRAMESCRIBE_PART
}

// The cells of all n bytes (n at least 1). Sixteen at a time; the last sixteen of a longer
// dump overlap the ones before and write the same characters again; a dump of fewer than
// sixteen bytes writes its cells from a copy and 48 characters, within HexDumpSize's slack.
__attribute__((target("ssse3"))) void DumpCells(char* out, const BYTE* data, unsigned n, bool padded) {
    if (padded) {
        // Whole steps of sixteen, the last one reading past n and writing into the slack:
        // one loop whatever the length, and no copy.
        unsigned i = 0;
        do {
            DumpSixteen(out + 3 * i, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
            i += 16;
        } while (i < n);
        return;
    }
    if (n < 16) {
        BYTE block[16] = {};
        std::memcpy(block, data, n);
        DumpSixteen(out, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block)));
        return;
    }
    unsigned i = 0;
    for (; i + 16 <= n; i += 16) DumpSixteen(out + 3 * i, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
    if (i < n) DumpSixteen(out + 3 * (n - 16), _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + n - 16)));
}

bool HasShuffle() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

}  // namespace

namespace {

unsigned Dump(char* text, const BYTE* data, unsigned n, DWORD type, bool padded) {
    (void)padded;  // only the wide dump has a use for it
    char* out = text;
    std::memcpy(out, CMD_TYPE, sizeof(CMD_TYPE) - 1);
    out += sizeof(CMD_TYPE) - 1;
    out += WriteHex(out, type);
    *out++ = '\n';
    unsigned i = 0;
#if defined(FRAMESCRIBE_SHUFFLE_DUMP)
    if (HasShuffle()) {
        if (n != 0) DumpCells(out, data, n, padded);
        out[3 * n] = '\0';
        return static_cast<unsigned>(out + 3 * n - text);
    }
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; i + 3 < n; i += 4, out += 12) {
        uint32_t four;
        std::memcpy(&four, data + i, 4);
        const uint64_t first = PAIR_CELLS.cell[four & 0xFF] | static_cast<uint64_t>(PAIR_CELLS.cell[(four >> 8) & 0xFF]) << 24;
        const uint64_t second = PAIR_CELLS.cell[(four >> 16) & 0xFF] | static_cast<uint64_t>(PAIR_CELLS.cell[four >> 24]) << 24;
        std::memcpy(out, &first, 8);
        std::memcpy(out + 6, &second, 8);
    }
#endif
    for (; i < n; ++i, out += 3) std::memcpy(out, BYTE_CELLS.cell[data[i]], 4);
    *out = '\0';
    return static_cast<unsigned>(out - text);
}

}  // namespace

unsigned HexDump(char* text, const BYTE* data, unsigned n, DWORD type) { return Dump(text, data, n, type, false); }

unsigned HexDumpPadded(char* text, const BYTE* data, unsigned n, DWORD type) { return Dump(text, data, n, type, true); }

unsigned FormatAck(char* text, BYTE packetByte) {
    std::memcpy(text, ACK_LINES.text[packetByte], CONTROL_TEXT_SIZE);
    return ACK_LINES.length[packetByte];
}

unsigned FormatSyn(char* text) {
    std::memcpy(text, "SYN", 4);
    return 3;
}
