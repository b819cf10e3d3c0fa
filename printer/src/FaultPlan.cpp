// Scripted and rate faults of the simulated printer.

#include "FaultPlan.h"

#include <algorithm>

#include "WireFormat.h"

namespace simprinter::detail {
namespace {

// One stream per purpose, so that what one fault kind draws does not depend on how often
// another was drawn (their events interleave with the timing of the PC's two threads).
std::mt19937 Stream(std::uint32_t seed, std::uint32_t purpose) {
    std::seed_seq sequence{seed, purpose};
    return std::mt19937(sequence);
}

const std::uint32_t kGarbageStream = 0x6A7B;
const std::uint32_t kCorruptStream = 0x7C0B;
const std::uint32_t kTalkStream = 0x7A1C;
const std::uint32_t kStreamGarbageStream = 0x5EED;
const std::uint32_t kDamageStream = 0xDA00;  // plus the kind
const std::uint32_t kDeviceErrorStream = 0x10000;

// Another value than before, each of the 255 alike.
BYTE Changed(BYTE before, std::mt19937& generator) {
    return static_cast<BYTE>(before + 1 + generator() % 255);
}

}  // namespace

FaultPlan::FaultPlan(std::uint32_t seed)
    : m_seed(seed),
      m_garbage(Stream(seed, kGarbageStream)),
      m_corrupt(Stream(seed, kCorruptStream)),
      m_talk(Stream(seed, kTalkStream)),
      m_streamGarbage(Stream(seed, kStreamGarbageStream)) {
    for (size_t kind = 0; kind < m_rates.size(); ++kind) {
        m_rates[kind].generator = Stream(seed, static_cast<std::uint32_t>(kind));
        m_damage[kind] = Stream(seed, kDamageStream + static_cast<std::uint32_t>(kind));
    }
}

void FaultPlan::Script(Fault fault, unsigned count) {
    m_scripted[static_cast<size_t>(fault)] += count;
}

void FaultPlan::SetRate(Fault fault, double probability) {
    m_rates[static_cast<size_t>(fault)].probability = probability;
}

bool FaultPlan::Draw(double probability, std::mt19937& generator) {
    if (probability <= 0) return false;
    // Compared on the generator's own 32-bit output, whose sequence the standard fixes, so a
    // seed gives the same faults with any standard library.
    const double draw = static_cast<double>(generator()) / 4294967296.0;
    return draw < probability;
}

bool FaultPlan::Take(Fault fault) {
    const size_t kind = static_cast<size_t>(fault);
    if (m_scripted[kind] != 0) {
        --m_scripted[kind];
        return true;
    }
    return Draw(m_rates[kind].probability, m_rates[kind].generator);
}

void FaultPlan::ScriptDeviceError(DWORD code, unsigned nthCall, DWORD error) {
    if (nthCall == 0) nthCall = 1;
    m_scriptedErrors.push_back(ScriptedError{code, m_calls[code] + nthCall, error});
}

void FaultPlan::SetDeviceErrorRate(DWORD code, double probability, DWORD error) {
    auto found = m_errorRates.find(code);
    if (found == m_errorRates.end()) {
        ErrorRate rate;
        rate.generator = Stream(m_seed, kDeviceErrorStream ^ code);
        found = m_errorRates.emplace(code, std::move(rate)).first;
    }
    found->second.probability = probability;
    found->second.error = error;
}

DWORD FaultPlan::OnCall(DWORD code) {
    const std::uint64_t call = ++m_calls[code];
    auto scripted = std::find_if(m_scriptedErrors.begin(), m_scriptedErrors.end(),
                                 [&](const ScriptedError& e) { return e.code == code && e.atCall == call; });
    if (scripted != m_scriptedErrors.end()) {
        const DWORD error = scripted->error;
        m_scriptedErrors.erase(scripted);
        // Two errors scripted for the same call: the later one fires on the call after.
        for (ScriptedError& other : m_scriptedErrors) {
            if (other.code == code && other.atCall == call) ++other.atCall;
        }
        return error;
    }
    auto rate = m_errorRates.find(code);
    if (rate != m_errorRates.end() && Draw(rate->second.probability, rate->second.generator)) {
        return rate->second.error;
    }
    return ERROR_SUCCESS;
}

void FaultPlan::Clear() {
    m_scripted.fill(0);
    for (Rate& rate : m_rates) rate.probability = 0;
    m_scriptedErrors.clear();
    for (auto& entry : m_errorRates) entry.second.probability = 0;
}

std::vector<BYTE> FaultPlan::Garbage() {
    const unsigned claimed = 1 + static_cast<unsigned>(m_garbage() % 15);  // low four bits of the first byte
    const unsigned length = claimed + 3 + static_cast<unsigned>(m_garbage() % 4);  // never claimed + 2
    std::vector<BYTE> bytes(length);
    bytes[0] = static_cast<BYTE>(0xF0 | claimed);
    for (unsigned i = 1; i < length; ++i) bytes[i] = static_cast<BYTE>(m_garbage());
    return bytes;
}

std::vector<BYTE> FaultPlan::StreamGarbage() {
    // Below the long-form headers and neither ACK nor SYN.
    static const BYTE kNoStarts[] = {0x00, 0x11, 0x2A, 0x3C, 0x55, 0x7F, 0x9B, 0xC3, 0xD1};
    std::vector<BYTE> bytes(1 + m_streamGarbage() % 7);
    for (BYTE& b : bytes) b = kNoStarts[m_streamGarbage() % sizeof(kNoStarts)];
    return bytes;
}

void FaultPlan::Damage(Fault fault, std::vector<BYTE>* bytes) {
    std::mt19937& generator = m_damage[static_cast<size_t>(fault)];
    std::vector<BYTE>& b = *bytes;
    if (b.empty()) return;
    const size_t size = b.size();
    switch (fault) {
        case Fault::ByteChanged:
        case Fault::PcByteChanged: {
            const size_t at = generator() % size;
            b[at] = Changed(b[at], generator);
            return;
        }
        case Fault::ByteBurst:
        case Fault::PcByteBurst: {
            const size_t run = std::min<size_t>(size, 2 + generator() % 7);
            const size_t from = generator() % (size - run + 1);
            for (size_t at = from; at < from + run; ++at) b[at] = Changed(b[at], generator);
            return;
        }
        case Fault::ByteDropped:
        case Fault::PcByteDropped:
            b.erase(b.begin() + static_cast<long>(generator() % size));
            return;
        case Fault::ByteInserted:
        case Fault::PcByteInserted: {
            // Between two of its bytes; a single byte has no inside, the new one follows it.
            const size_t at = size == 1 ? 1 : 1 + generator() % (size - 1);
            b.insert(b.begin() + static_cast<long>(at), static_cast<BYTE>(generator()));
            return;
        }
        default:
            return;
    }
}

std::vector<BYTE> FaultPlan::Noise(Fault fault) {
    std::mt19937& generator = m_damage[static_cast<size_t>(fault)];
    std::vector<BYTE> bytes(1 + generator() % 8);
    for (BYTE& b : bytes) b = static_cast<BYTE>(generator());
    return bytes;
}

void FaultPlan::Corrupt(BYTE* packet, DWORD length) {
    const wire::DataFrame frame = wire::FrameOf(packet, length);
    if (!frame.ok) return;
    // One of the payload bytes or the checksum byte, which follows the payload.
    const size_t at = frame.payloadOffset + m_corrupt() % (frame.payloadLength + 1);
    if (at == length - 1) {
        const BYTE flip = static_cast<BYTE>(1 + m_corrupt() % 0x7F);
        packet[at] = static_cast<BYTE>(packet[at] ^ flip);
        return;
    }
    // A step of 128 would change only bit 7 of the sum, which the checksum does not keep.
    unsigned step = 1 + static_cast<unsigned>(m_corrupt() % 254);
    if (step >= 128) ++step;
    packet[at] = static_cast<BYTE>(packet[at] + step);
}

FaultPlan::Talk FaultPlan::NextTalk() {
    Talk talk;
    for (;;) {
        talk.type = static_cast<WORD>(m_talk());
        const bool linkLayerType = talk.type >= 240 && talk.type <= 251;
        if (!linkLayerType && talk.type != kReplyHintRequestType && talk.type != kReplyHintType) break;
    }
    talk.data.resize(1 + m_talk() % kPrinterMessageLimit);
    talk.data[0] = static_cast<BYTE>(talk.type & 0xFF);
    for (size_t i = 1; i < talk.data.size(); ++i) talk.data[i] = static_cast<BYTE>(m_talk());
    return talk;
}

}  // namespace simprinter::detail
