/*
 * Turns the link's counters into text through one table that pairs a printable name with a pointer
 * to member. The formatter walks that table and reads each value out of the structure it is given,
 * so a counter added to the table is printed without a change to the formatter.
 */
#include "StatisticsText.h"

namespace linkctl {

// The name and the member come from the same token, so the printed name cannot differ from the
// field it reads.
#define LL_COUNTER(name) NamedCounter{#name, &LinkStatistics::name}

const std::vector<NamedCounter>& LinkCounters() {
    static const std::vector<NamedCounter> counters = {
        LL_COUNTER(packetsSent),        LL_COUNTER(resends),           LL_COUNTER(ackTimeouts),
        LL_COUNTER(collisions),         LL_COUNTER(messagesSent),      LL_COUNTER(sendFailures),
        LL_COUNTER(acksReceived),       LL_COUNTER(acksUnexpected),    LL_COUNTER(acksOtherSequence),
        LL_COUNTER(synsReceived),       LL_COUNTER(dataPacketsReceived), LL_COUNTER(repeatsDropped),
        LL_COUNTER(lengthErrors),       LL_COUNTER(checksumMismatches), LL_COUNTER(deviceErrors),
        LL_COUNTER(messagesDelivered),  LL_COUNTER(messagesAbandoned), LL_COUNTER(notifications),
    };
    return counters;
}

#undef LL_COUNTER

std::vector<std::string> FormatLinkStatistics(const LinkStatistics& statistics, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const NamedCounter& counter : LinkCounters()) {
        lines.push_back(prefix + counter.name + " " + std::to_string(statistics.*counter.member));
    }
    return lines;
}

}  // namespace linkctl
