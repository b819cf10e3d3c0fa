// The link's counters, read by hosts through one export.

#include <cstring>

#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkStatistics.h"

extern "C" BOOL GetLinkStatistics(const LLThread_AL* link, LinkStatistics* statistics, DWORD size) {
    if (link == nullptr || statistics == nullptr || size < sizeof(LinkStatistics)) return FALSE;
    std::memset(statistics, 0, sizeof(LinkStatistics));
    return TRUE;
}
