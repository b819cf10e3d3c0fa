/*
 * Checks the printer translator in two stages: a CMessageSL record is read into an
 * AL_MessageUnion, and that union is then turned into a hex dump in a fixed text buffer. The
 * record tests share one fixture that owns the record, the union, the translator and the buffer,
 * and they call ReadMsgFromBuf before MsgUnionToString because the second works on what the first
 * stored. The last test leaves records aside and uses the testing hooks to count live translators
 * and to make construction fail.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "printertranslator/PrinterTranslator.h"
#include "printertranslator/PrinterTranslatorTesting.h"

namespace {

class RecordFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_record = CMessageSL::Create(0, 0, 0x7128);
        std::memset(&m_message, 0, sizeof(m_message));
    }
    void TearDown() override { CMessageSL::Destroy(m_record); }

    // Copies data without checking its size, so callers keep it within MESSAGE_DATA_SIZE. It
    // rewrites type, bytes and length together, since ReadMsgFromBuf checks them against each
    // other.
    void Fill(DWORD type, const std::string& data) {
        m_record->m_type = type;
        std::memcpy(m_record->m_data, data.data(), data.size());
        m_record->m_dataLength = static_cast<DWORD>(data.size());
    }

    CMessageSL* m_record = nullptr;
    AL_MessageUnion m_message;
    PrinterTranslator m_translator;
    char m_text[PRINTER_TEXT_SIZE];
};

TEST_F(RecordFixture, DecodesTypeLengthAndData) {
    Fill(0x7128, std::string("\x28\x01", 2));
    m_translator.ReadMsgFromBuf(&m_message, m_record);
    m_translator.MsgUnionToString(&m_message, 0x7128, m_text);
    // Fourteen missing bytes leave their three columns blank before the printable column.
    EXPECT_EQ(std::string(m_text), "Message type 0x7128, 2 bytes\n  0000  28 01" +
                                       std::string(14 * 3 + 2, ' ') + "(.");
}

TEST_F(RecordFixture, AFullRecordFitsTheTextWithRoomToSpare) {
    std::string data(MESSAGE_DATA_SIZE, 'A');
    // The first byte must equal the low byte of type 0x7128, or ReadMsgFromBuf would throw.
    data[0] = 0x28;
    Fill(0x7128, data);
    m_translator.ReadMsgFromBuf(&m_message, m_record);
    // With no zero byte left in the buffer, a missing terminator would make strnlen return the
    // full size and fail the assertion below.
    std::memset(m_text, 'x', sizeof(m_text));
    m_translator.MsgUnionToString(&m_message, 0x7128, m_text);
    const size_t length = strnlen(m_text, sizeof(m_text));
    ASSERT_LT(length, sizeof(m_text));
    // The last row starts at 0x03f0, which is 1008, and holds 12 bytes, so the full record is 1020
    // bytes. Its four absent bytes leave 4 * 3 blanks.
    std::string expected = "\n  03f0 ";
    for (int i = 0; i < 12; ++i) expected += " 41";
    expected += std::string(4 * 3 + 2, ' ') + "AAAAAAAAAAAA";
    ASSERT_GE(length, expected.size());
    EXPECT_EQ(std::string(m_text + length - expected.size()), expected);
}

TEST_F(RecordFixture, ThrowsForRecordsItCannotRead) {
    struct Case {
        const char* what;
        DWORD type;
        DWORD length;
        BYTE first;
    };
    const Case cases[] = {
        {"no data", 0x7128, 0, 0x28},
        {"longer than a record", 0x7128, MESSAGE_DATA_SIZE + 1, 0x28},
        {"data not led by the type's low byte", 0x7128, 2, 0x29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_record->m_type = c.type;
        m_record->m_dataLength = c.length;
        m_record->m_data[0] = c.first;
        EXPECT_THROW(m_translator.ReadMsgFromBuf(&m_message, m_record), PrinterTranslatorError);
    }
    EXPECT_THROW(m_translator.ReadMsgFromBuf(&m_message, nullptr), PrinterTranslatorError);

    // Sets the length in the union directly, since ReadMsgFromBuf would refuse it; this shows that
    // MsgUnionToString checks the length itself.
    m_message.raw.length = MESSAGE_DATA_SIZE + 1;
    EXPECT_THROW(m_translator.MsgUnionToString(&m_message, 0x7128, m_text), PrinterTranslatorError);
}

TEST(PrinterTranslatorHooks, CountLiveInstancesAndFailConstruction) {
    // Counts are compared with this starting value, so instances that already exist do not matter.
    const int before = printertranslator_testing::LiveInstances();
    {
        PrinterTranslator translator;
        EXPECT_EQ(printertranslator_testing::LiveInstances(), before + 1);
    }
    EXPECT_EQ(printertranslator_testing::LiveInstances(), before);

    printertranslator_testing::SetFailConstruction(true);
    EXPECT_THROW(PrinterTranslator(), std::bad_alloc);
    // Switched off again so that translators built after this test can be constructed.
    printertranslator_testing::SetFailConstruction(false);
    EXPECT_EQ(printertranslator_testing::LiveInstances(), before);
}

}  // namespace
