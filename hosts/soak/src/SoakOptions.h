#pragma once
// What a soak run is told on its command line, and the printer's fault kinds by name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "message/MessageSL.h"
#include "printer/FaultNames.h"
#include "printer/SimulatedPrinter.h"

namespace soak {

struct SoakOptions {
    std::uint32_t messages = 10000;   // each way
    bool interleaved = false;         // each side waits for the other's message before its next
    std::uint32_t window = 16;        // messages in flight each way, at most
    std::array<double, simprinter::kFaultKinds> faultRates{};
    std::uint32_t abandonMs = 250;    // the link's ReceiveAbandonMs
    bool abandonGiven = false;        // false: the link's settings stay as the environment has them
    std::uint32_t quietMs = 400;      // the printer's quiet time after it stops mid-message
    std::uint32_t seed = 1;
    std::size_t minSize = 1;
    std::size_t maxSize = MESSAGE_DATA_SIZE;
    std::uint32_t stallMs = 30000;    // a wait that sees nothing move for this long is a hang
    std::string capturePath;          // the printer's capture of the line; empty: none
    // Over a real line: linksim started by the soak on a pty (pty, linksimPath) or on TCP (tcp:
    // linksim --listen on a loopback port), or one already serving devicePath with its control
    // socket at controlPath.
    bool pty = false;
    bool tcp = false;
    std::string linksimPath;
    std::string devicePath;
    std::string controlPath;
    // With --pty: linksim paces the pty like a UART at this rate and the link opens it at the
    // same rate (PATH@BAUD); 0: no pacing.
    std::uint32_t baud = 0;
    // Breaks of the line: this many times, each at a random moment breakMinMs..breakMaxMs after
    // the last (drawn from the seed) while messages are on the line, the soak's linksim is
    // killed and started again on the same line.
    std::uint32_t breaks = 0;
    std::uint32_t breakMinMs = 100;
    std::uint32_t breakMaxMs = 400;
    // Links in the process, link K against a far end of its own (an embedded printer, or a
    // linksim the soak starts) with the seed + K.
    std::uint32_t links = 1;
    bool StartsLinksim() const { return pty || tcp; }
    bool OverLine() const { return StartsLinksim() || !devicePath.empty(); }
};

// "KIND=R" into kind and rate, KIND a name of the printer's table (printer/FaultNames.h); false
// with error for an unknown kind or a rate outside 0..1.
bool ParseFault(const std::string& text, simprinter::Fault& kind, double& rate, std::string& error);

// The printer holds a late answer back this long; the link must not give up a message sooner.
const std::uint32_t kLateDelayMs = 120;

// "A..B" (milliseconds, A <= B) into min and max; false with error otherwise.
bool ParseMsRange(const std::string& text, std::uint32_t& min, std::uint32_t& max, std::string& error);

// Empty when the options make sense together; otherwise why not.
std::string CheckOptions(const SoakOptions& options);

}  // namespace soak
