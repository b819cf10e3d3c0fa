#pragma once
// The translator object behind CreateDataTranslatorObj: the stream, the message being
// assembled, and the text of the current packet with how much of it has been handed out.

#include "PacketParser.h"
#include "PacketStream.h"
#include "message/MessageSL.h"
#include "translator/DataTranslator.h"

class PrinterTranslator;

const int TEXT_BUFFER_SIZE = 8024;

class CPacketTranslator : public CDataTranslator {
public:
    // Throws when the renderer or the record cannot be had; nothing is kept then.
    CPacketTranslator();
    ~CPacketTranslator() override;
    CPacketTranslator(const CPacketTranslator&) = delete;
    CPacketTranslator& operator=(const CPacketTranslator&) = delete;

    void PrintUsage() override;
    bool PutData(const BYTE* data, int length) override;
    bool GetText(char* out, int size) override;

    // The state behind the interface, for tests.
    const CPacketStream& Stream() const { return m_stream; }
    const CPacketParser& Parser() const { return m_parser; }
    const CMessageSL& Record() const { return *m_pRecord; }
    bool TextDone() const { return m_bTextDone; }
    // Bytes the last GetText wrote to out before the terminator (0 when it wrote nothing).
    int LastTextLength() const { return m_lastOutLength; }

private:
    // Where a packet's text is written: straight into the caller's buffer when the whole text
    // and its two line feeds are sure to fit there (the common case, which spares copying it
    // once more), else into m_text, to be handed out in pieces.
    struct TextTarget {
        char* out;
        int size;
        bool inOut;  // set by the writer: the text went to out
    };

    bool Analyse();
    // Renders the packet at the read position, consumes it and analyses the stream again.
    void TakePacket(TextTarget& target);
    // The text of a data packet: empty while its message is still open. Returns its length.
    unsigned Render(TranslatorKind kind, const BYTE* packet, TextTarget& target);
    unsigned FormatControlPacket(TranslatorKind kind, BYTE packetByte, TextTarget& target);
    // Where a text of at most needed bytes, terminator included, goes.
    char* TextFor(unsigned needed, TextTarget& target);
    // Zeroes what earlier texts left in m_text, before the outside renderer writes to it.
    void ClearText();
    // Notes that bytes up to end of m_text may now be non-zero.
    void TextWritten(int end) {
        if (end > m_textDirty) m_textDirty = end;
    }

    bool m_bTextDone;
    PrinterTranslator* m_pPrinterTranslator;
    CPacketParser m_parser;
    CPacketStream m_stream;
    char m_text[TEXT_BUFFER_SIZE];
    int m_textLength;
    int m_textPos;
    // Bytes at the start of m_text that may be non-zero. The translator's own texts are
    // written over what was there and end at their terminator, so they need no cleared
    // buffer; only the outside renderer, which may add to what it finds, is handed m_text
    // zeroed, and zeroing then touches only these bytes.
    int m_textDirty;
    CMessageSL* m_pRecord;
    int m_lastOutLength = 0;
};
