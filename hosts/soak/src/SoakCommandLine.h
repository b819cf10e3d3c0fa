#pragma once
// linksoak's command line into the options of a run: the fault rates by kind, the line and the
// linksim to start, checked together before anything starts.

#include <optional>

#include "HostRun.h"
#include "SoakOptions.h"

namespace soak {

// Reads the command line into options; nullopt to go on, else the code to exit with (help or
// the version printed, or a usage error told).
std::optional<int> ReadCommandLine(const hostcommon::Host& host, int argc, const char* const* argv, SoakOptions* options);

}  // namespace soak
