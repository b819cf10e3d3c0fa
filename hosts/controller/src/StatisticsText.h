#pragma once
// The link's counters by name, in one table, so that every host prints them the same way.

#include <string>
#include <vector>

#include "linklayer/LinkStatistics.h"

namespace linkctl {

struct NamedCounter {
    const char* name;  // the member's name, as the statistics structure spells it
    ULONGLONG LinkStatistics::*member;
};

// Every counter of LinkStatistics, in the structure's order.
const std::vector<NamedCounter>& LinkCounters();

// One line per counter: "<prefix><name> <decimal value>", in the structure's order.
std::vector<std::string> FormatLinkStatistics(const LinkStatistics& statistics, const std::string& prefix);

}  // namespace linkctl
