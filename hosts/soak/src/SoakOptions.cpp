#include "SoakOptions.h"

#include <cstdlib>

namespace soak {

const std::vector<std::pair<std::string, simprinter::Fault>>& FaultNames() {
    using simprinter::Fault;
    static const std::vector<std::pair<std::string, Fault>> names = {
        {"lost-ack", Fault::LostAck},
        {"late-ack", Fault::LateAck},
        {"doubled-ack", Fault::DoubledAck},
        {"repeat", Fault::RepeatedPacket},
        {"garbage", Fault::Garbage},
        {"collision", Fault::Collision},
        {"length-above-max", Fault::LengthAboveMax},
        {"length-above-returned", Fault::LengthAboveReturned},
        {"talks", Fault::Talks},
        {"lost-packet", Fault::LostPacketFromPc},
        {"corrupt-packet", Fault::CorruptPacketFromPc},
        {"stop-mid-message", Fault::StopsMidMessage},
        {"restart", Fault::Restarts},
        {"late-answer", Fault::LateAnswer},
        {"byte-changed", Fault::ByteChanged},
        {"byte-burst", Fault::ByteBurst},
        {"byte-dropped", Fault::ByteDropped},
        {"byte-inserted", Fault::ByteInserted},
        {"noise", Fault::LineNoise},
        {"pc-byte-changed", Fault::PcByteChanged},
        {"pc-byte-burst", Fault::PcByteBurst},
        {"pc-byte-dropped", Fault::PcByteDropped},
        {"pc-byte-inserted", Fault::PcByteInserted},
        {"pc-noise", Fault::PcLineNoise},
    };
    return names;
}

bool ParseFault(const std::string& text, simprinter::Fault& kind, double& rate, std::string& error) {
    const std::size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    bool known = false;
    for (const auto& named : FaultNames()) {
        if (named.first == name) {
            kind = named.second;
            known = true;
        }
    }
    if (!known) {
        error = "unknown fault kind '" + name + "'";
        return false;
    }
    if (equals == std::string::npos) {
        error = "--fault takes KIND=RATE, e.g. " + name + "=0.01";
        return false;
    }
    const std::string value = text.substr(equals + 1);
    char* end = nullptr;
    rate = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != 0 || !(rate >= 0 && rate <= 1)) {
        error = "the rate of " + name + " must be a number from 0 to 1, not '" + value + "'";
        return false;
    }
    return true;
}

bool ParseMsRange(const std::string& text, std::uint32_t& min, std::uint32_t& max, std::string& error) {
    const std::size_t dots = text.find("..");
    auto number = [](const std::string& digits, std::uint32_t& value) {
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
        value = std::uint32_t(std::strtoul(digits.c_str(), nullptr, 10));
        return true;
    };
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    if (dots == std::string::npos || !number(text.substr(0, dots), a) || !number(text.substr(dots + 2), b) || a > b || b == 0) {
        error = "--break-every-ms takes A..B in milliseconds, A not above B, e.g. 100..400; not '" + text + "'";
        return false;
    }
    min = a;
    max = b;
    return true;
}

std::string CheckOptions(const SoakOptions& options) {
    if (options.minSize < 1 || options.maxSize > 1020 || options.minSize > options.maxSize) {
        return "sizes must lie within 1..1020, --min-size not above --max-size";
    }
    if (options.abandonMs <= kLateDelayMs) {
        return "--abandon-ms must be above the printer's late-answer delay (" + std::to_string(kLateDelayMs) +
               " ms): a message held back that long would be given up and its rest taken for a new one";
    }
    if (options.quietMs <= options.abandonMs) {
        return "--quiet-ms must be above --abandon-ms: the link gives a half message up before the printer talks again";
    }
    if (options.stallMs <= options.quietMs + options.abandonMs + kLateDelayMs) {
        return "--stall-ms must be above --quiet-ms + --abandon-ms + " + std::to_string(kLateDelayMs);
    }
    if (options.pty && options.tcp) return "--pty and --tcp each start a linksim of their own: give one";
    if (options.StartsLinksim() && !options.devicePath.empty()) {
        return std::string(options.pty ? "--pty" : "--tcp") + " starts a linksim of its own: leave --device out";
    }
    if (options.breaks > 0 && !options.StartsLinksim()) {
        return "--breaks kills and restarts a linksim the soak starts: it goes with --pty or --tcp";
    }
    if (options.devicePath.empty() != options.controlPath.empty()) {
        return "--device and --control go together: the line and the control socket of the linksim at its far end";
    }
    if (options.baud != 0 && !options.StartsLinksim()) {
        return "--baud paces the line of a linksim the soak starts: it goes with --pty or --tcp (for --device, put the rate in its path)";
    }
    if (options.OverLine() && options.quietMs != 400) {
        return "over a line the printer's quiet time is linksim's (400 ms): leave --quiet-ms out";
    }
    return {};
}

}  // namespace soak
