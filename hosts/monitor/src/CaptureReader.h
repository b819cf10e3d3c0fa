#pragma once
// Reads a capture of raw link bytes, from a file or standard input, as raw bytes or as hex
// text (blanks and line ends between digits are ignored).

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "win32/Win32.h"

// A capture that cannot be opened or read, or hex text that is not hex.
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CaptureReader {
public:
    // path "-" is standard input. Throws CaptureError.
    CaptureReader(const std::string& path, bool hex);
    ~CaptureReader();
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    // Appends the next bytes of the capture to bytes; false at its end. Throws CaptureError.
    bool Read(std::vector<BYTE>& bytes);

private:
    void DecodeHex(const char* text, size_t count, std::vector<BYTE>& bytes);

    std::string m_path;
    std::FILE* m_file;
    bool m_bOwnsFile;
    bool m_bHex;
    // Hex decoding state across reads: a pending high digit, and where we are for messages.
    int m_highDigit;
    unsigned long m_line;
    unsigned long m_column;
};
