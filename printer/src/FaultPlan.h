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
};

}  // namespace simprinter::detail
