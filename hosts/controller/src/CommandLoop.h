#pragma once
// linkctl's commands as they run: the checked list of the arguments or a script, or standard
// input line by line (read, checked and run one at a time).

#include <cstdio>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "Commands.h"
#include "HostRun.h"

namespace linkctl {

// What the commands run on (a ControllerHost started on its line).
struct CommandTarget {
    std::function<bool(const Command&)> run;  // false: the command failed
    std::function<bool()> stopped;            // a stop signal, or the line lost
    bool embedded = true;                     // printer commands work
    std::string device;                       // named when they do not
};

// Runs commands until one fails or the target stops; the exit code.
int RunCommands(const std::vector<Command>& commands, const CommandTarget& target);

// Runs the lines of in. Interactive (a person at a terminal): a prompt on prompt before each,
// a bad or failed command told and passed over, a line feed at the end. Else a bad line ends
// the run with 2 ("input line N: ..."), a failed command with 1. The exit code.
int RunInput(std::istream& in, bool interactive, std::FILE* prompt, const hostcommon::Host& host,
             const CommandTarget& target);

}  // namespace linkctl
