#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "StatisticsText.h"

namespace {

// Every counter gets a value of its own, so a line that names the wrong member shows.
TEST(StatisticsText, EveryCounterOnceByNameInOrder) {
    const auto& counters = LINK_STATISTICS_COUNTERS;
    const size_t fields = sizeof(LinkStatistics) / sizeof(ULONGLONG);
    ASSERT_EQ(LINK_STATISTICS_COUNTER_COUNT, fields) << "a counter of LinkStatistics has no name in the table";

    ULONGLONG values[sizeof(LinkStatistics) / sizeof(ULONGLONG)];
    for (size_t i = 0; i < fields; ++i) values[i] = 1000 + i;
    LinkStatistics statistics;
    std::memcpy(&statistics, values, sizeof(statistics));

    const std::vector<std::string> lines = linkctl::FormatLinkStatistics(statistics, "stats: ");
    ASSERT_EQ(lines.size(), fields);
    std::set<std::string> names;
    for (size_t i = 0; i < fields; ++i) {
        // The table keeps the structure's order: the i-th line carries the i-th field's value.
        EXPECT_EQ(lines[i], std::string("stats: ") + counters[i].name + " " + std::to_string(1000 + i));
        names.insert(counters[i].name);
    }
    EXPECT_EQ(names.size(), fields);
    EXPECT_EQ(lines.front(), "stats: packetsSent 1000");
}

}  // namespace
