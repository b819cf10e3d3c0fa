#pragma once
// linksim's command line: the options, their checks, and the fault plan and script they name,
// read whole before any line is opened.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HostRun.h"
#include "SimulatorScript.h"

namespace linksim {

struct SimulatorSettings {
    // The line: exactly one of them.
    bool pty = false;
    std::string tty;     // PATH[@BAUD]
    std::string listen;  // tcp:PORT or tcp:HOST:PORT
    std::string link;    // with pty: a symbolic link to the slave
    std::string capture;
    std::string control;  // the control socket's path
    std::string script;
    std::uint32_t seed = 1;
    unsigned ackTimeoutMs = 100;
    unsigned tries = 5;
    unsigned baud = 0;  // 0: no pacing
    unsigned bitsPerByte = 10;
    bool verbose = false;
    // End once standard output is a pipe whose reader has gone (the program that started
    // linksim and reads its line ended, even by SIGKILL).
    bool exitWithOutput = false;
    std::vector<Step> plan;   // --fault and --rate, applied to every new printer
    std::vector<Step> steps;  // the script's
};

// Reads the command line into settings; nullopt to go on, else the code to exit with (help and
// version printed, or a usage error told).
std::optional<int> ReadCommandLine(const hostcommon::Host& host, int argc, const char* const* argv,
                                   SimulatorSettings* settings);

}  // namespace linksim
