#pragma once
// The soak's exit code, from its ledger and what was lost on the way.

#include "HostRun.h"
#include "SoakRun.h"

namespace soak {

// 0 when the run passed and nothing was lost on the way (the trace file, the capture here or
// by linksim, linksim itself), else 1, each loss told.
int Verdict(const SoakResult& result, const hostcommon::Host& host);
// The same for several links: 1 when any link failed or talked across to another.
int Verdict(const LinksResult& result, const hostcommon::Host& host);

}  // namespace soak
