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
    if (options.pty && !options.devicePath.empty()) return "--pty starts a linksim of its own: leave --device out";
    if (options.devicePath.empty() != options.controlPath.empty()) {
        return "--device and --control go together: the line and the control socket of the linksim at its far end";
    }
    if (options.baud != 0 && !options.pty) {
        return "--baud paces the pty of a linksim the soak starts: it goes with --pty (for --device, put the rate in its path)";
    }
    if (options.OverLine() && options.quietMs != 400) {
        return "over a line the printer's quiet time is linksim's (400 ms): leave --quiet-ms out";
    }
    return {};
}

}  // namespace soak
