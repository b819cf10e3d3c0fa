// The same command lines through every host that takes them: linkctl's commands (send and
// printer send, printer fault), linksim's script and control lines and its --fault and --rate
// options, linksoak's --fault. Each line is accepted with the same message or fault, or refused
// with the same words.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "SimulatorScript.h"
#include "printer/FaultNames.h"
#if defined(GRAMMAR_WITH_LINKSOAK)
#include "SoakOptions.h"
#endif

namespace {

// What a host made of a line: a message, a fault with a count or rate, or an error.
struct Outcome {
    bool ok = false;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    // A refused line leaves this default in place, and so does an accepted send through linkctl or
    // linksim unless the parser set another fault. It means something only for an accepted fault
    // line.
    simprinter::Fault fault = simprinter::Fault::LostAck;
    // How many of the next events a fault applies to; linkctl's parser delivers it in the
    // command's value.
    std::uint32_t count = 0;
    // A probability from 0 to 1. It stays 0 for linkctl, whose commands are copied without a rate.
    double rate = 0;
    std::string error;
};

// The error is copied even when the command was accepted, so that a failure message can show it;
// the other fields are copied only when there is a command to read.
Outcome FromCommand(const std::optional<linkctl::Command>& command, const std::string& error) {
    Outcome outcome;
    outcome.ok = command.has_value();
    outcome.error = error;
    if (command) {
        outcome.type = command->type;
        outcome.data = command->data;
        outcome.fault = command->faultKind;
        outcome.count = command->value;
    }
    return outcome;
}

// Takes ok separately because linksim's parsers report in two ways: an optional step for a line,
// or a bool with an output step for an option. When ok is false the step is ignored and the
// defaults stay.
Outcome FromStep(bool ok, const linksim::Step& step, const std::string& error) {
    Outcome outcome;
    outcome.ok = ok;
    outcome.error = error;
    if (ok) {
        outcome.type = step.type;
        outcome.data = step.data;
        outcome.fault = step.fault;
        outcome.count = step.count;
        outcome.rate = step.rate;
    }
    return outcome;
}

Outcome Linkctl(const std::string& line) {
    std::string error;
    const std::optional<linkctl::Command> command = linkctl::ParseCommand(line, error);
    return FromCommand(command, error);
}

Outcome LinksimLine(const std::string& line) {
    std::string error;
    const std::optional<linksim::Step> step = linksim::ParseStep(line, &error);
    // On a refusal an empty step fills the argument, since the optional has nothing to refer to;
    // FromStep does not read it then.
    return FromStep(step.has_value(), step.value_or(linksim::Step{}), error);
}

// One way into a parser. The meaning of a and b depends on the table: for sends a is the whole
// line and b is unused, for faults a is the kind and b its count or rate.
struct Host {
    const char* name;
    std::function<Outcome(const std::string& a, const std::string& b)> parse;
};

// Every host refuses the words with exactly error, or (error empty) accepts them, and what it
// made of them passes accepted.
void ExpectAlike(const std::vector<Host>& hosts, const std::string& a, const std::string& b, const char* error,
                 const std::function<void(const Outcome&)>& accepted) {
    for (const Host& host : hosts) {
        // Names the host and the words in any failure below, including one raised inside accepted.
        SCOPED_TRACE(std::string(host.name) + ": '" + a + "' '" + b + "'");
        const Outcome got = host.parse(a, b);
        // An empty string, not a null pointer, marks a line to be accepted, so error must never be
        // null.
        if (*error != 0) {
            EXPECT_FALSE(got.ok);
            // The full text is compared, so rewording a message in one host alone fails here. The
            // check is not fatal, and the remaining hosts are still tried.
            EXPECT_EQ(got.error, error);
            continue;
        }
        EXPECT_TRUE(got.ok) << got.error;
        if (got.ok) accepted(got);
    }
}

// ---- send TYPE [HEX...] and sendn TYPE N ---------------------------------------------------

const std::vector<Host> kSendHosts = {
    {"linkctl", [](const std::string& line, const std::string&) { return Linkctl(line); }},
    {"linkctl printer", [](const std::string& line, const std::string&) { return Linkctl("printer " + line); }},
    {"linksim", [](const std::string& line, const std::string&) { return LinksimLine(line); }},
};

TEST(SameLines, SendAndSendn) {
    // Without data a send carries just the type's low byte: 12545 is 0x3101 and gives 01. For
    // sendn, the first byte is the type's low byte and the later ones are their own index: 0x3101
    // gives 01 01 02 03, 0x4100 gives 00 01 02 03. The 2042 hex digits make 1021 bytes, one over
    // the limit, and the size is reported although AA is a wrong first byte too.
    struct Case {
        std::string line;
        // In refused rows type, size and head are fillers: only the error is compared.
        std::uint32_t type;
        std::size_t size;
        std::vector<std::uint8_t> head;  // the first bytes of the data
        const char* error;               // empty: accepted
    } cases[] = {
        {"send 0x3101 0x01,0x02", 0x3101, 2, {0x01, 0x02}, ""},
        {"send 0x3101 01 02 0a", 0x3101, 3, {0x01, 0x02, 0x0A}, ""},
        {"send 0x3101 01020A", 0x3101, 3, {0x01, 0x02, 0x0A}, ""},
        {"send 12545", 0x3101, 1, {0x01}, ""},
        {"send REPLY_HINT 28 01", 0x7128, 2, {0x28, 0x01}, ""},
        // The wire carries the type's low byte as the first data byte: another first byte is
        // refused, not sent as another type.
        {"send 0x3101 aa bb", 0, 0, {},
         "the data must start with the type's low byte, 01: the wire carries that byte as the type's, so AA first "
         "would go out as type 0x31AA (write 01 AA ...)"},
        {"send REPLY_HINT 01", 0, 0, {},
         "the data must start with the type's low byte, 28: the wire carries that byte as the type's, so 01 first "
         "would go out as type 0x7101 (write 28 01 ...)"},
        {"Send comm_fail  # a comment", 240, 1, {0xF0}, ""},
        {"sendn 0x3101 1020", 0x3101, 1020, {0x01, 0x01, 0x02, 0x03}, ""},
        {"sendn 0x4100 4", 0x4100, 4, {0x00, 0x01, 0x02, 0x03}, ""},
        {"sendn 0x3101 1021", 0, 0, {}, "data of 1021 bytes is more than a message holds (1020)"},
        {"send 0x3101 " + std::string(2042, 'a'), 0, 0, {}, "data of 1021 bytes is more than a message holds (1020)"},
        {"sendn 0x3101 0", 0, 0, {}, "a message needs at least one data byte"},
        {"sendn 0x3101", 0, 0, {}, "expected a byte count after the type"},
        {"sendn 0x3101 4 5", 0, 0, {}, "expected a byte count after the type"},
        {"send 0x3101 zz", 0, 0, {}, "bad hex 'zz'"},
        {"send 0x3101 123", 0, 0, {}, "bad hex '123': an odd number of digits"},
        {"send 0x3101 0x01,2", 0, 0, {}, "bad hex '2': an odd number of digits"},
        {"send 0x10000", 0, 0, {}, "bad message type '0x10000' (a 16-bit number such as 0x3101)"},
        {"send POWER_OFF", 0, 0, {}, "bad message type 'POWER_OFF' (a 16-bit number such as 0x3101)"},
        {"send -1", 0, 0, {}, "bad message type '-1' (a 16-bit number such as 0x3101)"},
        {"send", 0, 0, {}, "missing message type"},
    };
    for (const Case& c : cases) {
        ExpectAlike(kSendHosts, c.line, "", c.error, [&](const Outcome& got) {
            EXPECT_EQ(got.type, c.type);
            // Fatal, because the next line reads head.size() bytes from the data and would run
            // past the end of a shorter one. It leaves only this lambda, so the other hosts and
            // cases still run.
            ASSERT_EQ(got.data.size(), c.size);
            // Compares just the listed prefix: four bytes stand for the 1020 of the longest
            // message.
            EXPECT_EQ(std::vector<std::uint8_t>(got.data.begin(), got.data.begin() + long(c.head.size())), c.head);
        });
    }
}

// ---- A fault kind for the next N events ----------------------------------------------------

const std::vector<Host> kCountHosts = {
    {"linkctl printer fault",
     [](const std::string& kind, const std::string& n) { return Linkctl("printer fault " + kind + " " + n); }},
    {"linksim fault", [](const std::string& kind, const std::string& n) { return LinksimLine("fault " + kind + " " + n); }},
    {"linksim --fault",
     [](const std::string& kind, const std::string& n) {
         linksim::Step step;
         std::string error;
         // Without a count the option is the bare kind, not the kind with a trailing equals sign,
         // so that the default count of 1 is what gets tested. With one it reads like lost-ack=3.
         const bool ok = linksim::ParseFaultOption(n.empty() ? kind : kind + "=" + n, &step, &error);
         return FromStep(ok, step, error);
     }},
};

// Begins with the closing quote of the kind's name: the expected error is put together as an
// opening text, the name and this.
const char kNoMeaningOnALine[] = "' has no meaning on a line: it fails a device call of the embedded printer";

TEST(SameLines, FaultsForTheNextEvents) {
    // Kinds match in any case, but errors give the listed spelling: LOST-ACK is reported as
    // lost-ack, while the count is quoted as typed. A count may be hexadecimal (0x10 is 16), a
    // missing one means 1, and both 1 and 1000000 are within range, with 0 and 1000001 just
    // outside.
    struct Case {
        const char* kind;
        const char* count;
        simprinter::Fault fault;
        std::uint32_t n;
        const char* error;
    } cases[] = {
        {"lost-ack", "3", simprinter::Fault::LostAck, 3, ""},
        {"Corrupt-Packet", "", simprinter::Fault::CorruptPacketFromPc, 1, ""},
        {"pc-noise", "1000000", simprinter::Fault::PcLineNoise, 1000000, ""},
        {"stop-mid-message", "0x10", simprinter::Fault::StopsMidMessage, 16, ""},
        {"meteor", "", simprinter::Fault::LostAck, 0, "unknown fault kind 'meteor'"},
        {"lost-ack", "0", simprinter::Fault::LostAck, 0, "the count of lost-ack must be a number from 1 to 1000000, not '0'"},
        {"LOST-ACK", "1000001", simprinter::Fault::LostAck, 0,
         "the count of lost-ack must be a number from 1 to 1000000, not '1000001'"},
        {"talks", "two", simprinter::Fault::LostAck, 0, "the count of talks must be a number from 1 to 1000000, not 'two'"},
    };
    for (const Case& c : cases) {
        // The lambda runs for accepted rows alone, so the fault and count in refused rows are
        // fillers.
        ExpectAlike(kCountHosts, c.kind, c.count, c.error, [&](const Outcome& got) {
            EXPECT_EQ(got.fault, c.fault);
            EXPECT_EQ(got.count, c.n);
        });
    }
}

TEST(SameLines, FaultsOfADeviceCallAreTheEmbeddedPrintersAlone) {
    for (const char* kind : {"collision", "length-above-max", "Length-Above-Returned"}) {
        SCOPED_TRACE(kind);
        // The expected fault and spelling come from the shared table, found here in any case:
        // Length-Above-Returned must be reported under its listed name.
        const simprinter::FaultName* named = simprinter::FindFault(kind);
        ASSERT_NE(named, nullptr);
        const Outcome embedded = Linkctl(std::string("printer fault ") + kind + " 2");
        // Fatal, since a refused line would leave the default fault in the outcome and make the
        // next comparison meaningless.
        ASSERT_TRUE(embedded.ok) << embedded.error;
        EXPECT_EQ(embedded.fault, named->fault);
        const std::string error = std::string("fault kind '") + named->name + kNoMeaningOnALine;
        // The count 2 here and the rate 0.5 below are both acceptable values, so the kind alone
        // causes the refusal, with the same words for both commands.
        EXPECT_EQ(LinksimLine(std::string("fault ") + kind + " 2").error, error);
        EXPECT_EQ(LinksimLine(std::string("rate ") + kind + " 0.5").error, error);
    }
    // Not a printer fault but a device error of the next receive call: linkctl's alone.
    EXPECT_TRUE(Linkctl("printer fault receive-error").ok);
    // An unknown kind to linksim, unlike the three above, which it recognises and refuses with a
    // reason.
    EXPECT_EQ(LinksimLine("fault receive-error").error, "unknown fault kind 'receive-error'");
}

// ---- A fault kind at a rate -----------------------------------------------------------------

std::vector<Host> RateHosts() {
    // Built by a function because the list depends on the build: linksoak joins only where its
    // options are compiled in. linkctl is absent, as no rate form of its fault command is tested
    // here.
    std::vector<Host> hosts = {
        {"linksim rate", [](const std::string& kind, const std::string& p) { return LinksimLine("rate " + kind + " " + p); }},
        {"linksim --rate",
         [](const std::string& kind, const std::string& p) {
             linksim::Step step;
             std::string error;
             // The equals sign is always written, since every case gives a rate; garbage at 0.25
             // becomes garbage=0.25.
             const bool ok = linksim::ParseRateOption(kind + "=" + p, &step, &error);
             return FromStep(ok, step, error);
         }},
    };
#if defined(GRAMMAR_WITH_LINKSOAK)
    hosts.push_back({"linksoak --fault", [](const std::string& kind, const std::string& p) {
                         Outcome outcome;
                         // This parser writes straight into the outcome's fields, so no FromStep
                         // is needed; count stays 0 and is not compared for rates.
                         outcome.ok = soak::ParseFault(kind + "=" + p, outcome.fault, outcome.rate, outcome.error);
                         return outcome;
                     }});
#endif
    return hosts;
}

TEST(SameLines, FaultRates) {
    // Both ends of the range are accepted: 0 and 1 pass, 1.5 and -0.1 do not. Text left after the
    // number (0.1x) refuses the whole value. The nan row matters because a NaN compares false with
    // everything, so a check for below 0 or above 1 would let it through.
    struct Case {
        const char* kind;
        const char* rate;
        simprinter::Fault fault;
        double p;
        const char* error;
    } cases[] = {
        {"garbage", "0.25", simprinter::Fault::Garbage, 0.25, ""},
        {"Pc-Byte-Burst", "1e-3", simprinter::Fault::PcByteBurst, 0.001, ""},
        {"restart", "1", simprinter::Fault::Restarts, 1, ""},
        {"late-answer", "0", simprinter::Fault::LateAnswer, 0, ""},
        {"meteor", "0.1", simprinter::Fault::LostAck, 0, "unknown fault kind 'meteor'"},
        {"talks", "1.5", simprinter::Fault::LostAck, 0, "the rate of talks must be a number from 0 to 1, not '1.5'"},
        {"talks", "0.1x", simprinter::Fault::LostAck, 0, "the rate of talks must be a number from 0 to 1, not '0.1x'"},
        {"talks", "-0.1", simprinter::Fault::LostAck, 0, "the rate of talks must be a number from 0 to 1, not '-0.1'"},
        {"TALKS", "nan", simprinter::Fault::LostAck, 0, "the rate of talks must be a number from 0 to 1, not 'nan'"},
    };
    for (const Case& c : cases) {
        ExpectAlike(RateHosts(), c.kind, c.rate, c.error, [&](const Outcome& got) {
            EXPECT_EQ(got.fault, c.fault);
            // Allows a few units in the last place, so that parsers may round a value such as 1e-3
            // slightly differently from the compiler.
            EXPECT_DOUBLE_EQ(got.rate, c.p);
        });
    }
}

}  // namespace
