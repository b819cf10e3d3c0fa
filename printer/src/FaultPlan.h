#pragma once
// The simulated printer's faults: scripted ones, taken by the next matching event, and rates,
// drawn from seeded generators. Not thread-safe: the printer calls it under its own lock.

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "printer/SimulatedPrinter.h"

namespace simprinter::detail {

class FaultPlan {
public:
    explicit FaultPlan(std::uint32_t seed);

    void Script(Fault fault, unsigned count);
    void SetRate(Fault fault, double probability);
    // True when the fault applies to this event: a scripted one first, else a draw at the
    // fault's rate. Draws only while the rate is above 0, so scripting alone leaves the
    // generators where they are.
    bool Take(Fault fault);

    void ScriptDeviceError(DWORD code, unsigned nthCall, DWORD error);
    void SetDeviceErrorRate(DWORD code, double probability, DWORD error);
    // Counts one call of code; returns the error it must fail with, or ERROR_SUCCESS.
    DWORD OnCall(DWORD code);

    void Clear();

    // A packet of garbage bytes: its first byte starts a short-form data packet (0xF1..0xFF)
    // whose low four bits do not match its length, so the receive side's length check fails.
    std::vector<BYTE> Garbage();

    // Bytes of garbage for a byte stream, where a length cannot fail apart from the bytes that
    // follow: 1..7 bytes none of which starts a packet at the PC's end.
    std::vector<BYTE> StreamGarbage();

    // What a wire fault (ByteChanged .. PcLineNoise but the noises) does to bytes crossing:
    // changed, a burst changed, one dropped, one inserted between two of them. Each kind draws
    // its places and values from a stream of its own.
    void Damage(Fault fault, std::vector<BYTE>* bytes);
    // 1..8 random bytes of line noise, for LineNoise or PcLineNoise.
    std::vector<BYTE> Noise(Fault fault);

    // Changes one byte of a packet from the PC as the line would, so that the printer's
    // checksum check fails: a payload byte by a step the 7-bit sum sees (never 0 or 128), or
    // the checksum's low seven bits; never the header, the length byte or the sequence bit, so
    // the packet keeps its form and its bit. A packet whose length check fails already keeps
    // failing it.
    void Corrupt(BYTE* packet, DWORD length);

    // A message of the printer's own for the Talks fault: any type but the reply hint's two and
    // the link layer's own types (240..251), 1 to kPrinterMessageLimit data bytes, the first
    // holding the type's low byte as the system's convention has it.
    struct Talk {
        WORD type = 0;
        std::vector<BYTE> data;
    };
    Talk NextTalk();

private:
    struct Rate {
        double probability = 0;
        std::mt19937 generator;
    };
    struct ScriptedError {
        DWORD code;
        std::uint64_t atCall;  // the code's call count at which it fires
        DWORD error;
    };
    struct ErrorRate {
        double probability = 0;
        DWORD error = ERROR_SUCCESS;
        std::mt19937 generator;
    };

    static bool Draw(double probability, std::mt19937& generator);

    const std::uint32_t m_seed;
    std::array<unsigned, kFaultKinds> m_scripted{};
    std::array<Rate, kFaultKinds> m_rates;
    std::map<DWORD, std::uint64_t> m_calls;
    std::vector<ScriptedError> m_scriptedErrors;
    std::map<DWORD, ErrorRate> m_errorRates;
    std::mt19937 m_garbage;
    std::mt19937 m_corrupt;
    std::mt19937 m_talk;
    std::mt19937 m_streamGarbage;
    std::array<std::mt19937, kFaultKinds> m_damage;
};

}  // namespace simprinter::detail
