#pragma once
// The link's counters behind GetLinkStatistics: one relaxed atomic each, in the order of
// LinkStatistics' fields, so a snapshot is a straight copy. Each is bumped by the thread that
// sees the event; a reader never stops the link.

#include <atomic>
#include <cstring>

#include "linklayer/LinkStatistics.h"

enum class LinkCounter {
    PacketsSent,
    Resends,
    AckTimeouts,
    Collisions,
    MessagesSent,
    SendFailures,
    AcksReceived,
    AcksUnexpected,
    AcksOtherSequence,
    SynsReceived,
    DataPacketsReceived,
    RepeatsDropped,
    LengthErrors,
    ChecksumMismatches,
    DeviceErrors,
    MessagesDelivered,
    MessagesAbandoned,
    Notifications,
    Count
};

const int LINK_COUNTERS = static_cast<int>(LinkCounter::Count);
static_assert(sizeof(LinkStatistics) == LINK_COUNTERS * sizeof(ULONGLONG),
              "one counter per field of LinkStatistics, in order");

class LinkCounters {
public:
    void Add(LinkCounter counter, ULONGLONG n = 1) {
        m_values[static_cast<int>(counter)].fetch_add(n, std::memory_order_relaxed);
    }
    ULONGLONG Get(LinkCounter counter) const {
        return m_values[static_cast<int>(counter)].load(std::memory_order_relaxed);
    }
    void Snapshot(LinkStatistics& statistics) const {
        ULONGLONG values[LINK_COUNTERS];
        for (int i = 0; i < LINK_COUNTERS; ++i) values[i] = m_values[i].load(std::memory_order_relaxed);
        std::memcpy(&statistics, values, sizeof(values));
    }

private:
    std::atomic<ULONGLONG> m_values[LINK_COUNTERS] = {};
};
