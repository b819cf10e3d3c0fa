// linkctl: the controller host. Starts the link layer on a device (by default the embedded
// simulated printer), runs commands from its arguments, a script file or standard input, and
// prints every record that comes back.
//
// Exit codes: 0 done, 1 the link or a command failed, 2 bad usage (a bad command included).

#include "ControllerCommandLine.h"
#include "ControllerRun.h"
#include "HostRun.h"
#include "StopSignals.h"
#include "TraceSwitches.h"
#include "linkdriver/SerialLineDriver.h"

int main(int argc, char** argv) {
    // Ttys and tcp:HOST:PORT open through the serial link driver.
    linkdriver::RegisterSerialLineDriver();
    const hostcommon::Host host("linkctl");
    linkctl::ControllerSettings settings;
    if (std::optional<int> code = linkctl::ReadCommandLine(host, argc, argv, &settings)) return *code;
    linkctl::CommandPlan plan;
    std::string error;
    if (!linkctl::PlanCommands(settings, &plan, &error)) return host.Fail(hostcommon::kUsage, error);
    // A person at a terminal: a prompt, no echo of what they typed, a typo is not the end.
    const bool interactive = plan.fromInput && !plan.scriptFromInput && linkctl::StandardInputIsTerminal();

    // Tracing is switched back off (as it was before) on every way out.
    linkctl::TraceSwitches traceSwitches;
    if (settings.trace && !traceSwitches.Enable()) return host.Fail(hostcommon::kUsage, "cannot switch tracing on for --trace");
    linkctl::ReportSettingsProblems(host);
    linkctl::HostOptions options;
    if (!linkctl::PrepareHost(settings, interactive, &options, host)) return hostcommon::kFailed;

    // Ctrl-C and SIGTERM stop the link cleanly.
    hostcommon::StopSignals::Install();
    bool started = false;
    const int status = linkctl::Converse(settings, plan, interactive, options, host, &started);
    return linkctl::Conclude(status, started, settings, options, host);
}
