/*
 * Pins down how one line of text becomes a command, or the reason why it does not. ParseCommand
 * has three outcomes: a command, nothing with an empty error for a line that holds no command, and
 * nothing with an error text for a bad line. Callers need the last two apart, since a blank line
 * is passed over while a bad one can end the run. The tables hold one line per rule, so a new
 * command or default is covered by adding a row.
 */
#include <gtest/gtest.h>

#include "Commands.h"

namespace {

using linkctl::CommandKind;
using linkctl::ParseCommand;

// The rows also fix the defaults. A send without data gets the type's low byte, so 0x3101 gives
// 01, and sendn counts up from that byte: 0x4100 with 4 gives 00 01 02 03. An expect without a
// time gets 5000, and a printer fault without a number gets 1. Command words and fault names match
// in either case.
TEST(Commands, GoodLines) {
    struct Case {
        const char* line;
        CommandKind kind;
        // 0 for commands that carry no message type.
        std::uint32_t type;
        // The whole data as parsed, with the type's low byte in front.
        std::vector<std::uint8_t> data;
        // The command's one number, its meaning set by kind: for power, off is 0 and query is 2.
        std::uint32_t value;
    } cases[] = {
        {"send 0x3101 01 02 0a", CommandKind::Send, 0x3101, {0x01, 0x02, 0x0A}, 0},
        {"send 0x3101 01020A", CommandKind::Send, 0x3101, {0x01, 0x02, 0x0A}, 0},
        {"send 0x3101 0x01,0x02", CommandKind::Send, 0x3101, {0x01, 0x02}, 0},
        {"send 0x3101", CommandKind::Send, 0x3101, {0x01}, 0},
        {"  SEND 12801 01 7f  # comment", CommandKind::Send, 12801, {0x01, 0x7F}, 0},
        {"sendn 0x4100 4", CommandKind::Send, 0x4100, {0x00, 0x01, 0x02, 0x03}, 0},
        {"poweron", CommandKind::PowerOnMessage, 244, {0xF4}, 0},
        {"power query", CommandKind::Power, 0, {}, 2},
        {"power off", CommandKind::Power, 0, {}, 0},
        {"rxpattern 0x55aa", CommandKind::RxPattern, 0, {}, 0x55AA},
        {"deskew 17", CommandKind::Deskew, 0, {}, 17},
        {"wait 250", CommandKind::Wait, 0, {}, 250},
        {"expect COMM_FAIL 900", CommandKind::Expect, 240, {}, 900},
        {"expect 0x7129", CommandKind::Expect, 0x7129, {}, 5000},
        {"printer send 0x0102 02 aa", CommandKind::PrinterSend, 0x0102, {0x02, 0xAA}, 0},
        {"printer fault collision 3", CommandKind::PrinterFault, 0, {}, 3},
        {"printer fault stop-mid-message 2", CommandKind::PrinterFault, 0, {}, 2},
        {"printer fault Corrupt-Packet", CommandKind::PrinterFault, 0, {}, 1},
        {"stats", CommandKind::Stats, 0, {}, 0},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto command = ParseCommand(c.line, error);
        // ASSERT, because the checks below dereference command; a line that fails to parse ends
        // the test here.
        ASSERT_TRUE(command.has_value()) << c.line << ": " << error;
        EXPECT_EQ(command->kind, c.kind) << c.line;
        EXPECT_EQ(command->type, c.type) << c.line;
        EXPECT_EQ(command->data, c.data) << c.line;
        EXPECT_EQ(command->value, c.value) << c.line;
    }
}

// Elsewhere a # starts a comment, but in a note it belongs to the text. The blanks between the
// word and the text are dropped.
TEST(Commands, NoteKeepsItsTextWhole) {
    std::string error;
    auto command = ParseCommand("note  Link start # with a hash", error);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->kind, CommandKind::Note);
    EXPECT_EQ(command->note, "Link start # with a hash");
    // A note without text is still a command, unlike a blank line.
    command = ParseCommand("note   ", error);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->note, "");
}

TEST(Commands, BlankAndCommentLinesGiveNothing) {
    for (const char* line : {"", "   ", "# only a comment"}) {
        std::string error;
        EXPECT_FALSE(ParseCommand(line, error).has_value());
        // The empty error is what tells such a line from a bad one.
        EXPECT_TRUE(error.empty()) << line;
    }
}

TEST(Commands, BadLinesSayWhy) {
    struct Case {
        // A std::string, since one row is built at run time: 2042 digits make 1021 bytes, one over
        // the limit of 1020. Those bytes also start with 00 instead of 01, so the row shows that
        // the length is reported ahead of the low byte.
        std::string line;
        const char* error;
    } cases[] = {
        {"launch 1", "unknown command 'launch'"},
        // A typo is told the nearest word; a word far from every command is told none.
        {"sned 0x3101", "unknown command 'sned' (did you mean 'send'?)"},
        {"exepct 0x3101", "unknown command 'exepct' (did you mean 'expect'?)"},
        {"printer hnit", "unknown printer command 'hnit' (did you mean 'hint'?)"},
        {"printer fault lost-akc", "unknown fault kind 'lost-akc' (did you mean 'lost-ack'?)"},
        {"power quey", "power takes on, off or query (did you mean 'query'?)"},
        {"send 0x3101 aa bb", "the data must start with the type's low byte, 01"},
        {"poweron 01", "the data must start with the type's low byte, F4"},
        {"send 0x3101 0g", "bad hex '0g'"},
        {"send 0x3101 123", "bad hex '123': an odd number of digits"},
        {"send 0x123456 01", "bad message type"},
        {"sendn 0x3101 1021", "data of 1021 bytes is more than a message holds (1020)"},
        {"send 0x3101 " + std::string(2042, '0'), "data of 1021 bytes is more than a message holds (1020)"},
        {"sendn 0x3101 0", "a message needs at least one data byte"},
        {"power sideways", "power takes on, off or query"},
        {"wait soon", "expected one number"},
        {"stats now", "stats takes no argument"},
        {"printer fault meteor", "unknown fault kind 'meteor'"},
        {"printer dance", "unknown printer command 'dance'"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseCommand(c.line, error).has_value()) << c.line;
        // A substring is enough, so a row without a suggestion would also pass if one were added
        // to the message.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.line << " gave: " << error;
        // Checks the absence of a suggestion directly, which the search above cannot do.
        if (c.line == "launch 1") {
            EXPECT_EQ(error.find("did you mean"), std::string::npos) << error;
        }
    }
}

}  // namespace
