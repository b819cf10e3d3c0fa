#pragma once
// What the link has seen on the line since its send thread started, for hosts and tools. Read
// with GetLinkStatistics; the counters run for the life of the send thread object and are never
// reset. Each is written by one of the link's threads and read here without stopping them, so a
// snapshot is a set of counts each true at some moment of the call, not all at the same one.

#include <cstddef>

#include "linklayer/LinkLayerExport.h"
#include "win32/Win32.h"

class LLThread_AL;

struct LinkStatistics {
    // Send side.
    ULONGLONG packetsSent;        // data packets (and SYNs) handed to the driver, every try counted
    ULONGLONG resends;            // tries after the first of a packet
    ULONGLONG ackTimeouts;        // tries that waited ACK_WAIT_MS for nothing
    ULONGLONG collisions;         // send calls the driver refused with a collision
    ULONGLONG messagesSent;       // controller messages whose every packet was acknowledged
    ULONGLONG sendFailures;       // controller messages reported with a type-240 record
    // Receive side.
    ULONGLONG acksReceived;       // ACK packets read
    ULONGLONG acksUnexpected;     // ACKs read while no packet waited for one
    ULONGLONG acksOtherSequence;  // ACKs whose sequence bit is not that of the packet in flight
    ULONGLONG synsReceived;
    ULONGLONG dataPacketsReceived;  // data packets read, valid or not
    ULONGLONG repeatsDropped;     // data packets that repeated the last one accepted
    ULONGLONG lengthErrors;       // data packets whose length check failed
    ULONGLONG checksumMismatches; // data packets whose 7-bit sum is wrong (counted, still used)
    ULONGLONG deviceErrors;       // device calls of either thread that failed other than by a
                                  // time-out or a collision
    ULONGLONG messagesDelivered;  // complete messages posted to the controller
    ULONGLONG messagesAbandoned;  // incoming messages dropped: too long, no packet for the
                                  // abandon time, cut by a device error or a SYN
    ULONGLONG notifications;      // records the link layer itself posted to the controller
};

// The counters by name, in the structure's order: the one table that hosts print and name them
// from. A field added above gets its line here too (the count below checks it).
struct LinkStatisticsCounter {
    const char* name;  // the member's name, as the structure spells it
    ULONGLONG LinkStatistics::*member;
};

#define LL_STATISTICS_COUNTER(field) LinkStatisticsCounter{#field, &LinkStatistics::field}
constexpr LinkStatisticsCounter LINK_STATISTICS_COUNTERS[] = {
    LL_STATISTICS_COUNTER(packetsSent),       LL_STATISTICS_COUNTER(resends),
    LL_STATISTICS_COUNTER(ackTimeouts),       LL_STATISTICS_COUNTER(collisions),
    LL_STATISTICS_COUNTER(messagesSent),      LL_STATISTICS_COUNTER(sendFailures),
    LL_STATISTICS_COUNTER(acksReceived),      LL_STATISTICS_COUNTER(acksUnexpected),
    LL_STATISTICS_COUNTER(acksOtherSequence), LL_STATISTICS_COUNTER(synsReceived),
    LL_STATISTICS_COUNTER(dataPacketsReceived), LL_STATISTICS_COUNTER(repeatsDropped),
    LL_STATISTICS_COUNTER(lengthErrors),      LL_STATISTICS_COUNTER(checksumMismatches),
    LL_STATISTICS_COUNTER(deviceErrors),      LL_STATISTICS_COUNTER(messagesDelivered),
    LL_STATISTICS_COUNTER(messagesAbandoned), LL_STATISTICS_COUNTER(notifications),
};
#undef LL_STATISTICS_COUNTER

constexpr std::size_t LINK_STATISTICS_COUNTER_COUNT =
    sizeof(LINK_STATISTICS_COUNTERS) / sizeof(LINK_STATISTICS_COUNTERS[0]);
static_assert(LINK_STATISTICS_COUNTER_COUNT * sizeof(ULONGLONG) == sizeof(LinkStatistics),
              "every counter of LinkStatistics has a line in LINK_STATISTICS_COUNTERS");

// Fills *statistics from the running link; FALSE (and nothing written) for a null argument or a
// size below sizeof(LinkStatistics). size lets a later, longer structure keep old callers working.
extern "C" LINKLAYER_API BOOL GetLinkStatistics(const LLThread_AL* link, LinkStatistics* statistics,
                                                DWORD size);
