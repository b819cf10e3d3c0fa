#include "printer/FaultNames.h"

#include <cctype>

namespace simprinter {
namespace {

constexpr std::array<FaultName, kFaultKinds> kNames = {{
    {"lost-ack", Fault::LostAck, true},
    {"late-ack", Fault::LateAck, true},
    {"doubled-ack", Fault::DoubledAck, true},
    {"repeat", Fault::RepeatedPacket, true},
    {"garbage", Fault::Garbage, true},
    {"collision", Fault::Collision, false},
    {"length-above-max", Fault::LengthAboveMax, false},
    {"length-above-returned", Fault::LengthAboveReturned, false},
    {"talks", Fault::Talks, true},
    {"lost-packet", Fault::LostPacketFromPc, true},
    {"corrupt-packet", Fault::CorruptPacketFromPc, true},
    {"stop-mid-message", Fault::StopsMidMessage, true},
    {"restart", Fault::Restarts, true},
    {"late-answer", Fault::LateAnswer, true},
    {"byte-changed", Fault::ByteChanged, true},
    {"byte-burst", Fault::ByteBurst, true},
    {"byte-dropped", Fault::ByteDropped, true},
    {"byte-inserted", Fault::ByteInserted, true},
    {"noise", Fault::LineNoise, true},
    {"pc-byte-changed", Fault::PcByteChanged, true},
    {"pc-byte-burst", Fault::PcByteBurst, true},
    {"pc-byte-dropped", Fault::PcByteDropped, true},
    {"pc-byte-inserted", Fault::PcByteInserted, true},
    {"pc-noise", Fault::PcLineNoise, true},
}};

constexpr bool InEnumOrder() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (static_cast<std::size_t>(kNames[i].fault) != i) return false;
    }
    return static_cast<int>(Fault::PcLineNoise) + 1 == kFaultKinds;
}
static_assert(InEnumOrder(), "one name for each Fault, in the enum's order");

bool SameIgnoringCase(const std::string& text, const char* name) {
    std::size_t i = 0;
    for (; i < text.size() && name[i] != 0; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != name[i]) return false;
    }
    return i == text.size() && name[i] == 0;
}

}  // namespace

const std::array<FaultName, kFaultKinds>& FaultNames() { return kNames; }

const FaultName* FindFault(const std::string& name) {
    for (const FaultName& named : kNames) {
        if (SameIgnoringCase(name, named.name)) return &named;
    }
    return nullptr;
}

const char* NameOf(Fault fault) { return kNames[static_cast<std::size_t>(fault)].name; }

bool OnLine(Fault fault) { return kNames[static_cast<std::size_t>(fault)].onLine; }

std::string FaultNameList(bool lineOnly, const char* separator) {
    std::string names;
    for (const FaultName& named : kNames) {
        if (lineOnly && !named.onLine) continue;
        if (!names.empty()) names += separator;
        names += named.name;
    }
    return names;
}

}  // namespace simprinter
