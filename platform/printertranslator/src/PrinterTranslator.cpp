/*
 * Turns a finished record into a message and the message into a hex dump. ReadMsgFromBuf checks
 * the record and copies its type, length and data into the union; MsgUnionToString then writes a
 * heading and one line per sixteen bytes through a TextWriter, which cuts the text at its limit.
 * Both hand the call to a replacement renderer when one is set. That pointer, the failure flag and
 * the live count are shared by all instances.
 */
#include "printertranslator/PrinterTranslator.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "printertranslator/PrinterTranslatorTesting.h"

namespace {

printertranslator_testing::IRenderer* g_pRenderer = nullptr;
std::atomic<bool> g_bFailConstruction{false};
std::atomic<int> g_nLiveInstances{0};

const unsigned BYTES_PER_LINE = 16;

// Appends formatted text, never past PRINTER_TEXT_SIZE bytes including the terminator; a line
// that does not fit is cut where the space ends.
class TextWriter {
public:
    // Terminated at once, so text is a valid string before anything is appended.
    explicit TextWriter(char* text) : m_text(text), m_length(0) { m_text[0] = '\0'; }

    void Append(const char* format, ...) {
        if (m_length + 1 >= PRINTER_TEXT_SIZE) return;
        va_list args;
        va_start(args, format);
        const int written = std::vsnprintf(m_text + m_length, PRINTER_TEXT_SIZE - m_length, format, args);
        va_end(args);
        if (written < 0) {
            m_text[m_length] = '\0';
            return;
        }
        // vsnprintf returns the length the whole text would have had. With 8020 characters held,
        // appending 10 gives 8030, which is clamped to 8023, the terminator's index.
        m_length += static_cast<unsigned>(written);
        if (m_length > PRINTER_TEXT_SIZE - 1) m_length = PRINTER_TEXT_SIZE - 1;
    }

private:
    char* m_text;
    unsigned m_length;
};

}  // namespace

PrinterTranslatorError::PrinterTranslatorError(const std::string& what) : std::runtime_error(what) {}

PrinterTranslator::PrinterTranslator() {
    // Thrown before counting: no destructor runs for an object whose constructor threw, so the
    // count stays balanced.
    if (g_bFailConstruction.load()) throw std::bad_alloc();
    ++g_nLiveInstances;
}

PrinterTranslator::~PrinterTranslator() { --g_nLiveInstances; }

void PrinterTranslator::ReadMsgFromBuf(AL_MessageUnion* message, const CMessageSL* record) {
    if (g_pRenderer != nullptr) return g_pRenderer->ReadMsgFromBuf(message, record);
    if (message == nullptr || record == nullptr) throw PrinterTranslatorError("no message or no record");
    if (record->m_dataLength > MESSAGE_DATA_SIZE) throw PrinterTranslatorError("record longer than a message");
    if (record->m_dataLength == 0) throw PrinterTranslatorError("record without data");
    // For type 0x1286 the first data byte must be 0x86. The check for empty data has to come
    // first.
    if (record->m_data[0] != (record->m_type & 0xFF)) {
        throw PrinterTranslatorError("data does not start with the low byte of the type");
    }
    message->raw.type = record->m_type & 0xFFFF;
    message->raw.length = record->m_dataLength;
    // Bytes beyond the length keep what the caller had there.
    std::memcpy(message->raw.data, record->m_data, record->m_dataLength);
}

void PrinterTranslator::MsgUnionToString(const AL_MessageUnion* message, int type, char* text) {
    if (g_pRenderer != nullptr) return g_pRenderer->MsgUnionToString(message, type, text);
    if (message == nullptr || text == nullptr) throw PrinterTranslatorError("no message or no text");
    const unsigned length = message->raw.length;
    if (length > MESSAGE_DATA_SIZE) throw PrinterTranslatorError("message longer than a record");

    TextWriter writer(text);
    // The heading shows the type argument, not the one stored in message.
    writer.Append("Message type 0x%04x, %u byte%s", static_cast<unsigned>(type) & 0xFFFF, length,
                  length == 1 ? "" : "s");
    for (unsigned line = 0; line < length; line += BYTES_PER_LINE) {
        writer.Append("\n  %04x ", line);
        for (unsigned i = line; i < line + BYTES_PER_LINE; ++i) {
            if (i < length) {
                writer.Append(" %02x", message->raw.data[i]);
            } else {
                // As wide as one printed byte, so the character column lines up on a short last
                // line: 18 bytes leave 14 such gaps on the second.
                writer.Append("   ");
            }
        }
        writer.Append("  ");
        for (unsigned i = line; i < line + BYTES_PER_LINE && i < length; ++i) {
            const BYTE b = message->raw.data[i];
            writer.Append("%c", (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.');
        }
    }
}

namespace printertranslator_testing {

void SetRenderer(IRenderer* renderer) { g_pRenderer = renderer; }

void SetFailConstruction(bool fail) { g_bFailConstruction.store(fail); }

int LiveInstances() { return g_nLiveInstances.load(); }

}  // namespace printertranslator_testing
