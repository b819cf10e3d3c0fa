/*
 * Parses the two option values that have a syntax of their own and checks the finished options
 * against each other. The parsers return false with a message in error. CheckOptions returns the
 * message of the first rule broken, so the order of its checks decides what the user reads, and
 * later checks build on earlier ones.
 */
#include "SoakOptions.h"

#include <cstdlib>

#include "FaultOptions.h"
#include "MessageCodec.h"

namespace soak {

bool ParseFault(const std::string& text, simprinter::Fault& kind, double& rate, std::string& error) {
    const std::size_t equals = text.find('=');
    // Without '=' the substr takes the whole text, so an unknown kind is reported as such before a
    // missing rate is.
    if (!hostcommon::ParseFaultKind(text.substr(0, equals), hostcommon::FaultPrinter::Embedded, kind, error)) {
        return false;
    }
    const std::string name = simprinter::NameOf(kind);
    if (equals == std::string::npos) {
        error = "--fault takes KIND=RATE, e.g. " + name + "=0.01";
        return false;
    }
    return hostcommon::ParseFaultRate(name, text.substr(equals + 1), rate, error);
}

// Leaves min and max untouched on failure, so the defaults survive a bad text.
bool ParseMsRange(const std::string& text, std::uint32_t& min, std::uint32_t& max, std::string& error) {
    const std::size_t dots = text.find("..");
    auto number = [](const std::string& digits, std::uint32_t& value) {
        // Digits only, so no sign or space gets through; at most nine of them keep the value at
        // 999999999 or less, which fits 32 bits.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
        value = std::uint32_t(std::strtoul(digits.c_str(), nullptr, 10));
        return true;
    };
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    // The npos test must come first, since npos + 2 would wrap round to 1. "0..5" passes, but
    // "0..0" is refused, as is "100...400", whose second part is ".400".
    if (dots == std::string::npos || !number(text.substr(0, dots), a) || !number(text.substr(dots + 2), b) || a > b || b == 0) {
        error = "--break-every-ms takes A..B in milliseconds, A not above B, e.g. 100..400; not '" + text + "'";
        return false;
    }
    min = a;
    max = b;
    return true;
}

std::string CheckOptions(const SoakOptions& options) {
    if (options.minSize < 1 || options.maxSize > kMaxMessageSize || options.minSize > options.maxSize) {
        return "sizes must lie within 1.." + std::to_string(kMaxMessageSize) + ", --min-size not above --max-size";
    }
    // Equal is refused too: with a delay of 120 ms the lowest value accepted is 121.
    if (options.abandonMs <= kLateDelayMs) {
        return "--abandon-ms must be above the printer's late-answer delay (" + std::to_string(kLateDelayMs) +
               " ms): a message held back that long would be given up and its rest taken for a new one";
    }
    if (options.quietMs <= options.abandonMs) {
        return "--quiet-ms must be above --abandon-ms: the link gives a half message up before the printer talks again";
    }
    // The longest expected silences added up must not look like a hang. With the defaults that is
    // 400 + 250 + 120 = 770 ms, far below the 30000 allowed.
    if (options.stallMs <= options.quietMs + options.abandonMs + kLateDelayMs) {
        return "--stall-ms must be above --quiet-ms + --abandon-ms + " + std::to_string(kLateDelayMs);
    }
    if (options.pty && options.tcp) return "--pty and --tcp each start a linksim of their own: give one";
    // At most one of pty and tcp is set from here on, so the message can name the one given.
    if (options.StartsLinksim() && !options.devicePath.empty()) {
        return std::string(options.pty ? "--pty" : "--tcp") + " starts a linksim of its own: leave --device out";
    }
    // Stays ahead of the baud check: Settle sets a baud rate whenever breaks are asked for, and
    // the user would otherwise be told about a --baud never given.
    if (options.breaks > 0 && !options.StartsLinksim()) {
        return "--breaks kills and restarts a linksim the soak starts: it goes with --pty or --tcp";
    }
    if (options.devicePath.empty() != options.controlPath.empty()) {
        return "--device and --control go together: the line and the control socket of the linksim at its far end";
    }
    if (options.baud != 0 && !options.StartsLinksim()) {
        return "--baud paces the line of a linksim the soak starts: it goes with --pty or --tcp (for --device, put the rate in its path)";
    }
    if (options.links > 1) {
        // Testing devicePath is enough, as the check above has made sure that controlPath is set
        // or empty along with it.
        if (!options.devicePath.empty()) {
            return "--links runs each link against a far end of its own: --device and --control name one linksim";
        }
        if (!options.capturePath.empty()) return "--capture writes one line's capture: it goes with one link";
        if (options.breaks > 0) return "--breaks breaks the line of one link: it goes with one link";
        if (options.messages > kMaxMarkedId) {
            return "with --links, at most " + std::to_string(kMaxMarkedId) + " --messages each link";
        }
    }
    // An explicit --quiet-ms 400 passes. As the quiet time must be above abandonMs, this also
    // holds --abandon-ms to 399 at most over a line.
    if (options.OverLine() && options.quietMs != 400) {
        return "over a line the printer's quiet time is linksim's (400 ms): leave --quiet-ms out";
    }
    return {};
}

}  // namespace soak
