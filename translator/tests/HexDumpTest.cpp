#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "HexDump.h"
#include "PacketKind.h"

namespace {

// The longest text asked for here is the header of type 0xFFFFFFFF, 19 characters and a
// terminator, so 32 bytes hold it.
std::string Printf(const char* format, unsigned value) {
    char text[32];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

TEST(HexDump, IsWhatPrintfWritesForEveryByteAndType) {
    BYTE data[256];
    std::string expected = "cmdType 0x7128\n";
    for (unsigned b = 0; b < 256; ++b) {
        data[b] = static_cast<BYTE>(b);
        expected += Printf("%2x ", b);
    }
    char text[HexDumpSize(256)];
    EXPECT_EQ(HexDump(text, data, 256, 0x7128), expected.size());
    EXPECT_EQ(std::string(text), expected);

    for (DWORD type : {0x0u, 0x7u, 0x10u, 0xABCu, 0xFFFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(std::string(text, HexDump(text, data, 0, type)), Printf("cmdType 0x%x\n", type));
    }
}

TEST(HexDump, EveryLengthIsWhatPrintfWritesAndNoBytePastItCounts) {
    // Lengths around the sizes dumped in one step (4 and 16 bytes), bytes of many values in
    // each place of such a step, and bytes past the length that the padded form may read but
    // must not show.
    BYTE data[80 + 16];
    for (unsigned n = 0; n <= 80; ++n) {
        for (unsigned shift = 0; shift < 256; shift += 37) {
            std::string expected = "cmdType 0x3101\n";
            std::memset(data, 0xEE, sizeof(data));
            for (unsigned i = 0; i < n; ++i) {
                // The cast keeps the low eight bits: i = 10 with shift 37 gives 327, stored as
                // 0x47.
                data[i] = static_cast<BYTE>(i * 29 + shift);
                expected += Printf("%2x ", data[i]);
            }
            SCOPED_TRACE(n);
            for (auto dump : {HexDump, HexDumpPadded}) {
                char text[HexDumpSize(80)];
                // A filled buffer holds no zero byte, so a missing terminator shows up as extra
                // characters.
                std::memset(text, 0x5A, sizeof(text));
                ASSERT_EQ(dump(text, data, n, 0x3101), expected.size());
                EXPECT_EQ(std::string(text), expected);
            }
        }
    }
}

TEST(HexDump, ATypeAndTwoBytes) {
    const BYTE data[] = {0x28, 0x01};
    char text[HexDumpSize(2)];
    HexDump(text, data, 2, 0x7128);
    // A value below 0x10 is padded with a space, not a zero, hence two spaces before the 1.
    EXPECT_STREQ(text, "cmdType 0x7128\n28  1 ");
}

TEST(ControlLines, AckCarriesItsByteAndSynIsPlain) {
    char text[16];
    for (unsigned b = 0; b < 256; ++b) {
        if (ClassifyTranslatorByte(static_cast<BYTE>(b)) != TranslatorKind::Ack) continue;
        SCOPED_TRACE(b);
        EXPECT_EQ(std::string(text, FormatAck(text, static_cast<BYTE>(b))), Printf("ACK (0x%x)", b));
    }
    EXPECT_EQ(std::string(text, FormatSyn(text)), "SYN");
}

}  // namespace
