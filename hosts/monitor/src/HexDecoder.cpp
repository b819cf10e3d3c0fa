/*
 * Turns hex text into bytes one character at a time. All state lives in the object between Decode
 * calls, so a chunk may end inside a line, an offset or a digit pair. Digits that open a line are
 * held until the character after them tells an offset from data; held or not, data digits pass
 * through Digit, which pairs them. Finish belongs after the last Decode, and errors leave through
 * Fail as CaptureError.
 */
#include "HexDecoder.h"

#include <cstdio>

#include "CaptureReader.h"

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Printable(char c) {
    if (c >= 0x20 && c < 0x7F) return std::string("'") + c + "'";
    char code[8];
    // Without the cast a negative char would print as eight digits, more than code can hold.
    std::snprintf(code, sizeof(code), "0x%02x", static_cast<unsigned char>(c));
    return code;
}

// Longer than any offset xxd writes: past it the digits are data, not an offset.
const size_t kLongestOffset = 16;

}  // namespace

void HexDecoder::Fail(const std::string& what, unsigned long column) const {
    throw CaptureError("bad hex in " + m_name + " at line " + std::to_string(m_line) + ", column " +
                       std::to_string(column) + ": " + what);
}

void HexDecoder::Digit(int value, std::vector<BYTE>& bytes) {
    if (m_highDigit < 0) {
        m_highDigit = value;
    } else {
        bytes.push_back(static_cast<BYTE>((m_highDigit << 4) | value));
        m_highDigit = -1;
    }
}

void HexDecoder::EndRun() {
    // The column named is where the run began: "0a1" at a line's start yields 0x0A, then fails
    // with column 1.
    if (m_highDigit >= 0) Fail("a run of an odd number of digits (digits pair within a run)", m_runColumn);
    m_bInRun = false;
}

void HexDecoder::FlushLineStart(std::vector<BYTE>& bytes) {
    m_bLineStart = false;
    for (char digit : m_held) Digit(HexValue(digit), bytes);
    m_held.clear();
}

void HexDecoder::Decode(const char* text, size_t count, std::vector<BYTE>& bytes) {
    for (size_t i = 0; i < count; ++i) {
        const char c = text[i];
        ++m_column;
        if (c == '\n') {
            if (m_bLineStart) FlushLineStart(bytes);
            if (!m_bTextColumn) EndRun();
            m_highDigit = -1;
            m_bInRun = false;
            ++m_line;
            m_column = 0;
            m_bLineStart = true;
            m_bXxdLine = m_bTextColumn = m_bBlankBefore = false;
            continue;
        }
        if (m_bTextColumn) continue;
        const int value = HexValue(c);
        if (m_bLineStart) {
            // A 17th digit fails this test: the sixteen held are flushed as data and it follows
            // them in the same run.
            if (value >= 0 && m_held.size() < kLongestOffset) {
                if (m_held.empty()) m_runColumn = m_column;
                m_bInRun = true;
                m_held += c;
                continue;
            }
            if (c == ':' && !m_held.empty()) {
                // An xxd offset: not data.
                m_held.clear();
                m_bLineStart = false;
                m_bXxdLine = true;
                m_bInRun = false;
                continue;
            }
            // The character that ended the wait is not consumed here; it goes on to the tests
            // below.
            FlushLineStart(bytes);
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            EndRun();
            // Only two spaces in a row count, since a tab or carriage return clears
            // m_bBlankBefore.
            if (c == ' ' && m_bBlankBefore && m_bXxdLine) m_bTextColumn = true;
            m_bBlankBefore = c == ' ';
            continue;
        }
        m_bBlankBefore = false;
        if (value < 0) Fail(Printable(c) + " is no hex digit", m_column);
        if (!m_bInRun) {
            m_bInRun = true;
            m_runColumn = m_column;
        }
        Digit(value, bytes);
    }
}

// A newline of its own closes the last line, so held digits come out and an odd run still fails.
// m_line is put back because the text had no such line end.
void HexDecoder::Finish(std::vector<BYTE>& bytes) {
    if (m_column == 0) return;
    const unsigned long line = m_line;
    const char newline = '\n';
    Decode(&newline, 1, bytes);
    m_line = line;
}
