// linkctl's commands as they run, against a target that records them.

#include "CommandLoop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace {

// Stands in for the link: it notes the text of each command it is given and answers success or
// failure by comparing that text with failing. The callbacks hold a pointer to the recorder, so it
// must outlive the target made from it.
struct Recorder {
    std::vector<std::string> ran;
    std::string failing;  // this command fails
    // More than a test here runs, so no stop is asked for unless a test lowers it.
    std::size_t stopAfter = 1000;
    linkctl::CommandTarget Target(bool embedded = true) {
        return {[this](const linkctl::Command& command) {
                    // Noted before the result is decided, so a failing command counts among those
                    // that ran.
                    ran.push_back(command.text);
                    return command.text != failing;
                },
                [this] { return ran.size() >= stopAfter; }, embedded, "/dev/ttyUSB0"};
    }
};

struct Outcome {
    int status;
    std::string err;
    std::string prompt;
};

Outcome RunInput(const std::string& input, bool interactive, Recorder& recorder, bool embedded = true) {
    std::istringstream in(input);
    std::ostringstream out, err;
    const hostcommon::Host host("linkctl", out, err);
    std::FILE* prompt = std::tmpfile();
    // Braced initializers are evaluated left to right, so err is read after the run has written to
    // it.
    Outcome run{linkctl::RunInput(in, interactive, prompt, host, recorder.Target(embedded)), err.str(), ""};
    std::rewind(prompt);
    for (int c; (c = std::fgetc(prompt)) != EOF;) run.prompt += static_cast<char>(c);
    std::fclose(prompt);
    return run;
}

TEST(CommandLoop, FromAPipeABadLineEndsTheRunWithTwoAndAFailureWithOne) {
    Recorder bad;
    Outcome run = RunInput("stats\n\n# note\nfly away\nstats\n", false, bad);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "linkctl: input line 4: unknown command 'fly'\n");
    EXPECT_EQ(bad.ran, std::vector<std::string>{"stats"});
    EXPECT_EQ(run.prompt, "");

    Recorder failing;
    failing.failing = "expect 0x5555 10";
    run = RunInput("expect 0x5555 10\nstats\n", false, failing);
    EXPECT_EQ(run.status, 1);
    // The failing command itself is the one recorded; stats after it is not reached.
    EXPECT_EQ(failing.ran.size(), 1u);

    Recorder remote;
    run = RunInput("printer hint\n", false, remote, false);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "linkctl: input line 1: printer commands work only on the embedded simulated printer, not on /dev/ttyUSB0\n");
}

TEST(CommandLoop, AtATerminalATypoIsToldAndPassedOver) {
    Recorder recorder;
    recorder.failing = "expect 0x5555 10";
    // Neither the typo nor the failed command ends the run or changes its status, in contrast to
    // the same input from a pipe.
    const Outcome run = RunInput("fly away\nexpect 0x5555 10\nstats\n", true, recorder);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "linkctl: unknown command 'fly'\n");
    EXPECT_EQ(recorder.ran, (std::vector<std::string>{"expect 0x5555 10", "stats"}));
    // One prompt for each of the three lines and a fourth at which the input ends; the newline
    // then leaves the terminal on a line of its own.
    EXPECT_EQ(run.prompt, "linkctl> linkctl> linkctl> linkctl> \n");
}

TEST(CommandLoop, AStopEndsTheRun) {
    Recorder recorder;
    // After the first stats the stop condition holds, so the second is not run. A stop is no
    // failure: the status stays 0.
    recorder.stopAfter = 1;
    EXPECT_EQ(RunInput("stats\nstats\n", false, recorder).status, 0);
    EXPECT_EQ(recorder.ran.size(), 1u);

    std::string error;
    std::vector<linkctl::Command> commands;
    for (const char* text : {"stats", "expect 0x5555 10", "stats"}) commands.push_back(*linkctl::ParseCommand(text, error));
    Recorder listed;
    listed.failing = "expect 0x5555 10";
    EXPECT_EQ(linkctl::RunCommands(commands, listed.Target()), 1);
    // Stats, then the failing expect; the last stats is skipped.
    EXPECT_EQ(listed.ran.size(), 2u);
    Recorder stopped;
    // The stop holds from the beginning, which shows that it is asked before the first command and
    // not just between two.
    stopped.stopAfter = 0;
    EXPECT_EQ(linkctl::RunCommands(commands, stopped.Target()), 0);
    EXPECT_TRUE(stopped.ran.empty());
}

}  // namespace
