/*
 * Drives the translator with a scripted renderer in place of the library's own and checks which of
 * them, or the hex dump, supplies the text. SetRenderer installs the replacement for the whole
 * program, SetMode picks between renderer and dump, and text then comes out through GetText by way
 * of Put, Drain and GetPiece. A renderer that throws must leave the plain dump and an error that
 * lasts for one call. The last test makes creation itself fail and checks that nothing stays
 * allocated.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TranslatorTestSupport.h"
#include "printertranslator/PrinterTranslatorTesting.h"
#include "translator/FrameScribe.h"

namespace {

using printertranslator_testing::IRenderer;

// Stands in for the outside renderer: writes a text of its own, or throws where told.
class ScriptedRenderer : public IRenderer {
public:
    enum Behaviour { Writes, ThrowsOnRead, WritesThenThrows, WritesLong };

    explicit ScriptedRenderer(Behaviour behaviour) : m_behaviour(behaviour) {}

    void ReadMsgFromBuf(AL_MessageUnion* message, const CMessageSL* record) override {
        // Counted before the throw, so m_reads tells attempts, and zero proves the renderer was
        // never asked.
        ++m_reads;
        if (m_behaviour == ThrowsOnRead) throw std::runtime_error("cannot read");
        message->raw.type = record->m_type;
        message->raw.length = record->m_dataLength;
    }
    void MsgUnionToString(const AL_MessageUnion* message, int type, char* text) override {
        m_type = type;
        if (m_behaviour == WritesLong) {
            // Fills the text buffer completely, leaving just the last byte for the terminator.
            std::memset(text, 'x', PRINTER_TEXT_SIZE - 1);
            text[PRINTER_TEXT_SIZE - 1] = '\0';
            return;
        }
        std::snprintf(text, PRINTER_TEXT_SIZE, "decoded %x of %u bytes", type,
                      static_cast<unsigned>(message->raw.length));
        if (m_behaviour == WritesThenThrows) {
            // Overwrites the start of the text, terminator included, so leftovers would show in
            // the fallback dump. What is thrown is an int, which a handler for std::exception
            // alone would miss.
            std::memset(text, 'y', 5000);
            throw 7;
        }
    }

    Behaviour m_behaviour;
    int m_reads = 0;
    int m_type = -1;
};

// The object comes from the library's create function and has to go back through its delete
// function.
struct TranslatorDeleter {
    void operator()(CDataTranslator* translator) const { DeleteDataTranslatorObj(translator); }
};

class RendererFixture : public ::testing::Test {
protected:
    void SetUp() override { m_translator.reset(CreateDataTranslatorObj()); }
    // The scripted renderers are locals of the test bodies, so a pointer left installed would have
    // the next test call a dead object.
    void TearDown() override { printertranslator_testing::SetRenderer(nullptr); }
    CDataTranslator& T() { return *m_translator; }

    std::unique_ptr<CDataTranslator, TranslatorDeleter> m_translator;
};

const Bytes TYPE_7128 = {0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D};
// Includes the two line feeds that GetText adds after the text.
const std::string DUMP_7128 = "cmdType 0x7128\n28  1 \n\n";

TEST_F(RendererFixture, AboveModeOneTheRendererWritesTheText) {
    ScriptedRenderer renderer(ScriptedRenderer::Writes);
    printertranslator_testing::SetRenderer(&renderer);
    T().SetMode(2);
    Put(T(), TYPE_7128);
    EXPECT_EQ(Drain(T()), std::vector<Piece>{Text("decoded 7128 of 2 bytes\n\n", false)});
    EXPECT_FALSE(T().HasError());
    EXPECT_EQ(renderer.m_type, 0x7128);
}

TEST_F(RendererFixture, ModeOneOrLessHexDumps) {
    ScriptedRenderer renderer(ScriptedRenderer::Writes);
    printertranslator_testing::SetRenderer(&renderer);
    // The same translator runs through the three modes, so a change of mode must take effect on
    // the next message.
    for (int mode : {1, 0, -3}) {
        T().SetMode(mode);
        Put(T(), TYPE_7128);
        EXPECT_EQ(Drain(T()), std::vector<Piece>{Text(DUMP_7128, false)});
    }
    EXPECT_EQ(renderer.m_reads, 0);
}

TEST_F(RendererFixture, AFailingRendererFallsBackToTheHexDumpAndSaysSoOnce) {
    for (ScriptedRenderer::Behaviour behaviour : {ScriptedRenderer::ThrowsOnRead, ScriptedRenderer::WritesThenThrows}) {
        SCOPED_TRACE(behaviour);
        ScriptedRenderer renderer(behaviour);
        printertranslator_testing::SetRenderer(&renderer);
        T().SetMode(2);
        // The ACK behind the message makes the first call return true and gives a second call in
        // which the error must be gone.
        Put(T(), Concat({TYPE_7128, {0x06}}));
        EXPECT_EQ(GetPiece(T(), 64), Text(DUMP_7128, true));
        EXPECT_TRUE(T().HasError());
        EXPECT_EQ(GetPiece(T(), 64), Text("ACK (0x6)\n\n", false));
        EXPECT_FALSE(T().HasError());
    }
}

TEST_F(RendererFixture, TheLongestTextFitsOneWholeBufferOrComesInPieces) {
    ScriptedRenderer renderer(ScriptedRenderer::WritesLong);
    printertranslator_testing::SetRenderer(&renderer);
    T().SetMode(2);
    const std::string longest(PRINTER_TEXT_SIZE - 1, 'x');

    Put(T(), TYPE_7128);
    // A buffer needs three bytes beyond the text, two line feeds and the terminator, and 8027 is
    // enough for the longest text.
    EXPECT_EQ(Drain(T(), 8027), std::vector<Piece>{Text(longest + "\n\n", false)});

    Put(T(), TYPE_7128);
    // Size 1003 leaves 1000 characters of text per piece, and the nine pieces joined must give
    // back the longest text without loss.
    const std::vector<Piece> pieces = Drain(T(), 1003);
    EXPECT_EQ(pieces.size(), 9u);
    EXPECT_EQ(JoinedText(pieces), longest);

    // A short text after the longest one carries nothing of it.
    printertranslator_testing::SetRenderer(nullptr);
    T().SetMode(1);
    Put(T(), TYPE_7128);
    EXPECT_EQ(Drain(T()), std::vector<Piece>{Text(DUMP_7128, false)});
}

TEST_F(RendererFixture, TheLibrarysOwnRendererDecodesOrFallsBack) {
    T().SetMode(2);
    Put(T(), TYPE_7128);
    const Piece decoded = GetPiece(T(), 8027);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the layout open.
    EXPECT_EQ(decoded.text.rfind("Message type 0x7128, 2 bytes\n  0000  28 01", 0), 0u) << decoded;
    EXPECT_FALSE(T().HasError());

    // A message without data is a record the renderer cannot read.
    Put(T(), {0xF0, 0x01, 0x71, 0x62});
    // The first line feed ends the header line of the dump, and the other two close the text.
    EXPECT_EQ(GetPiece(T(), 64), Text("cmdType 0x7162\n\n\n", false));
    EXPECT_TRUE(T().HasError());
}

TEST(TranslatorCreation, FailsWithoutItsRendererAndKeepsNothing) {
    // Pool and instance counts are shared by all tests in the program, so they are compared with
    // their values from before and not with fixed numbers.
    const CAutoConstruct_t<CMessageSL>& pool = CMessageSL::GetPool();
    const DWORD taken = pool.TakenCount();
    const int live = printertranslator_testing::LiveInstances();

    printertranslator_testing::SetFailConstruction(true);
    testing::internal::CaptureStdout();
    CDataTranslator* translator = CreateDataTranslatorObj();
    const std::string output = testing::internal::GetCapturedStdout();
    // Switched off before the checks, so a failed one cannot leave later creations failing.
    printertranslator_testing::SetFailConstruction(false);

    EXPECT_EQ(translator, nullptr);
    EXPECT_EQ(output, "Error in CreateDataTranslatorObj\n");
    EXPECT_EQ(pool.TakenCount(), taken);
    EXPECT_EQ(printertranslator_testing::LiveInstances(), live);

    translator = CreateDataTranslatorObj();
    ASSERT_NE(translator, nullptr);
    EXPECT_EQ(printertranslator_testing::LiveInstances(), live + 1);
    DeleteDataTranslatorObj(translator);
    EXPECT_EQ(printertranslator_testing::LiveInstances(), live);
}

}  // namespace
