/*
 * Turns argv into a finished SoakOptions in two stages. AddOptions registers the options with
 * CLI11: most write straight into SoakOptions, while those that need more work land in Given.
 * Settle, passed to host.Read as a callback, then resolves Given, fills in values that depend on
 * other options and ends with CheckOptions. It reports trouble as text, and an empty string means
 * the options stand.
 */
#include "SoakCommandLine.h"

#include <filesystem>

#include "MessageCodec.h"
#include "printer/FaultNames.h"

namespace soak {
namespace {

// The options as given, before they are read into the run's.
struct Given {
    std::string mode = "at-once";
    double everyRate = 0;
    std::vector<std::string> faults;
    // Empty means not given, which leaves breakMinMs and breakMaxMs at their initial 100 and 400.
    std::string breakEvery;
    // Points at an option owned by the CLI::App, so it is good only as long as that app lives. It
    // is kept because the value alone cannot tell a given 250 from the default.
    CLI::Option* abandon = nullptr;
};

// CLI11 keeps references to the fields of o and given and writes them while parsing, so both must
// outlive the parse. capture_default_str reads each field at registration, so the help shows the
// initial values set in SoakOptions and Given.
void AddOptions(const hostcommon::Host& host, CLI::App& app, SoakOptions& o, Given& given) {
    const std::string kinds = simprinter::FaultNameList(false);
    host.Describe(app);
    app.add_option("--messages", o.messages, "messages each way")->check(CLI::Range(1u, 100000000u))->capture_default_str();
    app.add_option("--mode", given.mode, "at-once: both sides send as fast as the window allows; interleaved: each side waits for the other's message")
        ->check(CLI::IsMember({"at-once", "interleaved"}))->capture_default_str();
    app.add_option("--window", o.window, "messages in flight each way, at most")->check(CLI::Range(1u, 4096u))->capture_default_str();
    app.add_option("--fault-rate", given.everyRate,
                   "the rate of every fault kind at once (0..1); on the embedded printer, which is the driver itself, "
                   "not the damage of its own packets (byte-changed .. noise), which no wire would do after the "
                   "driver's ACK")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--fault", given.faults, "KIND=RATE for one kind (after --fault-rate), repeatable; kinds: " + kinds)
        ->type_name("KIND=RATE");
    // No captured default here, unlike its neighbours: without the option the link takes the value
    // from its settings, which need not be 250.
    given.abandon = app.add_option("--abandon-ms", o.abandonMs,
                                   "the link's ReceiveAbandonMs (default: as the settings file has it, 250)");
    app.add_option("--quiet-ms", o.quietMs, "the printer's quiet time after it stops mid-message (above --abandon-ms)")
        ->capture_default_str();
    app.add_option("--seed", o.seed, "seed of the sizes, the contents and the printer's faults")->capture_default_str();
    // The two size ranges are checked one by one here; that the smallest is not above the largest
    // is checked in CheckOptions, once both are known.
    app.add_option("--min-size", o.minSize, "smallest message")->check(CLI::Range(std::size_t{1}, kMaxMessageSize))->capture_default_str();
    app.add_option("--max-size", o.maxSize, "largest message")->check(CLI::Range(std::size_t{1}, kMaxMessageSize))->capture_default_str();
    app.add_option("--capture", o.capturePath, "write the printer's capture of the line (raw link bytes, for linkmon) to FILE");
    app.add_flag("--pty", o.pty, "run over a pty against a linksim the soak starts (linksim --pty --control)");
    // The range starts at 50, so a baud of 0 in the options can only mean that none was given.
    // Settle relies on that.
    app.add_option("--baud", o.baud, "with --pty or --tcp: linksim paces the line like a UART at this rate (8N1), and the link opens it at it")
        ->check(CLI::Range(50u, 4000000u));
    app.add_flag("--tcp", o.tcp, "run over TCP against a linksim the soak starts (linksim --listen on a loopback port)");
    app.add_option("--breaks", o.breaks,
                   "with --pty or --tcp: kill linksim this many times while messages are on the line and start it "
                   "again on the same line (paces the line at 115200 unless --baud says otherwise)");
    app.add_option("--break-every-ms", given.breakEvery, "with --breaks: A..B, the time from one break to the next (default 100..400)")
        ->type_name("A..B");
    app.add_option("--linksim", o.linksimPath, "with --pty or --tcp: the linksim to start (default: the one beside linksoak)");
    app.add_option("--device", o.devicePath, "run over this line against a linksim already serving it (with --control)");
    app.add_option("--control", o.controlPath, "with --device: that linksim's control socket (linksim --control PATH)");
    app.add_option("--links", o.links,
                   "run this many links at once, each against its own embedded printer (or, with --pty or --tcp, its own "
                   "linksim), link K with the seed + K; a ledger each and in total")
        ->check(CLI::Range(1u, kMaxLinks))->capture_default_str();
    app.add_option("--stall-ms", o.stallMs, "a wait that sees nothing move for this long is a hang")->capture_default_str();
    app.footer("Exit codes: 0 nothing lost, doubled or corrupt, no cross-talk between links, pool balanced; 1 otherwise, or a bound passed (a hang); 2 bad usage.");
}

// The fault rates: every kind at --fault-rate, then each --fault; false with error.
bool ReadFaultRates(const Given& given, SoakOptions* o, std::string* error) {
    // The order matters: the common rate goes in first, then exceptions overwrite it. With
    // --fault-rate 0.01 and one --fault at 0.2, that kind ends at 0.2 and the other kinds keep
    // what the steps before gave them.
    o->faultRates.fill(given.everyRate);
    // The embedded printer hands its packets over as the driver that has acknowledged them:
    // damage after that point is no wire's. Over a line the driver is the PC's own, and every
    // kind applies.
    if (!o->OverLine()) {
        // Needs the kinds from ByteChanged to LineNoise to be consecutive in the enum, both ends
        // included. A kind added between them is zeroed here too.
        for (int kind = int(simprinter::Fault::ByteChanged); kind <= int(simprinter::Fault::LineNoise); ++kind) {
            o->faultRates[std::size_t(kind)] = 0;
        }
    }
    // Taken in the order given, so the last rate for a repeated kind wins. A bad entry stops the
    // loop with the earlier ones already stored; the error keeps Settle from going on.
    for (const std::string& text : given.faults) {
        simprinter::Fault kind;
        double rate = 0;
        if (!ParseFault(text, kind, rate, *error)) return false;
        o->faultRates[std::size_t(kind)] = rate;
    }
    return true;
}

// What the options given make of the run's; "" when all is well.
std::string Settle(const Given& given, SoakOptions* o) {
    // IsMember has let only the two names through, so false here means at-once.
    o->interleaved = given.mode == "interleaved";
    std::string error;
    if (!given.breakEvery.empty() && !ParseMsRange(given.breakEvery, o->breakMinMs, o->breakMaxMs, error)) return error;
    // A message spends its wire time on a paced line, so that a break can fall inside one.
    if (o->breaks > 0 && o->baud == 0) o->baud = 115200;
    // The default linksim is the one in the running executable's own directory: /opt/x/linksoak
    // gives /opt/x/linksim. The error_code overload does not throw; if the link cannot be read,
    // the bare name is used.
    if (o->StartsLinksim() && o->linksimPath.empty()) {
        std::error_code failure;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failure);
        o->linksimPath = failure ? std::string("linksim") : (self.parent_path() / "linksim").string();
    }
    // True even when the value given equals the default: --abandon-ms 250 still makes the run
    // write a settings file for the link.
    o->abandonGiven = given.abandon->count() > 0;
    // ReadFaultRates asks OverLine, so it needs the line options already parsed, as they are once
    // this callback runs. CheckOptions comes last because it must see the values filled in above,
    // such as the baud rate.
    if (!ReadFaultRates(given, o, &error)) return error;
    return CheckOptions(*o);
}

}  // namespace

// app and given live only in this call, and the lambda holds given by reference, so it must not be
// kept beyond host.Read.
std::optional<int> ReadCommandLine(const hostcommon::Host& host, int argc, const char* const* argv, SoakOptions* options) {
    CLI::App app{"linksoak - messages both ways over the link and a misbehaving simulated printer, and a ledger"};
    Given given;
    AddOptions(host, app, *options, given);
    return host.Read(app, argc, argv, [&] { return Settle(given, options); });
}

}  // namespace soak
