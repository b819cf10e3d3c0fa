/*
 * Turns the command line into SimulatorSettings. CLI11 writes the plain options straight into the
 * settings, while --fault, --rate and --baud wait as text in a Given. Settle, passed to the host
 * as a callback, then checks how the options combine, parses the waiting texts and loads the
 * script. It stops at the first problem and returns its text, with an empty string meaning
 * success.
 */
#include "SimulatorCommandLine.h"

#include <fstream>

#include "Lines.h"

namespace linksim {
namespace {

// The script part describes by hand what ParseStep accepts, so a change to a verb there needs one
// here. The text ends in an open "Fault kinds: " because AddOptions appends the list of names,
// which keeps that part in step with the printer's own.
const char kFooter[] = R"(
Over the line linksim is the printer: it acknowledges the PC's packets, echoes every message,
answers type 0x7127 with the reply hint 0x7128, and sends its own packets until the PC's driver
acknowledges them (--ack-timeout, --tries). With --baud it keeps a UART's pace: its packets take
their wire time, and its wait for an ACK counts from a packet's end on the wire.

Script lines (--script FILE; linksim ends when the script ends; '#' starts a comment):
  fault KIND [N]     the next N matching events      rate KIND P   each with probability P
  clear              every fault and rate off         hint          send the reply hint
  send TYPE [HEX..]  send a message (data from the    sendn TYPE N  N data bytes
                     type's low byte: 0x3101 01 ..)
  wait MS            pause                            idle [MS]     until all sent is acknowledged
With --control PATH the printer answers nothing on its own: it tells a client on the Unix
socket PATH every message it takes ("taken TYPE HEX"), every one of its own as it starts to go
out ("queued TYPE HEX") and every one that did not go out whole ("cut TYPE HEX"), and takes the
script's lines from it, as well as "pending" (answered "pending N"), "idle MS" (answered
"idle 1", or "idle 0" when MS passed first) and "damage" (answered "damage D U D U": the packets
its wire faults damaged towards the PC and of those the undetectable ones, then the same from
the PC). linksoak --pty uses it. "break after N" breaks the line once N more bytes have come
from the PC, "break now" at once, "break off" drops it: a new pty (behind --link) or the next
connection, a restarted printer, told as "broken N LINE" (N bytes from the PC on the old line).

Fault kinds: )";

// The options as given, before they are read into settings.
struct Given {
    std::vector<std::string> faults;
    std::vector<std::string> rates;
    std::string baud;
};

// CLI11 keeps references to the fields bound here, so s and given must outlive the parsing. An
// option that is not given leaves its field at the initial value from SimulatorSettings. The
// defaults named in the help texts are written by hand and have to follow that struct.
void AddOptions(const hostcommon::Host& host, CLI::App& app, SimulatorSettings& s, Given& given) {
    host.Describe(app);
    app.footer(std::string(kFooter) + FaultNames() + "\n\nExit codes: 0 a clean end; 1 the line could not be opened or served; 2 bad usage.");
    app.add_flag("--pty", s.pty, "open a pseudo-terminal pair and print the slave's path as the first line");
    app.add_option("--link", s.link, "with --pty: also make PATH a symbolic link to the slave");
    app.add_option("--tty", s.tty, "serve the terminal line PATH[@BAUD] (default 115200 8N1)");
    app.add_option("--listen", s.listen, "serve TCP, one connection at a time: tcp:PORT (loopback) or tcp:HOST:PORT")
        ->type_name("tcp:[HOST:]PORT");
    app.add_option("--capture", s.capture, "record every byte of the line, both ways, to FILE: pcapng (a block per packet, with its "
                   "direction and time) when FILE ends in .pcapng, else raw bytes");
    app.add_option("--script", s.script, "run the steps of FILE, then end");
    app.add_option("--fault", given.faults, "KIND[=N]: the next N matching events (repeatable)")->type_name("KIND[=N]");
    app.add_option("--rate", given.rates, "KIND=P: each matching event with probability P (repeatable)")->type_name("KIND=P");
    app.add_option("--seed", s.seed, "seed of the fault rates and the garbage (default 1)");
    app.add_option("--ack-timeout", s.ackTimeoutMs, "ms to wait for the PC's ACK of each packet (default 100)");
    // CLI11 itself refuses a number outside 1 to 100, so Settle has no check for it.
    app.add_option("--tries", s.tries, "sends of each packet before its message is given up (default 5)")
        ->check(CLI::Range(1u, 100u));
    app.add_option("--baud", given.baud, "N[,FRAME]: pace the printer's end like a UART at N bit/s, FRAME as 8N1 (the default), "
                   "7E1, 8E2: the PC's bytes reach it and its own leave no faster than the line carries them")
        ->type_name("N[,FRAME]");
    app.add_flag("-v,--verbose", s.verbose, "tell each message on standard error");
    app.add_flag("--exit-with-output", s.exitWithOutput, "end once nobody reads standard output any more (a pipe whose "
                 "reader closed it): for a program that starts linksim and reads its line, so that linksim ends with it");
    app.add_option("--control", s.control, "answer nothing; tell a client on the Unix socket PATH what the printer takes, "
                   "queues and cuts, and take script lines, pending and idle from it");
}

// The fault plan of --fault and --rate; false with the option named in error.
bool ReadPlan(const Given& given, std::vector<Step>* plan, std::string* error) {
    // Faults go into the plan before rates, whatever their order on the command line; within each
    // kind the given order is kept. ServeLine applies the steps in that order to each new printer.
    for (const std::string& text : given.faults) {
        Step step;
        // The parser's text says what is wrong, and the prefix added on failure says which of
        // several repeated options it concerns.
        if (!ParseFaultOption(text, &step, error)) {
            *error = "--fault " + text + ": " + *error;
            return false;
        }
        plan->push_back(step);
    }
    for (const std::string& text : given.rates) {
        Step step;
        if (!ParseRateOption(text, &step, error)) {
            *error = "--rate " + text + ": " + *error;
            return false;
        }
        plan->push_back(step);
    }
    return true;
}

// The steps of the script file; false with the file (and line) named in error.
bool ReadScript(const std::string& path, std::vector<Step>* steps, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the script " + path;
        return false;
    }
    std::string text;
    // Blank lines are counted too, so the number in a message matches the one an editor shows: a
    // bad third line of demo.txt is told as "demo.txt:3: ...".
    for (int number = 1; std::getline(in, text); ++number) {
        std::optional<Step> step = ParseStep(text, error);
        // No step can mean two things: with an empty error the line simply held nothing to run,
        // with a text it could not be read. This relies on ParseStep clearing error at its start,
        // so that an earlier text is not taken for a new failure.
        if (!step && !error->empty()) {
            *error = path + ":" + std::to_string(number) + ": " + *error;
            return false;
        }
        if (step) steps->push_back(*step);
    }
    return true;
}

// The checks across options, and what they name read; "" when all is well.
std::string Settle(const Given& given, SimulatorSettings* s) {
    // Counts the kinds of line asked for: --pty with --listen gives 2 and no option at all gives
    // 0, and both are refused. OpenLine relies on this, since it takes TCP whenever neither of the
    // others is set.
    if (int(s->pty) + int(!s->tty.empty()) + int(!s->listen.empty()) != 1) {
        return "give exactly one of --pty, --tty PATH, --listen tcp:PORT";
    }
    if (!s->link.empty() && !s->pty) return "--link needs --pty";
    std::string error;
    std::string host;
    std::string port;
    // Only the form of the address is checked here, so a typing error counts as bad usage. The
    // host and port read are dropped, and Listen is later given the original text.
    if (!s->listen.empty() && !ReadListenAddress(s->listen, &host, &port, &error)) return error;
    // Without --baud the settings keep a rate of 0, which means no pacing, and 10 bits per byte.
    if (!given.baud.empty() && !ParseBaud(given.baud, &s->baud, &s->bitsPerByte, &error)) {
        return "--baud " + given.baud + ": " + error;
    }
    if (!ReadPlan(given, &s->plan, &error)) return error;
    // The whole script is parsed before a line is opened, so a mistake in its last line is found
    // before its first step runs.
    if (!s->script.empty() && !ReadScript(s->script, &s->steps, &error)) return error;
    return std::string();
}

}  // namespace

std::optional<int> ReadCommandLine(const hostcommon::Host& host, int argc, const char* const* argv,
                                   SimulatorSettings* settings) {
    CLI::App app{"linksim - the simulated printer at the far end of a serial line or TCP"};
    Given given;
    AddOptions(host, app, *settings, given);
    // The callback refers to given, a local of this function, so it may be called only while Read
    // is running.
    return host.Read(app, argc, argv, [&] { return Settle(given, settings); });
}

}  // namespace linksim
