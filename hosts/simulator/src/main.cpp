// linksim: the simulated printer as a program, at the far end of a pty, a tty or TCP.
//
// Exit codes: 0 a clean end (SIGINT, SIGTERM, SIGHUP, the script's end, the far end of a --tty
// closing), 1 the line could not be opened or served, 2 bad usage.

#include <csignal>

#include "HostRun.h"
#include "Simulator.h"
#include "SimulatorCommandLine.h"
#include "StopSignals.h"

int main(int argc, char** argv) {
    const hostcommon::Host host("linksim");
    linksim::SimulatorSettings settings;
    if (std::optional<int> code = linksim::ReadCommandLine(host, argc, argv, &settings)) return *code;

    // Caught before any thread starts, so that they reach only the main loop's wait.
    if (!hostcommon::StopSignals::Install({SIGHUP})) return host.Fail(hostcommon::kFailed, "cannot catch the stop signals");
    std::signal(SIGPIPE, SIG_IGN);

    linksim::Simulator simulator(settings, host);
    if (!simulator.Prepare() || !simulator.OpenLine()) return hostcommon::kFailed;
    simulator.Start();
    const int status = simulator.Serve();
    return simulator.Finish(status);
}
