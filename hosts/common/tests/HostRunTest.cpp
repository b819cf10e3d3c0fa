// What every host does alike with its command line.

#include "HostRun.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ProjectVersion.h"

namespace {

// What one parse left behind: the code (empty means go on), the text on both streams, and the
// value of --count, 0 when none was stored.
struct Outcome {
    std::optional<int> code;
    std::string out;
    std::string err;
    int count = 0;
};

// Runs a real Host over string streams, so a test can check which stream got which text without
// touching the process's own.
Outcome ParseWith(std::vector<const char*> args) {
    Outcome outcome;
    std::ostringstream out, err;
    hostcommon::Host host("linkfoo", out, err);
    CLI::App app{"linkfoo - a host"};
    host.Describe(app);
    // The range gives the usage test a value that is a number and still wrong: 10.
    app.add_option("--count", outcome.count)->check(CLI::Range(1, 9));
    // The parser takes argv[0] as the program's name, so without this the first argument under
    // test would be skipped.
    args.insert(args.begin(), "linkfoo");
    outcome.code = host.Parse(app, static_cast<int>(args.size()), args.data());
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

TEST(HostRun, HelpAndVersionEndWithZeroOnStandardOutput) {
    const Outcome help = ParseWith({"--help"});
    EXPECT_EQ(help.code, hostcommon::kDone);
    EXPECT_NE(help.out.find("linkfoo - a host"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    const Outcome version = ParseWith({"--version"});
    EXPECT_EQ(version.code, hostcommon::kDone);
    EXPECT_EQ(version.out, "linkfoo (PrinterLink) " PRINTERLINK_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

TEST(HostRun, UsageErrorsExitTwoNamedByTheHost) {
    // In order: an unknown option, a value out of range, one that is no number, a missing value
    // and a stray word. They fail in different ways inside the parser, and Parse must turn each
    // into kUsage.
    for (const std::vector<const char*>& args :
         {std::vector<const char*>{"--nonsense"}, {"--count", "10"}, {"--count", "x"}, {"--count"}, {"extra"}}) {
        const Outcome outcome = ParseWith(args);
        EXPECT_EQ(outcome.code, hostcommon::kUsage) << args[0];
        EXPECT_EQ(outcome.out, "");
        // rfind from position 0 can match only at the very start, so this checks the prefix.
        EXPECT_EQ(outcome.err.rfind("linkfoo: ", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find("Run with --help for more information.\n"), std::string::npos) << outcome.err;
    }
}

TEST(HostRun, AGoodCommandLineGoesOn) {
    const Outcome outcome = ParseWith({"--count", "3"});
    EXPECT_EQ(outcome.code, std::nullopt);
    EXPECT_EQ(outcome.count, 3);
    // Joining the two streams checks in one step that both stayed empty.
    EXPECT_EQ(outcome.out + outcome.err, "");
}

TEST(HostRun, FailTellsAndGivesTheCode) {
    std::ostringstream out, err;
    hostcommon::Host host("linkfoo", out, err);
    EXPECT_EQ(host.Fail(hostcommon::kFailed, "cannot open x"), 1);
    EXPECT_EQ(err.str(), "linkfoo: cannot open x\n");
}

}  // namespace
