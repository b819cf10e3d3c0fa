/*
 * Feeds commands to a target and turns the outcome into an exit code. RunCommands walks a finished
 * list, while RunInput reads, parses and runs one line before it asks for the next, so a bad line
 * leaves the effects of the lines before it. Both ask target.stopped() before a command runs, and
 * a stop by itself ends with kDone.
 */
#include "CommandLoop.h"

#include <optional>

namespace linkctl {

int RunCommands(const std::vector<Command>& commands, const CommandTarget& target) {
    for (const Command& command : commands) {
        if (target.stopped()) break;
        if (!target.run(command)) return hostcommon::kFailed;
    }
    return hostcommon::kDone;
}

int RunInput(std::istream& in, bool interactive, std::FILE* prompt, const hostcommon::Host& host,
             const CommandTarget& target) {
    int status = hostcommon::kDone;
    std::string text;
    for (int number = 1;; ++number) {
        if (target.stopped()) break;
        if (interactive) {
            std::fprintf(prompt, "linkctl> ");
            std::fflush(prompt);
        }
        // Asked again because the read can block while the link is lost; the line just read is
        // then dropped.
        if (!std::getline(in, text) || target.stopped()) break;
        std::string error;
        std::optional<Command> command = ParseCommand(text, error);
        if (command && command->NeedsEmbeddedPrinter() && !target.embedded) {
            error = "printer commands work only on the embedded simulated printer, not on " + target.device;
            command.reset();
        }
        if (!command) {
            // A blank or comment line still counts towards N in "input line N".
            if (error.empty()) continue;
            if (interactive) {
                host.Tell(error);
                continue;
            }
            status = host.Fail(hostcommon::kUsage, "input line " + std::to_string(number) + ": " + error);
            break;
        }
        if (!target.run(*command) && !interactive) {
            status = hostcommon::kFailed;
            break;
        }
    }
    if (interactive) std::fprintf(prompt, "\n");
    return status;
}

}  // namespace linkctl
