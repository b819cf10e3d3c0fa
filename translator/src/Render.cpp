#include <cstring>

#include "HexDump.h"
#include "PacketTranslator.h"
#include "printertranslator/PrinterTranslator.h"

static_assert(TEXT_BUFFER_SIZE >= PRINTER_TEXT_SIZE, "the renderer's text must fit m_text");
static_assert(HexDumpSize(MESSAGE_DATA_SIZE) <= TEXT_BUFFER_SIZE, "a full message's dump must fit m_text");

unsigned CPacketTranslator::FormatControlPacket(TranslatorKind kind, BYTE packetByte, TextTarget& target) {
    // Bytes that were all dropped leave no text, and nothing is written.
    if (kind == TranslatorKind::Ack) return FormatAck(TextFor(CONTROL_TEXT_SIZE, target), packetByte);
    if (kind == TranslatorKind::Syn) return FormatSyn(TextFor(CONTROL_TEXT_SIZE, target));
    target.inOut = true;
    return 0;
}

unsigned CPacketTranslator::Render(TranslatorKind kind, const BYTE* packet, TextTarget& target) {
    if (m_mode <= 1) {
        // A hex dump of a message of one packet is made from the packet itself: copying its
        // bytes into the record first would only cost time.
        const BYTE* data = nullptr;
        DWORD n = 0;
        if (m_parser.LoneMessage(kind, packet, *m_pRecord, &data, &n)) {
            // The packet lies in the stream's buffer, which has room to read past it.
            return HexDumpPadded(TextFor(HexDumpSize(n), target), data, n, m_pRecord->m_type);
        }
    }
    if (m_parser.AddPacket(kind, packet, *m_pRecord) != CPacketParser::Assembly::Complete) {
        target.inOut = true;
        return 0;
    }
    if (m_parser.Truncated()) m_bError = true;

    unsigned length = 0;
    bool rendered = false;
    if (m_mode > 1) {
        // The renderer is handed a zeroed text, as it may add to what it finds there.
        ClearText();
        try {
            AL_MessageUnion message;
            std::memset(&message, 0, sizeof(message));
            m_pPrinterTranslator->ReadMsgFromBuf(&message, m_pRecord);
            // How far the renderer wrote is not known: all of m_text counts as written.
            m_textDirty = TEXT_BUFFER_SIZE;
            m_pPrinterTranslator->MsgUnionToString(&message, static_cast<int>(m_pRecord->m_type), m_text);
            m_text[TEXT_BUFFER_SIZE - 1] = '\0';
            length = static_cast<unsigned>(std::strlen(m_text));
            rendered = true;
        } catch (...) {
            m_bError = true;
        }
    }
    if (!rendered) {
        const unsigned n = m_pRecord->m_dataLength;
        length = HexDump(TextFor(HexDumpSize(n), target), m_pRecord->m_data, n, m_pRecord->m_type);
    }
    m_parser.EndMessage(*m_pRecord);
    return length;
}
