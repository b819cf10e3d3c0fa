#include <gtest/gtest.h>

#include "PacketParser.h"
#include "TranslatorTestSupport.h"

namespace {

// A record of the pool, with its data past the message marked so that a write past
// m_dataLength shows.
class ParserFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_record = CMessageSL::Create(0, 0, 0);
        std::memset(m_record->m_data, 0xA5, MESSAGE_DATA_SIZE);
    }
    void TearDown() override { CMessageSL::Destroy(m_record); }

    // The kind comes from the packet's own first byte, so the packet must not be empty.
    CPacketParser::Assembly Add(const Bytes& packet) {
        return m_parser.AddPacket(ClassifyTranslatorByte(packet[0]), packet.data(), *m_record);
    }
    // Copies just the first m_dataLength bytes; the 0xA5 filling behind them stays out of the
    // comparison.
    Bytes Data() const { return Bytes(m_record->m_data, m_record->m_data + m_record->m_dataLength); }

    CPacketParser m_parser;
    CMessageSL* m_record = nullptr;
};

using Assembly = CPacketParser::Assembly;

TEST_F(ParserFixture, AssemblesMessages) {
    struct Case {
        const char* what;
        std::vector<Bytes> packets;  // every packet but the last leaves the message open
        DWORD type;
        Bytes data;
    };
    // In the long form 0xF0 the second byte counts the payload: 71 28 01 gives type 0x7128 and
    // data 28 01, and 0D is the checksum. In the short form the low nibble of the first byte is
    // the count, so 0xF2 carries 71 28. A later packet has no type byte, so its 71 is data, and
    // the last byte of a message spanning several packets is dropped.
    const Case cases[] = {
        {"long form", {{0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D}}, 0x7128, {0x28, 0x01}},
        {"short form", {{0xF2, 0x71, 0x28, 0x0B}}, 0x7128, {0x28}},
        {"two packets: the second's whole payload, less the final byte",
         {{0xE0, 0x03, 0x71, 0x28, 0x01, 0x7D}, {0xF0, 0x02, 0x71, 0x05, 0xE8}},
         0x7128,
         {0x28, 0x01, 0x71}},
        {"three packets, the last a short one",
         {{0xE0, 0x02, 0x12, 0x34, 0x00}, {0xE0, 0x01, 0x55, 0x00}, {0xF2, 0x66, 0x77, 0x00}},
         0x1234,
         {0x34, 0x55, 0x66}},
        {"an empty last packet ends the message and drops its final byte",
         {{0xE0, 0x03, 0x71, 0x28, 0x01, 0x7D}, {0xF0, 0x00, 0x70}},
         0x7128,
         {0x28}},
        {"a payload of the type byte alone: the checksum byte is the type's low byte",
         {{0xF0, 0x01, 0x71, 0x62}},
         0x7162,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t i = 0; i + 1 < c.packets.size(); ++i) {
            EXPECT_EQ(Add(c.packets[i]), Assembly::Open);
            EXPECT_TRUE(m_parser.InMessage());
        }
        EXPECT_EQ(Add(c.packets.back()), Assembly::Complete);
        EXPECT_EQ(m_record->m_type, c.type);
        EXPECT_EQ(Data(), c.data);
        EXPECT_FALSE(m_parser.Truncated());
        m_parser.EndMessage(*m_record);
        // Ending the message empties the record, so the next case starts at length zero.
        EXPECT_EQ(m_record->m_dataLength, 0u);
        EXPECT_FALSE(m_parser.InMessage());
    }
}

TEST_F(ParserFixture, AnEmptyPacketOutsideAMessageCopiesNothingAndStartsNothing) {
    // Only the three bytes of each packet lie in the buffer: an empty payload must not be
    // read past its checksum byte.
    for (BYTE header : {STX, STX_M}) {
        SCOPED_TRACE(int(header));
        const Bytes packet = {header, 0x00, 0x70};
        EXPECT_EQ(Add(packet), Assembly::Ignored);
        EXPECT_FALSE(m_parser.InMessage());
        EXPECT_EQ(m_record->m_dataLength, 0u);
        EXPECT_EQ(m_record->m_data[0], 0xA5);
        BYTE destination[4] = {0xA5, 0xA5, 0xA5, 0xA5};
        // Calls the copy directly as well, since Add alone could not tell a copy of nothing from a
        // copy that was later discarded.
        EXPECT_EQ(m_parser.CopyPayload(destination, sizeof(destination), ClassifyTranslatorByte(header),
                                       packet.data()),
                  0u);
        EXPECT_EQ(destination[0], 0xA5);
    }
}

// Four full STX_M packets give 254 + 3 * 255 = 1019 bytes; the last packet's payload decides
// whether the message, less its final byte, passes 1020.
TEST_F(ParserFixture, AMessagePastTheRecordIsCutAtItsSize) {
    struct Case {
        size_t lastPayload;
        DWORD length;
        bool truncated;
    };
    const Case cases[] = {{2, 1020, false}, {3, 1020, true}, {255, 1020, true}, {1, 1019, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastPayload);
        Bytes expected;
        Bytes payload(255);
        for (int p = 0; p < 4; ++p) {
            for (size_t i = 0; i < 255; ++i) payload[i] = static_cast<BYTE>(p * 255 + static_cast<int>(i));
            payload[0] = p == 0 ? 0x42 : payload[0];
            EXPECT_EQ(Add(LongPacket(STX_M, payload)), Assembly::Open);
            expected.insert(expected.end(), payload.begin() + (p == 0 ? 1 : 0), payload.end());
        }
        const Bytes last(c.lastPayload, 0xEE);
        expected.insert(expected.end(), last.begin(), last.end());
        EXPECT_EQ(Add(LongPacket(STX, last)), Assembly::Complete);
        expected.resize(c.length);
        EXPECT_EQ(m_record->m_dataLength, c.length);
        EXPECT_EQ(Data(), expected);
        EXPECT_EQ(m_parser.Truncated(), c.truncated);
        m_parser.EndMessage(*m_record);
        EXPECT_FALSE(m_parser.Truncated());
    }
}

}  // namespace
