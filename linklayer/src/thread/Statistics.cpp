// The link's counters, read by hosts through one export.

#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkStatistics.h"
#include "thread/LinkCounters.h"

extern "C" BOOL GetLinkStatistics(const LLThread_AL* link, LinkStatistics* statistics, DWORD size) {
    if (link == nullptr || statistics == nullptr || size < sizeof(LinkStatistics)) return FALSE;
    link->m_pCounters->Snapshot(*statistics);
    return TRUE;
}
