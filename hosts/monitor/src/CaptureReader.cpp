#include "CaptureReader.h"

#include <cerrno>
#include <cstring>

namespace {

const size_t READ_BLOCK = 64 * 1024;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Printable(char c) {
    if (c >= 0x20 && c < 0x7F) return std::string("'") + c + "'";
    char code[8];
    std::snprintf(code, sizeof(code), "0x%02x", static_cast<unsigned char>(c));
    return code;
}

}  // namespace

CaptureReader::CaptureReader(const std::string& path, bool hex)
    : m_path(path == "-" ? "standard input" : path),
      m_file(nullptr),
      m_bOwnsFile(path != "-"),
      m_bHex(hex),
      m_highDigit(-1),
      m_line(1),
      m_column(0) {
    m_file = m_bOwnsFile ? std::fopen(path.c_str(), "rb") : stdin;
    if (m_file == nullptr) throw CaptureError("cannot open capture '" + path + "': " + std::strerror(errno));
}

CaptureReader::~CaptureReader() {
    if (m_bOwnsFile) std::fclose(m_file);
}

bool CaptureReader::Read(std::vector<BYTE>& bytes) {
    size_t count = 0;
    if (m_bHex) {
        char block[READ_BLOCK];
        count = std::fread(block, 1, sizeof(block), m_file);
        DecodeHex(block, count, bytes);
    } else {
        // Straight into the vector: raw bytes need no second copy.
        const size_t held = bytes.size();
        bytes.resize(held + READ_BLOCK);
        count = std::fread(bytes.data() + held, 1, READ_BLOCK, m_file);
        bytes.resize(held + count);
    }
    if (std::ferror(m_file)) throw CaptureError("cannot read " + m_path + ": " + std::strerror(errno));
    if (count != 0) return true;
    if (m_bHex && m_highDigit >= 0) throw CaptureError("bad hex in " + m_path + ": an odd number of digits");
    return false;
}

void CaptureReader::DecodeHex(const char* text, size_t count, std::vector<BYTE>& bytes) {
    for (size_t i = 0; i < count; ++i) {
        const char c = text[i];
        ++m_column;
        if (c == '\n') {
            ++m_line;
            m_column = 0;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') continue;
        const int value = HexValue(c);
        if (value < 0) {
            throw CaptureError("bad hex in " + m_path + " at line " + std::to_string(m_line) + ", column " +
                               std::to_string(m_column) + ": " + Printable(c) + " is no hex digit");
        }
        if (m_highDigit < 0) {
            m_highDigit = value;
        } else {
            bytes.push_back(static_cast<BYTE>((m_highDigit << 4) | value));
            m_highDigit = -1;
        }
    }
}
