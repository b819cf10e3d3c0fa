#pragma once
// Hex text as people paste it: runs of hex digits separated by blanks and line ends (xxd -p,
// a hand-typed dump), or plain xxd output, whose lines start with an offset and a colon and end
// with the text column after two blanks. Digits pair within a run and never across a blank or a
// line end: a run of odd length is an error naming the line and column where it starts.

#include <string>
#include <vector>

#include "win32/Win32.h"

class HexDecoder {
public:
    // name: how messages call the input ("standard input", a path).
    explicit HexDecoder(std::string name) : m_name(std::move(name)) {}

    // Appends the bytes of text to bytes. Throws CaptureError (CaptureReader.h).
    void Decode(const char* text, size_t count, std::vector<BYTE>& bytes);
    // At the end of the text: the last line may lack its line end. Throws CaptureError.
    void Finish(std::vector<BYTE>& bytes);

private:
    void Digit(int value, std::vector<BYTE>& bytes);
    void EndRun();
    void FlushLineStart(std::vector<BYTE>& bytes);
    [[noreturn]] void Fail(const std::string& what, unsigned long column) const;

    std::string m_name;
    bool m_bLineStart = true;    // nothing but digits yet on this line: maybe an xxd offset
    std::string m_held;          // those digits
    bool m_bXxdLine = false;     // this line had an offset: two blanks end its hex area
    bool m_bTextColumn = false;  // in xxd's text column, up to the line end
    bool m_bBlankBefore = false;
    bool m_bInRun = false;
    int m_highDigit = -1;        // the first digit of a pair within the run
    unsigned long m_line = 1;
    unsigned long m_column = 0;
    unsigned long m_runColumn = 0;
};
