#include "StatisticsText.h"

namespace linkctl {

std::vector<std::string> FormatLinkStatistics(const LinkStatistics& statistics, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const LinkStatisticsCounter& counter : LINK_STATISTICS_COUNTERS) {
        lines.push_back(prefix + counter.name + " " + std::to_string(statistics.*counter.member));
    }
    return lines;
}

}  // namespace linkctl
