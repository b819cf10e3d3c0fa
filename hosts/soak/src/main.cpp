// linksoak: N messages each way over the link and an embedded simulated printer of its own (or
// linksim at the far end of a pty or another line), with the printer's faults at the rates asked for, and a ledger of what became of each.
// Exit codes: 0 nothing lost, doubled or corrupt and the pool balanced; 1 otherwise (a bound
// passed included); 2 bad usage.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ProjectVersion.h"
#include "Report.h"
#include "SoakOptions.h"
#include "SoakRun.h"
#include "capture/CaptureFile.h"
#include "tracelibs/TraceFileFailure.h"
#include "win32/Registry.h"

int main(int argc, char** argv) {
    soak::SoakOptions options;
    CLI::App app{"linksoak - messages both ways over the link and a misbehaving simulated printer, and a ledger"};
    std::string mode = "at-once";
    double everyRate = 0;
    std::vector<std::string> faults;
    const std::string kinds = simprinter::FaultNameList(false);
    app.set_version_flag("--version", "linksoak (PrinterLink) " PRINTERLINK_VERSION);
    app.add_option("--messages", options.messages, "messages each way")->check(CLI::Range(1u, 100000000u))->capture_default_str();
    app.add_option("--mode", mode, "at-once: both sides send as fast as the window allows; interleaved: each side waits for the other's message")
        ->check(CLI::IsMember({"at-once", "interleaved"}))->capture_default_str();
    app.add_option("--window", options.window, "messages in flight each way, at most")->check(CLI::Range(1u, 4096u))->capture_default_str();
    app.add_option("--fault-rate", everyRate,
                   "the rate of every fault kind at once (0..1); on the embedded printer, which is the driver itself, "
                   "not the damage of its own packets (byte-changed .. noise), which no wire would do after the "
                   "driver's ACK")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--fault", faults, "KIND=RATE for one kind (after --fault-rate), repeatable; kinds: " + kinds);
    auto* abandon = app.add_option("--abandon-ms", options.abandonMs,
                                   "the link's ReceiveAbandonMs (default: as the settings file has it, 250)");
    app.add_option("--quiet-ms", options.quietMs, "the printer's quiet time after it stops mid-message (above --abandon-ms)")
        ->capture_default_str();
    app.add_option("--seed", options.seed, "seed of the sizes, the contents and the printer's faults")->capture_default_str();
    app.add_option("--min-size", options.minSize, "smallest message")->check(CLI::Range(std::size_t{1}, soak::kMaxMessageSize))->capture_default_str();
    app.add_option("--max-size", options.maxSize, "largest message")->check(CLI::Range(std::size_t{1}, soak::kMaxMessageSize))->capture_default_str();
    app.add_option("--capture", options.capturePath, "write the printer's capture of the line (raw link bytes, for linkmon) to FILE");
    app.add_flag("--pty", options.pty, "run over a pty against a linksim the soak starts (linksim --pty --control)");
    app.add_option("--baud", options.baud, "with --pty or --tcp: linksim paces the line like a UART at this rate (8N1), and the link opens it at it")
        ->check(CLI::Range(50u, 4000000u));
    app.add_flag("--tcp", options.tcp, "run over TCP against a linksim the soak starts (linksim --listen on a loopback port)");
    app.add_option("--breaks", options.breaks,
                   "with --pty or --tcp: kill linksim this many times while messages are on the line and start it "
                   "again on the same line (paces the line at 115200 unless --baud says otherwise)");
    std::string breakEvery;
    app.add_option("--break-every-ms", breakEvery, "with --breaks: A..B, the time from one break to the next (default 100..400)");
    app.add_option("--linksim", options.linksimPath, "with --pty or --tcp: the linksim to start (default: the one beside linksoak)");
    app.add_option("--device", options.devicePath, "run over this line against a linksim already serving it (with --control)");
    app.add_option("--control", options.controlPath, "with --device: that linksim's control socket (linksim --control PATH)");
    app.add_option("--stall-ms", options.stallMs, "a wait that sees nothing move for this long is a hang")->capture_default_str();
    app.footer("Exit codes: 0 nothing lost, doubled or corrupt, pool balanced; 1 otherwise, or a bound passed (a hang); 2 bad usage.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 2;
    }

    options.interleaved = mode == "interleaved";
    if (!breakEvery.empty()) {
        std::string error;
        if (!soak::ParseMsRange(breakEvery, options.breakMinMs, options.breakMaxMs, error)) {
            std::fprintf(stderr, "linksoak: %s\n", error.c_str());
            return 2;
        }
    }
    // A message spends its wire time on a paced line, so that a break can fall inside one.
    if (options.breaks > 0 && options.baud == 0) options.baud = 115200;
    if (options.StartsLinksim() && options.linksimPath.empty()) {
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        options.linksimPath = error ? std::string("linksim") : (self.parent_path() / "linksim").string();
    }
    options.abandonGiven = abandon->count() > 0;
    options.faultRates.fill(everyRate);
    // The embedded printer hands its packets over as the driver that has acknowledged them:
    // damage after that point is no wire's. Over a line the driver is the PC's own, and every
    // kind applies.
    if (!options.OverLine()) {
        for (int kind = int(simprinter::Fault::ByteChanged); kind <= int(simprinter::Fault::LineNoise); ++kind) {
            options.faultRates[std::size_t(kind)] = 0;
        }
    }
    for (const std::string& text : faults) {
        simprinter::Fault kind;
        double rate = 0;
        std::string error;
        if (!soak::ParseFault(text, kind, rate, error)) {
            std::fprintf(stderr, "linksoak: %s\n", error.c_str());
            return 2;
        }
        options.faultRates[std::size_t(kind)] = rate;
    }
    const std::string problem = soak::CheckOptions(options);
    if (!problem.empty()) {
        std::fprintf(stderr, "linksoak: %s\n", problem.c_str());
        return 2;
    }

    // The link reads the settings file in use, unless --abandon-ms gives it one of the soak's own.
    if (!options.abandonGiven) {
        for (const std::string& text : win32::DescribeSettingsProblems(win32::SettingsFilePath())) {
            std::fprintf(stderr, "linksoak: %s\n", text.c_str());
        }
    }
    const soak::SoakResult result = soak::RunSoak(options);
    soak::PrintLedger(stdout, options, result);
    int status = soak::Failures(result).empty() ? 0 : 1;
    const std::string traceFailure = tracelibs::TraceFileFailure();
    if (!traceFailure.empty()) {
        std::fprintf(stderr, "linksoak: trace file %s\n", traceFailure.c_str());
        status = 1;
    }
    // A capture that could not be written, here or by linksim, fails the run: it is not there.
    const std::string captureFailure = linkcapture::FirstCaptureFailureText();
    if (!captureFailure.empty()) {
        std::fprintf(stderr, "linksoak: %s\n", captureFailure.c_str());
        status = 1;
    }
    if (!result.printerFailure.empty()) {
        std::fprintf(stderr, "linksoak: %s\n", result.printerFailure.c_str());
        status = 1;
    }
    // A link that did not stop still has threads in the process: leave without waiting for them.
    if (!result.finalizeReturned) std::_Exit(status);
    return status;
}
