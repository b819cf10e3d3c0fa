#pragma once
// linkctl's command line: its options and their checks, and the commands it names (as
// arguments or in a script), read and checked whole before the link starts.

#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "HostRun.h"

namespace linkctl {

struct ControllerSettings {
    std::string device;  // empty: the embedded simulated printer
    bool embedded = true;
    std::string capture;
    std::string captureFormat;  // raw, pcapng or empty (by the file's name)
    bool lineCapture = false;   // the serial driver's tap captures the line
    std::string name;           // the link's name; empty: an unnamed link
    std::string linkCapture;    // the link layer's own pcapng capture; empty: none
    std::string script;         // "-": standard input
    std::vector<std::string> commands;
    bool trace = false;
    bool quiet = false;
    bool timestamps = false;
    unsigned lingerMs = 300;
};

// Reads the command line into settings; nullopt to go on, else the code to exit with (help or
// the version printed, or a usage error told).
std::optional<int> ReadCommandLine(const hostcommon::Host& host, int argc, const char* const* argv,
                                   ControllerSettings* settings);

struct CommandPlan {
    std::vector<Command> commands;  // from the arguments or the script
    bool fromInput = false;         // none given: the commands come from standard input
    bool scriptFromInput = false;   // --script -: standard input, as a script
};

// The commands of the arguments or the script, each checked; false with error (naming the
// argument or the script's line) when one cannot run.
bool PlanCommands(const ControllerSettings& settings, CommandPlan* plan, std::string* error);

}  // namespace linkctl
