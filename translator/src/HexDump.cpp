#include "HexDump.h"

#include <cstdint>
#include <cstring>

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

}  // namespace

unsigned HexDump(char* text, const BYTE* data, unsigned n, DWORD type) {
    char* out = text;
    std::memcpy(out, CMD_TYPE, sizeof(CMD_TYPE) - 1);
    out += sizeof(CMD_TYPE) - 1;
    out += WriteHex(out, type);
    *out++ = '\n';
    unsigned i = 0;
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

unsigned FormatAck(char* text, BYTE packetByte) {
    std::memcpy(text, ACK_LINES.text[packetByte], CONTROL_TEXT_SIZE);
    return ACK_LINES.length[packetByte];
}

unsigned FormatSyn(char* text) {
    std::memcpy(text, "SYN", 4);
    return 3;
}
