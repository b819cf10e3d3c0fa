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
// Each link's, named by its link, and the pool's of the whole run.
std::vector<std::string> Failures(const LinksResult& result);

void PrintLedger(std::FILE* out, const SoakOptions& options, const SoakResult& result);
// One line per link, then the ledger of all of them.
void PrintLedger(std::FILE* out, const SoakOptions& options, const LinksResult& result);

}  // namespace soak
