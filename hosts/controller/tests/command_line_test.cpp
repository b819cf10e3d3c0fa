// linkctl's command line and the commands it names, checked before the link starts.

#include "ControllerCommandLine.h"

#include <gtest/gtest.h>

#include "CommandLineProbe.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using Outcome = hostcommon::CommandLineProbe<linkctl::ControllerSettings>;

// Runs ReadCommandLine on args alone, with no link started. The outcome carries the exit code, the
// settings filled in and the text written as errors. An empty code means that the host would go
// on, as main returns at once on a code that is set.
Outcome Read(std::vector<std::string> args) { return hostcommon::Probe<linkctl::ControllerSettings>("linkctl", linkctl::ReadCommandLine, std::move(args)); }

TEST(ControllerCommandLine, RefusesOptionsThatDoNotGoTogether) {
    struct Case {
        std::vector<std::string> args;
        const char* told;
    };
    for (const Case& c :
         {Case{{"--capture", "-"}, "linkctl: --capture - cannot be: standard output holds the records; give a file\n"},
          Case{{"--device", "\\\\.\\Other", "--capture", "x"},
               "linkctl: --capture needs the embedded simulated printer or a serial line\n"},
          Case{{"--script", "s.lnk", "stats"}, "linkctl: give commands as arguments or with --script, not both\n"},
          Case{{"--capture-format", "xml"}, "linkctl: --capture-format: "}}) {
        const Outcome outcome = Read(c.args);
        EXPECT_EQ(outcome.code, hostcommon::kUsage) << c.args[0];
        // rfind with position 0 matches at the very start, so told is a required beginning and
        // more text may follow. The --capture-format case relies on this: it gives just the
        // option's name and leaves the reason open.
        EXPECT_EQ(outcome.err.rfind(c.told, 0), 0u) << outcome.err;
    }
    const Outcome help = Read({"--help"});
    EXPECT_EQ(help.code, hostcommon::kDone);
}

TEST(ControllerCommandLine, TheEmbeddedPrinterGoesByEitherName) {
    EXPECT_TRUE(Read({}).settings.embedded);
    EXPECT_TRUE(Read({"--device", "\\\\.\\SimPrinter0"}).settings.embedded);
#if !defined(_WIN32)
    // The serial driver's lines (Linux) capture through its tap.
    const Outcome serial = Read({"--device", "tcp:127.0.0.1:4000", "--capture", "line.pcapng"});
    // nullopt, unlike kDone, says that the line was accepted and the run continues.
    EXPECT_EQ(serial.code, std::nullopt) << serial.err;
    EXPECT_FALSE(serial.settings.embedded);
    EXPECT_TRUE(serial.settings.lineCapture);
#endif
}

// Returns the planning error, so that a test can compare one string, with "" for success. On the
// way it checks the rule that error is filled exactly when PlanCommands returns false.
std::string Plan(const linkctl::ControllerSettings& settings, linkctl::CommandPlan* plan) {
    std::string error;
    const bool planned = linkctl::PlanCommands(settings, plan, &error);
    EXPECT_EQ(planned, error.empty());
    return error;
}

TEST(ControllerCommandLine, EachBadCommandIsNamedByWhereItStands) {
    const std::string dir = ::testing::TempDir();
    // The name is appended directly, so dir has to end in a separator.
    const std::string script = dir + "linkctl-plan-test.lnk";
    const std::string empty = dir + "linkctl-plan-empty.lnk";
    std::ofstream(script) << "# a story\nsend 0x3101 01\nfly away\n";
    // The braces matter: with parentheses this would declare a variable called empty instead of
    // creating the file.
    std::ofstream{empty};

    linkctl::ControllerSettings settings;
    // Arguments count from 1, so the bad hex in the second command is told as "argument 2".
    settings.commands = {"stats", "send 0x3101 zz"};
    linkctl::CommandPlan plan;
    EXPECT_EQ(Plan(settings, &plan), "argument 2: bad hex 'zz'");

    settings.commands.clear();
    settings.script = script;
    EXPECT_EQ(Plan(settings, &plan), script + ":3: unknown command 'fly'");
    settings.script = empty;
    EXPECT_EQ(Plan(settings, &plan), "the script " + empty + " is empty");
    settings.script = dir;
    EXPECT_EQ(Plan(settings, &plan), "the script " + dir + " is a directory");
    settings.script = dir + "no-such.lnk";
    EXPECT_EQ(Plan(settings, &plan), "cannot read the script " + dir + "no-such.lnk");

    settings.script.clear();
    settings.commands = {"printer hint"};
    // Set by hand, as ReadCommandLine is not involved here; PlanCommands refuses printer commands
    // by this flag and takes the device's name for the message.
    settings.embedded = false;
    settings.device = "/dev/ttyUSB0";
    EXPECT_EQ(Plan(settings, &plan),
              "argument 1: printer commands work only on the embedded simulated printer, not on /dev/ttyUSB0");
    std::remove(script.c_str());
    std::remove(empty.c_str());
}

TEST(ControllerCommandLine, WithoutCommandsTheyComeFromInput) {
    linkctl::ControllerSettings settings;
    linkctl::CommandPlan plan;
    EXPECT_EQ(Plan(settings, &plan), "");
    EXPECT_TRUE(plan.fromInput);
    EXPECT_FALSE(plan.scriptFromInput);

    // A script named "-" is standard input read as a script. Both flags are then set, which is
    // what keeps main from treating the input as a person at a terminal.
    settings.script = "-";
    // A fresh plan, so that flags set by the planning before cannot satisfy the checks.
    plan = linkctl::CommandPlan{};
    EXPECT_EQ(Plan(settings, &plan), "");
    EXPECT_TRUE(plan.fromInput);
    EXPECT_TRUE(plan.scriptFromInput);

    settings.script.clear();
    settings.commands = {"# nothing", "stats", "note hello"};
    plan = linkctl::CommandPlan{};
    EXPECT_EQ(Plan(settings, &plan), "");
    EXPECT_FALSE(plan.fromInput);
    // Three arguments give two commands, because the comment yields none.
    EXPECT_EQ(plan.commands.size(), 2u);
}

}  // namespace
