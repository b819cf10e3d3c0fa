#pragma once
// One soak run: the link layer over an embedded simulated printer of its own (or linksim at the
// far end of a real line, PrinterSide.h), the controller's
// side posting its messages and reading what comes back, the printer's side sending its own,
// each with a window, and the ledger of it all.

#include <cstdint>
#include <string>
#include <vector>

#include "Ledger.h"
#include "PrinterSide.h"
#include "SoakOptions.h"
#include "linklayer/LinkStatistics.h"

namespace soak {

struct PoolCounts {
    std::uint32_t taken = 0;     // since the run began
    std::uint32_t returned = 0;
    std::uint32_t held = 0;      // records the soak itself holds at the end
    std::int64_t Balance() const { return std::int64_t(std::int32_t(taken - returned - held)); }
};

struct SoakResult {
    bool started = false;
    std::string startError;
    Tally tally;
    bool linkStatisticsRead = false;
    LinkStatistics link{};
    PoolCounts pool;
    long peakRssKb = 0;
    long peakRssAtTenthKb = 0;  // after a tenth of the messages were posted
    double seconds = 0;
    // Each wait whose bound passed: what waited and for how long.
    std::vector<std::string> boundsPassed;
    bool finalizeReturned = true;
    std::uint32_t breaksAsked = 0;  // the breaks done are the ledger's
    std::string breakError;         // why a break failed
    LineDamage damage;        // what the printer's wire faults did
    std::string printerFailure;  // the printer's end failed (linksim's exit status), empty if not
    std::string printerNote;  // what the printer could not do (fault kinds without a meaning on its line)
};

SoakResult RunSoak(const SoakOptions& options);

// options.links links at once, link K with the seed + K against a far end of its own.
struct LinksResult {
    std::vector<SoakResult> links;  // their pools not counted: the pool is the process's
    SoakResult total;               // the ledgers summed; the pool, the peak and the time of the whole
};
LinksResult RunLinks(const SoakOptions& options);

}  // namespace soak
