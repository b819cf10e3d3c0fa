#include <gtest/gtest.h>

#include <memory>

#include "PacketTranslator.h"
#include "TranslatorTestSupport.h"
#include "translator/FrameScribe.h"

namespace {

struct TranslatorDeleter {
    void operator()(CDataTranslator* translator) const { DeleteDataTranslatorObj(translator); }
};
typedef std::unique_ptr<CDataTranslator, TranslatorDeleter> TranslatorPtr;

class TranslatorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_translator.reset(CreateDataTranslatorObj());
        // A fatal failure in SetUp keeps the test body from running on a null pointer.
        ASSERT_NE(m_translator, nullptr);
    }
    CDataTranslator& T() { return *m_translator; }
    // The cast is unchecked and holds only while the create function makes a CPacketTranslator.
    CPacketTranslator& Inner() { return static_cast<CPacketTranslator&>(*m_translator); }

    TranslatorPtr m_translator;
};

const Bytes TYPE_7128 = {0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D};
const Bytes OPENING_7128 = {0xE0, 0x03, 0x71, 0x28, 0x01, 0x7D};
// Without the closing line feeds, unlike the text a host receives: 15 characters of header line
// and 6 of data make the 21 that the splitting tests count on.
const std::string DUMP_7128 = "cmdType 0x7128\n28  1 ";

TEST_F(TranslatorFixture, ANewObjectHasNothingToSay) {
    EXPECT_FALSE(T().IsReady());
    EXPECT_FALSE(T().HasError());
    EXPECT_EQ(GetPiece(T(), 64), Untouched(false));
}

TEST_F(TranslatorFixture, PutDataOfNothingChangesNothing) {
    // A waiting ACK shows that the refused calls neither add to the stream nor disturb what is in
    // it.
    Put(T(), {0x06});
    const BYTE byte = 0x86;
    EXPECT_FALSE(T().PutData(&byte, 0));
    EXPECT_FALSE(T().PutData(&byte, -1));
    EXPECT_FALSE(T().PutData(nullptr, 1));
    EXPECT_EQ(Inner().Stream().Fill(), 1);
    EXPECT_EQ(Drain(T()), std::vector<Piece>{Text("ACK (0x6)\n\n", false)});
}

TEST_F(TranslatorFixture, OneTextPerPacket) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<Piece> pieces;
    };
    // A piece with true announces more to come, even when it has no text: the opening packet of a
    // two-packet message gives an untouched piece with true, and the text follows with the last
    // packet.
    const Case cases[] = {
        {"ACK with the sequence bit", {0x86}, {Text("ACK (0x86)\n\n", false)}},
        {"ACK without it", {0x06}, {Text("ACK (0x6)\n\n", false)}},
        {"a low-nibble-6 byte is an ACK", {0x96}, {Text("ACK (0x96)\n\n", false)}},
        {"SYN", {0x16, 0x00, 0x00}, {Text("SYN\n\n", false)}},
        {"long-form message", TYPE_7128, {Text(DUMP_7128 + "\n\n", false)}},
        {"short-form message", {0xF2, 0x71, 0x28, 0x0B}, {Text("cmdType 0x7128\n28 \n\n", false)}},
        {"a chunk of three packets",
         Concat({{0x06, 0x16, 0x00, 0x00}, TYPE_7128}),
         {Text("ACK (0x6)\n\n", true), Text("SYN\n\n", true), Text(DUMP_7128 + "\n\n", false)}},
        {"the first packet of a message yields no text", OPENING_7128, {Untouched(false)}},
        {"a message of two packets",
         Concat({OPENING_7128, {0xF0, 0x02, 0x71, 0x05, 0xE8}}),
         {Untouched(true), Text("cmdType 0x7128\n28  1 71 \n\n", false)}},
        {"dropped bytes yield no text", {0x41, 0xE5, 0x00}, {Untouched(false)}},
        {"dropped bytes before an ACK", {0x41, 0xE5, 0x86}, {Text("ACK (0x86)\n\n", false)}},
        {"an empty long-form packet yields nothing", {0xF0, 0x00, 0x70}, {Untouched(false)}},
        {"an unfinished packet waits", {0xF0, 0x03, 0x71}, {Untouched(false)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case, because the opening packet of one case leaves a message open
        // that would swallow the next.
        m_translator.reset(CreateDataTranslatorObj());
        Put(T(), c.bytes);
        EXPECT_EQ(Drain(T()), c.pieces);
        EXPECT_FALSE(T().HasError());
    }
}

TEST_F(TranslatorFixture, AnOpenMessageIsReadyConsumedAndKeptOpen) {
    Put(T(), OPENING_7128);
    EXPECT_TRUE(T().IsReady());
    EXPECT_EQ(GetPiece(T(), 64), Untouched(false));
    EXPECT_FALSE(T().IsReady());
    EXPECT_TRUE(Inner().Parser().InMessage());
    // The packet is gone from the stream, but its data 28 01 waits in the record for the packet
    // that ends the message.
    EXPECT_EQ(Inner().Record().m_dataLength, 2u);
}

// The 21 characters of DUMP_7128 in pieces of at most size - 3, each with two line feeds.
TEST_F(TranslatorFixture, ALongTextComesOutInPiecesEvenWithNoFurtherPacket) {
    // Size 4 has room for a single character and gives 21 pieces; size 23 has room for 20 and
    // needs two; size 24 is the first that takes all 21 at once.
    for (int size : {4, 5, 10, 23, 24, 64}) {
        SCOPED_TRACE(size);
        m_translator.reset(CreateDataTranslatorObj());
        Put(T(), TYPE_7128);
        const std::vector<Piece> pieces = Drain(T(), size);
        const size_t room = static_cast<size_t>(size - 3);
        // Division rounded up: with size 10 the room is 7, and (21 + 6) / 7 gives 3 pieces.
        ASSERT_EQ(pieces.size(), (DUMP_7128.size() + room - 1) / room);
        for (size_t i = 0; i < pieces.size(); ++i) {
            const std::string expected = DUMP_7128.substr(i * room, room) + "\n\n";
            EXPECT_EQ(pieces[i], Text(expected, i + 1 < pieces.size()));
        }
    }
}

TEST_F(TranslatorFixture, TheRestOfATextGoesOutBeforeTheNextPacket) {
    Put(T(), Concat({TYPE_7128, {0x86}}));
    // Seven characters fit in each piece. The dump fills three pieces exactly, and the ten
    // characters of the ACK line split into seven and three, so no piece mixes two texts.
    const std::vector<Piece> expected = {
        Text("cmdType\n\n", true),  Text(" 0x7128\n\n", true), Text("\n28  1 \n\n", true),
        Text("ACK (0x\n\n", true),  Text("86)\n\n", false)};
    EXPECT_EQ(Drain(T(), 10), expected);
}

TEST_F(TranslatorFixture, SizesBelowFourWriteNothingAndTakeNothing) {
    Put(T(), {0x86});
    for (int size : {-1, 0, 1, 2, 3}) {
        SCOPED_TRACE(size);
        char guarded[8];
        std::memset(guarded, 0x5A, sizeof(guarded));
        // The two bytes in front of the pointer and those behind the size are checked too, so a
        // write on either side shows.
        EXPECT_FALSE(T().GetText(guarded + 2, size));
        for (char c : guarded) EXPECT_EQ(c, 0x5A);
        // The packet must survive the refused call, or its text would be lost to the host.
        EXPECT_TRUE(T().IsReady());
    }
    EXPECT_EQ(Drain(T()), std::vector<Piece>{Text("ACK (0x86)\n\n", false)});
}

TEST_F(TranslatorFixture, AnUnfinishedPacketTooLongToMoveIsAnErrorOfThatCallOnly) {
    // 300 ACKs, then 40 bytes of a packet that wants 258.
    Put(T(), Concat({Bytes(300, 0x06), {0xF0, 0xFF}, Bytes(38, 0x44)}));
    for (int i = 1; i <= 300; ++i) {
        EXPECT_EQ(GetPiece(T(), 64), Text("ACK (0x6)\n\n", i < 300));
        // The error appears with the 300th ACK, since that call already looks at what follows and
        // finds 40 bytes, more than the 32 it may move.
        EXPECT_EQ(T().HasError(), i == 300) << i;
    }
    EXPECT_EQ(GetPiece(T(), 64), Untouched(false));
    EXPECT_FALSE(T().HasError());
}

TEST_F(TranslatorFixture, AChunkThatDoesNotFitIsDroppedWhole) {
    EXPECT_FALSE(T().PutData(Bytes(600, 0x06).data(), 600));
    EXPECT_FALSE(T().IsReady());
    EXPECT_EQ(Inner().Stream().Fill(), 0);

    EXPECT_TRUE(T().PutData(Bytes(300, 0x06).data(), 300));
    // The second chunk is refused as a whole: the count stays at 300 and the last text is still
    // 0x6, so no 0x86 slipped in.
    EXPECT_FALSE(T().PutData(Bytes(300, 0x86).data(), 300));
    const std::vector<Piece> pieces = Drain(T());
    ASSERT_EQ(pieces.size(), 300u);
    EXPECT_EQ(pieces.back(), Text("ACK (0x6)\n\n", false));
}

// Full-size packets (258 bytes) between ACKs, fed in chunks as a monitoring host would: every
// message comes out, whatever the chunk size.
TEST_F(TranslatorFixture, FullSizePacketsInSmallChunksNeverWedgeTheStream) {
    Bytes capture;
    std::string expected;
    for (unsigned m = 0; m < 20; ++m) {
        Bytes data(MAX_PACKET_DATA);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(m + i);
        const DWORD type = 0x7100 | data[0];
        capture = Concat({capture, MessagePacket(type, data, m % 2 ? SEQUENCE_BIT : BYTE{0}), {0x86}});
        expected += ExpectedDump(type, data) + "ACK (0x86)";
    }
    for (size_t chunk : {1u, 3u, 64u, 200u, 255u}) {
        SCOPED_TRACE(chunk);
        m_translator.reset(CreateDataTranslatorObj());
        std::vector<Piece> pieces;
        for (size_t at = 0; at < capture.size(); at += chunk) {
            const int n = static_cast<int>(std::min<size_t>(chunk, capture.size() - at));
            T().PutData(capture.data() + at, n);
            const std::vector<Piece> more = Drain(T(), 8027);
            pieces.insert(pieces.end(), more.begin(), more.end());
        }
        EXPECT_EQ(JoinedText(pieces), expected);
    }
}

TEST_F(TranslatorFixture, AMessagePastTheRecordIsCutAndTheCallThatRendersItSaysSo) {
    Bytes capture;
    // The first 0x42 is the type byte, so the four packets leave 254 + 3 * 255 = 1019 data bytes,
    // one short of the record.
    for (int p = 0; p < 4; ++p) capture = Concat({capture, LongPacket(STX_M, Bytes(255, 0x42))});
    capture = Concat({capture, LongPacket(STX, {1, 2, 3}), {0x06}});
    int errors = 0;
    std::string dump;
    for (size_t at = 0; at < capture.size(); at += 64) {
        T().PutData(capture.data() + at, static_cast<int>(std::min<size_t>(64, capture.size() - at)));
        // Drains by hand and not with Drain, because the error has to be read after each single
        // call.
        for (bool more = true; more;) {
            const Piece piece = GetPiece(T(), 8027);
            more = piece.result;
            const bool rendersTheMessage = piece.touched && piece.text.rfind("cmdType", 0) == 0;
            if (rendersTheMessage) dump = piece.text;
            // An unfinished packet left behind consumed bytes is an error of its own.
            if (T().HasError() && piece.touched) {
                EXPECT_TRUE(rendersTheMessage) << piece;
                ++errors;
            }
        }
    }
    EXPECT_EQ(errors, 1);
    Bytes kept(MESSAGE_DATA_SIZE - 1, 0x42);
    // Of the last payload 1, 2, 3 the final byte is dropped and the 2 no longer fits, which leaves
    // the 1 as byte 1020.
    kept.push_back(0x01);
    EXPECT_EQ(dump, ExpectedDump(0x4242, kept) + "\n\n");
}

TEST_F(TranslatorFixture, DeletionGivesTheRecordBack) {
    const CAutoConstruct_t<CMessageSL>& pool = CMessageSL::GetPool();
    // Read beforehand because other tests return records to the same pool; only the step of one
    // belongs to this object.
    const DWORD returned = pool.ReturnedCount();
    m_translator.reset();
    EXPECT_EQ(pool.ReturnedCount(), returned + 1);
    // Deleting a null pointer must do nothing, as with the delete operator.
    DeleteDataTranslatorObj(nullptr);
}

TEST(FrameScribeExports, UsageAndTheLibrarysOwnExports) {
    TranslatorPtr translator(CreateDataTranslatorObj());
    testing::internal::CaptureStdout();
    translator->PrintUsage();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n FrameScribe usage:\n");
    EXPECT_EQ(fnFrameScribe(), 42);
    EXPECT_EQ(nFrameScribe, 0);
}

}  // namespace
