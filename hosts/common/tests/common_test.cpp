// The hosts' words read one at a time, and the table of the printer's fault kinds behind them.
// The lines as the hosts take them are tests/grammar/same_lines_test.cpp.

#include <gtest/gtest.h>

#include "FaultOptions.h"
#include "Lexer.h"
#include "Nearest.h"

namespace {

TEST(Lexer, NumbersAreDecimalOrHexAndWithinTheirLimit) {
    struct Case {
        const char* text;
        std::uint32_t limit;
        bool ok;
        std::uint32_t value;
    } cases[] = {
        {"241", 0xFFFFFFFFu, true, 241},
        {"0x3101", 0xFFFFFFFFu, true, 0x3101},
        {"0XfF", 0xFFFFFFFFu, true, 255},
        {"007", 0xFFFFFFFFu, true, 7},
        {"4294967295", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu, false, 0},
        {"0x100000000", 0xFFFFFFFFu, false, 0},
        {"99999999999999999999999", 0xFFFFFFFFu, false, 0},
        {"1020", 1020, true, 1020},
        {"1021", 1020, false, 0},
        {"", 0xFFFFFFFFu, false, 0},
        {"0x", 0xFFFFFFFFu, false, 0},
        {"-1", 0xFFFFFFFFu, false, 0},
        {"+1", 0xFFFFFFFFu, false, 0},
        {"1e3", 0xFFFFFFFFu, false, 0},
        {"0x1g", 0xFFFFFFFFu, false, 0},
        {" 1", 0xFFFFFFFFu, false, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t value = 12345;
        EXPECT_EQ(hostcommon::ParseNumber(c.text, value, c.limit), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345u) << c.text;
    }
}

TEST(Lexer, TypeNamesBothWays) {
    std::uint32_t type = 0;
    for (const char* name : {"COMM_FAIL", "POWER", "DEVICE_ERROR", "POWER_ON_DONE", "REPLY_HINT"}) {
        ASSERT_TRUE(hostcommon::ParseType(name, type)) << name;
        EXPECT_STREQ(hostcommon::TypeName(type), name);
    }
    EXPECT_STREQ(hostcommon::TypeName(0x3101), "");
}

TEST(Lexer, HexTextReadsBack) {
    const std::vector<std::uint8_t> bytes = {0x00, 0x0A, 0x5C, 0xFF};
    EXPECT_EQ(hostcommon::HexText(bytes), "000A5CFF");
    std::vector<std::uint8_t> back;
    std::string error;
    ASSERT_TRUE(hostcommon::ParseHex({hostcommon::HexText(bytes)}, back, error)) << error;
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(hostcommon::HexText({}), "");
}

TEST(FaultTable, EveryKindByItsNameAndBack) {
    for (const simprinter::FaultName& named : simprinter::FaultNames()) {
        const simprinter::FaultName* found = simprinter::FindFault(hostcommon::Lower(named.name));
        ASSERT_EQ(found, &named) << named.name;
        EXPECT_STREQ(simprinter::NameOf(named.fault), named.name);
        EXPECT_EQ(simprinter::OnLine(named.fault), named.onLine);
    }
    EXPECT_EQ(simprinter::FindFault("lost-ack "), nullptr);
    EXPECT_EQ(simprinter::FindFault("lost"), nullptr);
    // A line has every kind but the three of a device call.
    EXPECT_EQ(hostcommon::FaultKinds(hostcommon::FaultPrinter::Line).size(), std::size_t(simprinter::kFaultKinds) - 3);
    EXPECT_EQ(simprinter::FaultNameList(true).find("collision"), std::string::npos);
}

TEST(FaultTable, TheHelpListIsWrappedAndComplete) {
    const std::vector<std::string> kinds = hostcommon::FaultKinds(hostcommon::FaultPrinter::Embedded);
    const std::string help = hostcommon::WrapList(kinds, 40, "    ");
    std::string joined;
    std::size_t start = 0;
    for (std::size_t end = help.find('\n'); end != std::string::npos; start = end + 1, end = help.find('\n', start)) {
        const std::string line = help.substr(start, end - start);
        EXPECT_LE(line.size(), 40u) << line;
        EXPECT_EQ(line.compare(0, 4, "    "), 0) << line;
        joined += (joined.empty() ? "" : " ") + line.substr(4);
    }
    EXPECT_EQ(start, help.size());  // every line ends in a newline
    EXPECT_EQ(joined, simprinter::FaultNameList(false));
    EXPECT_EQ(hostcommon::WrapList({}, 40, "  "), "");
}

TEST(Nearest, TellsTheWordATypoWasMeantFor) {
    const std::vector<std::string> words = {"send", "sendn", "stats", "state", "wait"};
    struct Case {
        const char* typed;
        const char* nearest;  // "" for none
    } cases[] = {
        {"sned", "send"},     // two letters swapped
        {"SEND", ""},         // a word itself, in any case, is no typo
        {"sendnn", "sendn"},  // a letter added
        {"stat", "stats"},    // a letter dropped: the first of the nearest
        {"wiat", "wait"},
        {"w", ""},            // as many edits as letters: anything would be as near
        {"launch", ""},       // far from every word
    };
    for (const Case& c : cases) EXPECT_EQ(hostcommon::Nearest(c.typed, words), c.nearest) << c.typed;
    EXPECT_EQ(hostcommon::DidYouMean("sned", words), " (did you mean 'send'?)");
    EXPECT_EQ(hostcommon::DidYouMean("launch", words), "");
}

}  // namespace
