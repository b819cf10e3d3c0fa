#pragma once
// The soak's ledger as text, and its verdict.

#include <cstdio>
#include <string>
#include <vector>

#include "SoakOptions.h"
#include "SoakRun.h"

namespace soak {

// Why the run failed, one line each; empty when it passed.
std::vector<std::string> Failures(const SoakResult& result);

void PrintLedger(std::FILE* out, const SoakOptions& options, const SoakResult& result);

}  // namespace soak
