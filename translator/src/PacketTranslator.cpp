#include "PacketTranslator.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "printertranslator/PrinterTranslator.h"

CPacketTranslator::CPacketTranslator()
    : m_bTextDone(true),
      m_pPrinterTranslator(nullptr),
      m_textLength(0),
      m_textPos(0),
      m_textDirty(0),
      m_pRecord(nullptr) {
    std::memset(m_text, 0, sizeof(m_text));
    // The renderer is held here until the record has been had too, so a failing Create
    // does not leak it.
    std::unique_ptr<PrinterTranslator> renderer(new PrinterTranslator());
    m_pRecord = CMessageSL::Create(0, 0, 0);
    m_pRecord->m_dataLength = 0;
    m_pPrinterTranslator = renderer.release();
}

CPacketTranslator::~CPacketTranslator() {
    delete m_pPrinterTranslator;
    CMessageSL::Destroy(m_pRecord);
}

void CPacketTranslator::PrintUsage() { std::fputs("\n FrameScribe usage:\n", stdout); }

bool CPacketTranslator::Analyse() { return m_stream.Analyse(m_bReady); }

bool CPacketTranslator::PutData(const BYTE* data, int length) {
    if (length <= 0 || data == nullptr) return false;
    m_stream.MakeRoomFor(length);
    const bool appended = m_stream.Append(data, length);
    // A chunk that does not fit is dropped; the bytes already held are analysed as before.
    const bool analysed = Analyse();
    return appended && analysed;
}

void CPacketTranslator::ClearText() {
    std::memset(m_text, 0, static_cast<size_t>(m_textDirty));
    m_textDirty = 0;
}

char* CPacketTranslator::TextFor(unsigned needed, TextTarget& target) {
    // Two line feeds replace the terminator and one more byte follows them.
    target.inOut = static_cast<long>(needed) + 2 <= target.size;
    if (target.inOut) return target.out;
    TextWritten(static_cast<int>(needed));
    return m_text;
}

void CPacketTranslator::TakePacket(TextTarget& target) {
    const TranslatorKind kind = m_stream.CurrentKind();
    const unsigned length = IsDataPacket(kind)
                                ? Render(kind, m_stream.Packet(), target)
                                : FormatControlPacket(kind, static_cast<BYTE>(m_stream.Current()), target);
    m_stream.Consume();
    if (!Analyse()) m_bError = true;
    m_textPos = 0;
    m_textLength = static_cast<int>(length);
}

bool CPacketTranslator::GetText(char* out, int size) {
    m_bError = false;
    m_lastOutLength = 0;
    // Below 4 bytes there is no room for a piece and its two line feeds: nothing is handed
    // out and nothing consumed, so a host that loops while this returns true cannot spin.
    if (out == nullptr || size < 4) return false;
    // The rest of a text that did not fit goes out before readiness is looked at; otherwise
    // it would wait for a packet that may never come.
    if (m_bTextDone) {
        if (!m_bReady) return false;
        TextTarget target{out, size, false};
        TakePacket(target);
        if (target.inOut) {
            // The whole text is in out already; a packet without text wrote nothing there.
            if (m_textLength != 0) {
                out[m_textLength] = '\n';
                out[m_textLength + 1] = '\n';
                out[m_textLength + 2] = '\0';
                m_lastOutLength = m_textLength + 2;
            }
            m_textPos = m_textLength;
            return m_bReady;
        }
    }
    int n = m_textLength - m_textPos;
    if (n > size - 3) n = size - 3;
    if (n != 0) {
        std::memcpy(out, m_text + m_textPos, static_cast<size_t>(n));
        out[n] = '\n';
        out[n + 1] = '\n';
        out[n + 2] = '\0';
        m_textPos += n;
        m_lastOutLength = n + 2;
    }
    m_bTextDone = m_textPos >= m_textLength;
    return !(m_bTextDone && !m_bReady);
}
