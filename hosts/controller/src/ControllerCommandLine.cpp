/*
 * Turns linkctl's arguments into ControllerSettings and those into a plan of commands, before any
 * link exists. ReadCommandLine registers the options with CLI11 and passes Settle along for the
 * checks that span several options; Settle also works out embedded and lineCapture. PlanCommands
 * relies on embedded being settled, so it has to run after ReadCommandLine. It gathers the lines
 * of the arguments or the script, parses them in order and stops at the first one that cannot run.
 */
#include "ControllerCommandLine.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "Commands.h"
#include "linklayer/LinkStatistics.h"
#include "linkdriver/SerialLineDriver.h"

namespace linkctl {
namespace {

// Ends right after the "printer fault" line, because CommandHelp puts the fault kinds from
// FaultKindsHelp between this text and kCommandHelpEnd.
const char kCommandHelp[] = R"(Commands (one per argument, script line or input line; '#' starts a comment):
  send TYPE [HEX...]       send a message; data in hex, its first byte the type's low byte (the
                           default), which the wire carries as the type's: send 0x3101 01 AA
  sendn TYPE N             send a message of N data bytes (the type's low byte, then 1, 2, ...)
  poweron [HEX...]         the link-layer power-on message (restarts the sequence numbering);
                           its data too starts with the type's low byte
  power on|off|query       switch or query the link power
  rxpattern VALUE          write the rx-pattern register
  rxend                    rx-end request
  deskew VALUE             write the deskew register
  wait MS                  print what comes in for MS milliseconds
  expect TYPE [MS]         wait for a record of TYPE (default 5000 ms); fails if none comes
  printer send TYPE [HEX...] | printer sendn TYPE N
                           the embedded printer sends a message to the PC
  printer hint             the embedded printer sends the reply hint (type 0x7128)
  printer fault KIND [N|always]
)";
const char kCommandHelpEnd[] = R"(  printer clear            drop every printer fault
  printer state            show the printer's power, registers and counters
  stats                    print the link's counters, one line each: "stats: NAME VALUE"
  note TEXT                print TEXT (for scripts that tell a story)
TYPE is a number (0x3101, 241) or a name: COMM_FAIL POWER DEVICE_ERROR POWER_ON_DONE REPLY_HINT.
A reply hint from the printer is answered with a print message of type 0x7129.
)";

// The embedded printer serves its own path, by whichever name it is given.
const char kEmbeddedPath[] = "\\\\.\\SimPrinter0";

// The help's footer: the commands, then the names "stats" prints, from the one table of them.
std::string CommandHelp() {
    std::string help = kCommandHelp + FaultKindsHelp() + kCommandHelpEnd;
    std::string line = "The counters of stats, in this order:";
    for (const LinkStatisticsCounter& counter : LINK_STATISTICS_COUNTERS) {
        // The 1 is the space in front of the name. A line of 80 characters still takes a name of
        // 11, which makes 92; a name of 12 would make 93 and starts a new line.
        if (line.size() + 1 + std::strlen(counter.name) > 92) {
            help += line + "\n";
            // One space here and one from the append below indent a continued line by two.
            line = " ";
        }
        line += std::string(" ") + counter.name;
    }
    return help + line + "\n" + "Exit codes: 0 done; 1 the link or a command failed; 2 bad usage (a bad command included).\n";
}

void AddOptions(const hostcommon::Host& host, CLI::App& app, ControllerSettings& s) {
    app.footer(CommandHelp());
    host.Describe(app);
    // CLI11 writes into the fields of s directly, so s must live through the parse, and the
    // defaults in ControllerSettings stand for options that are not given.
    app.add_option("--device", s.device, "link device path (default: the embedded simulated printer)");
    app.add_option("--capture", s.capture,
                   "write the embedded printer's capture of the link to FILE: pcapng when FILE ends in "
                   ".pcapng, else raw link bytes");
    app.add_option("--capture-format", s.captureFormat, "raw or pcapng, whatever FILE's name")
        ->check(CLI::IsMember({"raw", "pcapng"}));
    app.add_option("--name", s.name,
                   "the link's name: its own settings key (...\\LinkLayer_AL\\Links\\NAME) and trace instance "
                   "(LLBIN_TRACE.NAME)");
    app.add_option("--capture-link", s.linkCapture,
                   "write the link layer's own pcapng capture to FILE: each packet it hands its driver and gets from it");
    app.add_flag("--timestamps", s.timestamps,
                 "print the time of each record that comes back (seconds since 1970, the capture's clock)");
    app.add_option("--script", s.script, "run the commands of FILE");
    app.add_flag("--trace", s.trace, "show the link layer's trace lines on standard error");
    app.add_flag("-q,--quiet", s.quiet, "do not echo the commands");
    // A name without dashes makes this positional: the arguments that are not options gather here
    // in order, one command each, so a command with spaces has to be quoted in the shell.
    app.add_option("commands", s.commands, "commands to run (else --script, else standard input)");
    app.add_option("--linger", s.lingerMs,
                   "before stopping, wait until every message is acknowledged or failed and no record has come for MS "
                   "milliseconds (default 300)");
}

// The checks across options; "" when all is well.
std::string Settle(ControllerSettings* s) {
    // Settled first, since the capture check below depends on it.
    s->embedded = s->device.empty() || s->device == kEmbeddedPath;
    // On a serial line the driver's tap captures what crosses the wire.
    if (!s->embedded && !s->capture.empty()) {
        linkdriver::LineSettings line;
        std::string why;
        // Used as a test: the parsed settings and the reason are dropped, and what counts is
        // whether the path names a serial line.
        if (!linkdriver::ParseLinePath(std::wstring(s->device.begin(), s->device.end()), &line, &why)) {
            return "--capture needs the embedded simulated printer or a serial line";
        }
        s->lineCapture = true;
    }
    if (s->capture == "-") return "--capture - cannot be: standard output holds the records; give a file";
    if (!s->script.empty() && !s->commands.empty()) return "give commands as arguments or with --script, not both";
    return std::string();
}

struct Line {
    std::string text;
    std::string where;  // "argument 2", "script.txt:4"
};

// The lines of the script file; false with error.
bool ReadScript(const std::string& script, std::vector<Line>* lines, std::string* error) {
    std::error_code failure;
    // A directory gets its own message this way; on some platforms opening one succeeds and it
    // would look like an empty script. The error_code form does not throw for a missing file,
    // which the open below then reports.
    if (std::filesystem::is_directory(script, failure)) {
        *error = "the script " + script + " is a directory";
        return false;
    }
    std::ifstream in(script);
    if (!in) {
        *error = "cannot read the script " + script;
        return false;
    }
    std::string text;
    // Blank and comment lines are kept here so that the numbers match the file; PlanCommands
    // passes over them.
    for (int number = 1; std::getline(in, text); ++number) lines->push_back({text, script + ":" + std::to_string(number)});
    // An empty list must not get through: PlanCommands reads it as "no commands given" and would
    // turn to standard input.
    if (lines->empty()) {
        *error = "the script " + script + " is empty";
        return false;
    }
    return true;
}

}  // namespace

std::optional<int> ReadCommandLine(const hostcommon::Host& host, int argc, const char* const* argv,
                                   ControllerSettings* settings) {
    CLI::App app{"linkctl - the printer link's controller host"};
    AddOptions(host, app, *settings);
    // Settle needs the parsed values, so it goes in as a callback and is not called here.
    return host.Read(app, argc, argv, [&] { return Settle(settings); });
}

bool PlanCommands(const ControllerSettings& settings, CommandPlan* plan, std::string* error) {
    std::vector<Line> lines;
    for (size_t i = 0; i < settings.commands.size(); ++i) {
        // Counts the commands alone, from 1: in linkctl -q "wait 5" "bad" the second command is
        // argument 2, the option left out.
        lines.push_back({settings.commands[i], "argument " + std::to_string(i + 1)});
    }
    plan->scriptFromInput = settings.script == "-";
    // A script named "-" is not opened as a file. It leaves lines empty, so fromInput becomes true
    // along with scriptFromInput.
    if (!settings.script.empty() && !plan->scriptFromInput && !ReadScript(settings.script, &lines, error)) return false;
    // Judged by the lines, not by the commands parsed from them: a script of comments alone gives
    // an empty plan with fromInput false, and standard input is left unread.
    plan->fromInput = lines.empty();
    for (const Line& line : lines) {
        std::string why;
        std::optional<Command> command = ParseCommand(line.text, why);
        if (!command && !why.empty()) {
            *error = line.where + ": " + why;
            return false;
        }
        // Refused here, a script with a printer command fails as a whole and not half way through
        // its run.
        if (command && command->NeedsEmbeddedPrinter() && !settings.embedded) {
            *error = line.where + ": printer commands work only on the embedded simulated printer, not on " + settings.device;
            return false;
        }
        if (command) plan->commands.push_back(*command);
    }
    return true;
}

}  // namespace linkctl
