// linksoak's command line into the options of a run.

#include "SoakCommandLine.h"

#include <gtest/gtest.h>

#include "CommandLineProbe.h"

#include <string>
#include <vector>

namespace {

using Outcome = hostcommon::CommandLineProbe<soak::SoakOptions>;

// Runs the real parser under the program's name. An empty code means the run may go ahead, as in
// main; otherwise it holds the exit code, and err holds what was told.
Outcome Read(std::vector<std::string> args) { return hostcommon::Probe<soak::SoakOptions>("linksoak", soak::ReadCommandLine, std::move(args)); }

// The rates are indexed by the fault kind's own value.
double Rate(const soak::SoakOptions& options, simprinter::Fault kind) { return options.faultRates[std::size_t(kind)]; }

// The embedded printer is the driver itself: no wire damages its packets after its ACK, unless
// a kind is asked for by name.
TEST(SoakCommandLine, EveryRateAppliesWhereAWireCouldDoIt) {
    const Outcome embedded = Read({"--fault-rate", "0.01", "--fault", "noise=0.2"});
    // ASSERT, because the settings are worth reading only if the line was accepted.
    ASSERT_EQ(embedded.code, std::nullopt) << embedded.err;
    EXPECT_DOUBLE_EQ(Rate(embedded.settings, simprinter::Fault::LostAck), 0.01);
    // The general rate skips this kind for the embedded printer, while noise, asked for by name,
    // gets its 0.2 below.
    EXPECT_DOUBLE_EQ(Rate(embedded.settings, simprinter::Fault::ByteChanged), 0);
    EXPECT_DOUBLE_EQ(Rate(embedded.settings, simprinter::Fault::LineNoise), 0.2);
    EXPECT_FALSE(embedded.settings.abandonGiven);

    // The same general rate now reaches ByteChanged, since --pty puts a real line between the two
    // ends.
    const Outcome line = Read({"--pty", "--fault-rate", "0.01", "--abandon-ms", "300", "--linksim", "/x/linksim"});
    ASSERT_EQ(line.code, std::nullopt) << line.err;
    EXPECT_DOUBLE_EQ(Rate(line.settings, simprinter::Fault::ByteChanged), 0.01);
    EXPECT_TRUE(line.settings.abandonGiven);
    EXPECT_EQ(line.settings.linksimPath, "/x/linksim");
}

TEST(SoakCommandLine, BreaksPaceTheLineAndTakeARange) {
    const Outcome breaks = Read({"--pty", "--breaks", "2", "--break-every-ms", "5..9", "--mode", "interleaved"});
    ASSERT_EQ(breaks.code, std::nullopt) << breaks.err;
    // No --baud was given, so 115200 comes from asking for breaks; the last check shows that an
    // explicit 9600 is kept.
    EXPECT_EQ(breaks.settings.baud, 115200u);
    EXPECT_EQ(breaks.settings.breakMinMs, 5u);
    EXPECT_EQ(breaks.settings.breakMaxMs, 9u);
    EXPECT_TRUE(breaks.settings.interleaved);
    // A path is filled in even though --linksim was not given.
    EXPECT_FALSE(breaks.settings.linksimPath.empty());
    EXPECT_EQ(Read({"--pty", "--breaks", "1", "--baud", "9600"}).settings.baud, 9600u);
}

TEST(SoakCommandLine, RefusalsExitTwoAndSayWhy) {
    // One refusal of each sort: an unknown fault kind, a range running backwards, an unknown mode,
    // a size out of bounds and an unknown option.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--fault", "meteor=0.1"}, {"--break-every-ms", "9..5"}, {"--mode", "sideways"},
          {"--min-size", "1021"}, {"--nonsense"}}) {
        const Outcome outcome = Read(args);
        EXPECT_EQ(outcome.code, hostcommon::kUsage) << args[0];
        // rfind from position 0 can only match at the very start, so this tests the prefix.
        EXPECT_EQ(outcome.err.rfind("linksoak: ", 0), 0u) << outcome.err;
    }
}

// Several links each have a far end of their own: what names one line, or breaks it, goes with
// one link only.
TEST(SoakCommandLine, ManyLinksRefuseWhatNamesOneLine) {
    // The accepted case comes first, to show that --links and --pty go together and that the
    // refusals below come from the other options.
    const Outcome many = Read({"--links", "16", "--pty", "--messages", "300"});
    ASSERT_EQ(many.code, std::nullopt) << many.err;
    EXPECT_EQ(many.settings.links, 16u);
    EXPECT_EQ(Read({}).settings.links, 1u);
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--links", "2", "--device", "/dev/ttyS0", "--control", "/tmp/c"}, "--device and --control name one linksim"},
        {{"--links", "2", "--capture", "x.cap"}, "--capture writes one line's capture"},
        {{"--links", "2", "--pty", "--breaks", "1"}, "--breaks breaks the line of one link"},
        {{"--links", "2", "--messages", "16777216"}, "at most 16777215 --messages"},
        {{"--links", "0"}, "--links"},
        {{"--links", "257"}, "--links"},
    };
    // The message count tried is 2^24, one above the limit of 16777215. Each error is looked for
    // as a part of the text, so the wording around it may change.
    for (const Case& c : cases) {
        const Outcome outcome = Read(c.args);
        EXPECT_EQ(outcome.code, hostcommon::kUsage) << c.error;
        EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
    }
    // The refusal hangs on the number of links, not on --links being present: with one link,
    // breaks are still allowed.
    EXPECT_EQ(Read({"--links", "1", "--breaks", "1", "--pty"}).code, std::nullopt);
}

}  // namespace
