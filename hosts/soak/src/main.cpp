// linksoak: N messages each way over the link and an embedded simulated printer of its own (or
// linksim at the far end of a pty or another line), with the printer's faults at the rates asked
// for, and a ledger of what became of each.
// With --links N, N such links at once, each against a far end of its own.
// Exit codes: 0 nothing lost, doubled or corrupt, no cross-talk between links and the pool balanced; 1 otherwise (a bound
// passed included); 2 bad usage.

#include <cstdio>
#include <cstdlib>

#include "HostRun.h"
#include "Report.h"
#include "SoakCommandLine.h"
#include "SoakRun.h"
#include "Verdict.h"
#include "win32/Registry.h"

int main(int argc, char** argv) {
    const hostcommon::Host host("linksoak");
    soak::SoakOptions options;
    if (std::optional<int> code = soak::ReadCommandLine(host, argc, argv, &options)) return *code;
    // The link reads the settings file in use, unless --abandon-ms gives it one of the soak's own.
    if (!options.abandonGiven) {
        for (const std::string& text : win32::DescribeSettingsProblems(win32::SettingsFilePath())) host.Tell(text);
    }
    if (options.links > 1) {
        const soak::LinksResult result = soak::RunLinks(options);
        soak::PrintLedger(stdout, options, result);
        const int status = soak::Verdict(result, host);
        if (!result.total.finalizeReturned) std::_Exit(status);
        return status;
    }
    const soak::SoakResult result = soak::RunSoak(options);
    soak::PrintLedger(stdout, options, result);
    const int status = soak::Verdict(result, host);
    // A link that did not stop still has threads in the process: leave without waiting for them.
    if (!result.finalizeReturned) std::_Exit(status);
    return status;
}
