#pragma once
// The outside renderer: reads a finished message out of a record and writes it as readable
// text (its type, its length and its data).

#include <stdexcept>
#include <string>

#include "message/MessageSL.h"
#include "printertranslator/PrinterTranslatorExport.h"

// The largest text MsgUnionToString writes, terminator included.
const unsigned PRINTER_TEXT_SIZE = 8024;

// A message as the renderer holds it. Callers zero-fill it before ReadMsgFromBuf.
union AL_MessageUnion {
    struct Raw {
        DWORD type;    // the 16-bit message type
        DWORD length;  // valid bytes in data
        BYTE data[MESSAGE_DATA_SIZE];
    } raw;
    BYTE bytes[sizeof(Raw)];
};

// What the renderer throws for a record or message it cannot read.
class PRINTERTRANSLATOR_API PrinterTranslatorError : public std::runtime_error {
public:
    explicit PrinterTranslatorError(const std::string& what);
};

class PRINTERTRANSLATOR_API PrinterTranslator {
public:
    PrinterTranslator();
    ~PrinterTranslator();
    PrinterTranslator(const PrinterTranslator&) = delete;
    PrinterTranslator& operator=(const PrinterTranslator&) = delete;

    // Fills message from a finished record. Throws PrinterTranslatorError for a record it
    // cannot read: none, a length above MESSAGE_DATA_SIZE, no data, or data whose first byte
    // is not the low byte of the type (every message on the link starts its data with it).
    void ReadMsgFromBuf(AL_MessageUnion* message, const CMessageSL* record);

    // Writes message as zero-terminated text of at most PRINTER_TEXT_SIZE bytes, terminator
    // included, into text. Throws PrinterTranslatorError for a message whose length is not
    // one a record can hold.
    void MsgUnionToString(const AL_MessageUnion* message, int type, char* text);
};
