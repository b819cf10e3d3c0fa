// linkctl: the controller host. Starts the link layer on a device (by default the embedded
// simulated printer), runs commands from its arguments, a script file or standard input, and
// prints every record that comes back.

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#include "Commands.h"
#include "ControllerHost.h"
#include "ProjectVersion.h"
#include "linkdriver/SerialLineDriver.h"
#include "linklayer/LinkStatistics.h"
#include "TraceSwitches.h"
#include "tracelibs/TraceFileFailure.h"
#include "win32/Registry.h"

namespace {

const char kCommandHelp[] = R"(Commands (one per argument, script line or input line; '#' starts a comment):
  send TYPE [HEX...]       send a message; data in hex (default: the type's low byte)
  sendn TYPE N             send a message of N data bytes (the type's low byte, then 1, 2, ...)
  poweron [HEX...]         the link-layer power-on message (restarts the sequence numbering)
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

// The help's footer: the commands, then the names "stats" prints, from the one table of them.
std::string CommandHelp() {
    std::string help = kCommandHelp + linkctl::FaultKindsHelp() + kCommandHelpEnd;
    std::string line = "The counters of stats, in this order:";
    for (const LinkStatisticsCounter& counter : LINK_STATISTICS_COUNTERS) {
        if (line.size() + 1 + std::strlen(counter.name) > 92) {
            help += line + "\n";
            line = " ";
        }
        line += std::string(" ") + counter.name;
    }
    return help + line + "\n";
}

// Names the settings file in use when the link layer will not use it, or the lines of it that
// it will skip, so that tracing is not off without a word. Windows reads the registry itself.
void ReportSettingsProblems() {
#if !defined(_WIN32)
    for (const std::string& problem : win32::DescribeSettingsProblems(win32::SettingsFilePath())) {
        std::fprintf(stderr, "linkctl: %s\n", problem.c_str());
    }
#endif
}

std::atomic<bool> g_interrupted{false};

bool StandardInputIsTerminal() {
#if defined(_WIN32)
    return _isatty(0) != 0;
#else
    return isatty(STDIN_FILENO) != 0;
#endif
}

struct Line {
    std::string text;
    std::string where;  // "argument 2", "script.txt:4"
};

}  // namespace

int main(int argc, char** argv) {
    // Ttys and tcp:HOST:PORT open through the serial link driver.
    linkdriver::RegisterSerialLineDriver();
    CLI::App app{"linkctl - the printer link's controller host"};
    app.footer(CommandHelp());
    app.set_version_flag("--version", "linkctl (PrinterLink) " PRINTERLINK_VERSION);
    std::string device;
    std::string capture;
    std::string script;
    std::string captureFormat;
    bool trace = false;
    bool quiet = false;
    bool timestamps = false;
    std::vector<std::string> commands;
    app.add_option("--device", device, "link device path (default: the embedded simulated printer)");
    app.add_option("--capture", capture,
                   "write the embedded printer's capture of the link to FILE: pcapng when FILE ends in "
                   ".pcapng, else raw link bytes");
    app.add_option("--capture-format", captureFormat, "raw or pcapng, whatever FILE's name")
        ->check(CLI::IsMember({"raw", "pcapng"}));
    app.add_flag("--timestamps", timestamps,
                 "print the time of each record that comes back (seconds since 1970, the capture's clock)");
    app.add_option("--script", script, "run the commands of FILE");
    app.add_flag("--trace", trace, "show the link layer's trace lines on standard error");
    app.add_flag("-q,--quiet", quiet, "do not echo the commands");
    app.add_option("commands", commands, "commands to run (else --script, else standard input)");
    unsigned lingerMs = 300;
    app.add_option("--linger", lingerMs,
                   "before stopping, wait until every message is acknowledged or failed and no record has come for MS "
                   "milliseconds (default 300)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version end with 0; usage errors exit 2 whatever the parser's own code.
        return app.exit(e) == 0 ? 0 : 2;
    }

    // The embedded printer serves its own path, by whichever name it is given.
    const std::string embeddedPath = "\\\\.\\SimPrinter0";
    const bool embedded = device.empty() || device == embeddedPath;
    // On a serial line the driver's tap captures what crosses the wire.
    bool lineCapture = false;
    if (!embedded && !capture.empty()) {
        linkdriver::LineSettings line;
        std::string why;
        if (!linkdriver::ParseLinePath(std::wstring(device.begin(), device.end()), &line, &why)) {
            std::fprintf(stderr, "linkctl: --capture needs the embedded simulated printer or a serial line\n");
            return 2;
        }
        lineCapture = true;
    }
    if (capture == "-") {
        std::fprintf(stderr, "linkctl: --capture - cannot be: standard output holds the records; give a file\n");
        return 2;
    }
    if (!script.empty() && !commands.empty()) {
        std::fprintf(stderr, "linkctl: give commands as arguments or with --script, not both\n");
        return 2;
    }

    // Commands from the arguments and a script are checked whole before the link starts.
    std::vector<Line> lines;
    for (size_t i = 0; i < commands.size(); ++i) lines.push_back({commands[i], "argument " + std::to_string(i + 1)});
    const bool scriptFromInput = script == "-";
    if (!script.empty() && !scriptFromInput) {
        std::error_code error;
        if (std::filesystem::is_directory(script, error)) {
            std::fprintf(stderr, "linkctl: the script %s is a directory\n", script.c_str());
            return 2;
        }
        std::ifstream in(script);
        if (!in) {
            std::fprintf(stderr, "linkctl: cannot read the script %s\n", script.c_str());
            return 2;
        }
        std::string text;
        for (int number = 1; std::getline(in, text); ++number) lines.push_back({text, script + ":" + std::to_string(number)});
        if (lines.empty()) {
            std::fprintf(stderr, "linkctl: the script %s is empty\n", script.c_str());
            return 2;
        }
    }
    const bool fromInput = lines.empty();
    // A person at a terminal: a prompt, no echo of what they typed, a typo is not the end.
    const bool interactive = fromInput && !scriptFromInput && StandardInputIsTerminal();
    std::vector<linkctl::Command> parsed;
    for (const Line& line : lines) {
        std::string error;
        std::optional<linkctl::Command> command = linkctl::ParseCommand(line.text, error);
        if (!command && !error.empty()) {
            std::fprintf(stderr, "linkctl: %s: %s\n", line.where.c_str(), error.c_str());
            return 2;
        }
        if (command && command->NeedsEmbeddedPrinter() && !embedded) {
            std::fprintf(stderr, "linkctl: %s: printer commands work only on the embedded simulated printer, not on %s\n",
                         line.where.c_str(), device.c_str());
            return 2;
        }
        if (command) parsed.push_back(*command);
    }

    // Tracing is switched back off (as it was before) on every way out.
    linkctl::TraceSwitches traceSwitches;
    if (trace && !traceSwitches.Enable()) {
        std::fprintf(stderr, "linkctl: cannot switch tracing on for --trace\n");
        return 2;
    }
    ReportSettingsProblems();

    linkctl::HostOptions options;
    options.devicePath.assign(device.begin(), device.end());
    options.embedded = embedded;
    options.capturePath = capture;
    options.captureFormat = linkcapture::FormatForPath(capture);
    if (!captureFormat.empty()) linkcapture::ParseFormat(captureFormat, &options.captureFormat);
    options.timestamps = timestamps;
    if (lineCapture) {
        options.capturePath.clear();
        if (!linkdriver::SetSerialLineCapture(capture, options.captureFormat)) {
            const std::string why = linkcapture::FirstCaptureFailureText();
            std::fprintf(stderr, "linkctl: %s\n", why.empty() ? ("capture " + capture + ": cannot be written").c_str() : why.c_str());
            return 1;
        }
    }
    options.quiet = quiet || interactive;
    options.interrupted = &g_interrupted;
    if (trace) linkdriver::SetSerialLineTrace([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });

#if defined(_WIN32)
    // Ctrl-C stops the link cleanly: the runtime calls the handler on a thread of its own, and
    // the console's read of standard input ends with it.
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });
#else
    // Ctrl-C and SIGTERM stop the link cleanly. The threads started from here on keep the
    // signals blocked, so that they reach this thread, whose read of standard input they end.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    struct sigaction onStop {};
    onStop.sa_handler = [](int) { g_interrupted = true; };
    sigemptyset(&onStop.sa_mask);
    onStop.sa_flags = 0;  // no SA_RESTART: a blocked read ends with EINTR
    sigaction(SIGINT, &onStop, nullptr);
    sigaction(SIGTERM, &onStop, nullptr);
#endif
    int status = 0;
    bool started = false;
    {
        linkctl::ControllerHost host(options, stdout, stderr);
        started = host.Start();
#if !defined(_WIN32)
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
#endif
        if (!started) {
            status = 1;
        } else if (!fromInput) {
            for (const linkctl::Command& command : parsed) {
                if (g_interrupted || host.LineLost()) break;
                if (!host.Run(command)) {
                    status = 1;
                    break;
                }
            }
        } else {
            std::string text;
            for (int number = 1;; ++number) {
                if (g_interrupted || host.LineLost()) break;
                if (interactive) {
                    std::printf("linkctl> ");
                    std::fflush(stdout);
                }
                if (!std::getline(std::cin, text) || g_interrupted) break;
                std::string error;
                std::optional<linkctl::Command> command = linkctl::ParseCommand(text, error);
                if (command && command->NeedsEmbeddedPrinter() && !host.Embedded()) {
                    error = "printer commands work only on the embedded simulated printer, not on " + device;
                    command.reset();
                }
                if (!command) {
                    if (error.empty()) continue;
                    if (interactive) {
                        std::fprintf(stderr, "linkctl: %s\n", error.c_str());
                        continue;
                    }
                    std::fprintf(stderr, "linkctl: input line %d: %s\n", number, error.c_str());
                    status = 2;
                    break;
                }
                if (!host.Run(*command) && !interactive) {
                    status = 1;
                    break;
                }
            }
            if (interactive) std::printf("\n");
        }
        if (!g_interrupted) host.Drain(std::chrono::milliseconds(lingerMs), std::chrono::seconds(30));
        host.Stop();
        if (started && host.LineLost()) status = 1;  // the host has said why
        if (started && status == 0 && host.LinkFailed()) {
            std::fprintf(stderr, "linkctl: a failure record came back that no expect asked for\n");
            status = 1;
        }
    }
    // Trace lines the link could not write are a failure of the run, not a silent loss.
    const std::string traceFailure = tracelibs::TraceFileFailure();
    if (!traceFailure.empty()) {
        std::fprintf(stderr, "linkctl: trace file %s\n", traceFailure.c_str());
        if (status == 0) status = 1;
    }
    // The capture is closed by now: its last write is in.
    if (lineCapture) linkdriver::SetSerialLineCapture(std::string(), options.captureFormat);
    const std::string captureFailure = linkcapture::FirstCaptureFailureText();
    if (!captureFailure.empty() && started) {  // a capture that did not open is told by the start
        std::fprintf(stderr, "linkctl: %s\n", captureFailure.c_str());
        if (status == 0) status = 1;
    } else if (!capture.empty() && status == 0) {
        std::fprintf(stderr, "capture: %s\n", capture.c_str());
    }
    return status;
}
