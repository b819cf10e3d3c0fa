// linksim's command line: what it refuses before any line is opened, and what it reads.

#include "SimulatorCommandLine.h"

#include <gtest/gtest.h>

#include "CommandLineProbe.h"

#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Outcome = hostcommon::CommandLineProbe<linksim::SimulatorSettings>;

Outcome Read(std::vector<std::string> args) { return hostcommon::Probe<linksim::SimulatorSettings>("linksim", linksim::ReadCommandLine, std::move(args)); }

std::string WriteScript(const std::string& text) {
    const std::string path = ::testing::TempDir() + "linksim-script-" + std::to_string(getpid()) + ".txt";
    std::ofstream(path) << text;
    return path;
}

TEST(SimulatorCommandLine, RefusesWhatCannotBeServed) {
    const std::string script = WriteScript("send 0x3101 01\ndance\n");
    struct Case {
        std::vector<std::string> args;
        const char* told;
    };
    for (const Case& c : {Case{{}, "linksim: give exactly one of --pty, --tty PATH, --listen tcp:PORT\n"},
                          Case{{"--pty", "--listen", "tcp:0"}, "linksim: give exactly one of --pty, --tty PATH, --listen tcp:PORT\n"},
                          Case{{"--listen", "tcp:0", "--link", "x"}, "linksim: --link needs --pty\n"},
                          Case{{"--pty", "--baud", "9600,9Q1"}, "linksim: --baud 9600,9Q1: "},
                          Case{{"--pty", "--fault", "no-such"}, "linksim: --fault no-such: "},
                          Case{{"--pty", "--rate", "lost-ack=2"}, "linksim: --rate lost-ack=2: "},
                          Case{{"--pty", "--script", "/no/such/script"}, "linksim: cannot read the script /no/such/script\n"},
                          Case{{"--pty", "--script", script}, "linksim: "},
                          Case{{"--pty", "--tries", "0"}, "linksim: --tries: "}}) {
        std::string line;
        for (const std::string& arg : c.args) line += arg + " ";
        const Outcome outcome = Read(c.args);
        EXPECT_EQ(outcome.code, hostcommon::kUsage) << line;
        EXPECT_EQ(outcome.err.rfind(c.told, 0), 0u) << line << ": " << outcome.err;
    }
    // A script's bad line is named by file and number.
    EXPECT_NE(Read({"--pty", "--script", script}).err.find(script + ":2: "), std::string::npos);
    std::remove(script.c_str());
}

TEST(SimulatorCommandLine, ReadsThePlanAndTheScript) {
    const std::string script = WriteScript("# a story\nsend 0x3101 01\nwait 5\n");
    const Outcome outcome =
        Read({"--pty", "--fault", "lost-ack=2", "--rate", "garbage=0.5", "--script", script, "--baud", "9600,7E1"});
    std::remove(script.c_str());
    ASSERT_EQ(outcome.code, std::nullopt) << outcome.err;
    const linksim::SimulatorSettings& s = outcome.settings;
    ASSERT_EQ(s.plan.size(), 2u);
    EXPECT_EQ(s.plan[0].kind, linksim::StepKind::Fault);
    EXPECT_EQ(s.plan[0].count, 2u);
    EXPECT_EQ(s.plan[1].kind, linksim::StepKind::Rate);
    ASSERT_EQ(s.steps.size(), 2u);
    EXPECT_EQ(s.steps[0].kind, linksim::StepKind::Send);
    EXPECT_EQ(s.steps[1].kind, linksim::StepKind::Wait);
    EXPECT_EQ(s.baud, 9600u);
    EXPECT_EQ(s.bitsPerByte, 10u);
}

}  // namespace
