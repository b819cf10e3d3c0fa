#pragma once
// The link's counters as text, from the link layer's one table of their names.

#include <string>
#include <vector>

#include "linklayer/LinkStatistics.h"

namespace linkctl {

// One line per counter: "<prefix><name> <decimal value>", in the structure's order.
std::vector<std::string> FormatLinkStatistics(const LinkStatistics& statistics, const std::string& prefix);

}  // namespace linkctl
