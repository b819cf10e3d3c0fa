#include "ControllerRun.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "CommandLoop.h"
#include "StopSignals.h"
#include "capture/CaptureFile.h"
#include "linkdriver/SerialLineDriver.h"
#include "tracelibs/TraceFileFailure.h"
#include "win32/Registry.h"

namespace linkctl {

void ReportSettingsProblems(const hostcommon::Host& host) {
#if !defined(_WIN32)
    for (const std::string& problem : win32::DescribeSettingsProblems(win32::SettingsFilePath())) host.Tell(problem);
#else
    (void)host;
#endif
}

bool StandardInputIsTerminal() {
#if defined(_WIN32)
    return _isatty(0) != 0;
#else
    return isatty(STDIN_FILENO) != 0;
#endif
}

bool PrepareHost(const ControllerSettings& settings, bool interactive, HostOptions* options,
                 const hostcommon::Host& host) {
    options->devicePath.assign(settings.device.begin(), settings.device.end());
    options->embedded = settings.embedded;
    options->capturePath = settings.capture;
    options->captureFormat = linkcapture::FormatForPath(settings.capture);
    if (!settings.captureFormat.empty()) linkcapture::ParseFormat(settings.captureFormat, &options->captureFormat);
    options->timestamps = settings.timestamps;
    options->quiet = settings.quiet || interactive;
    options->linkName = std::filesystem::u8path(settings.name).wstring();
    options->linkCapturePath = std::filesystem::u8path(settings.linkCapture).wstring();
    options->trace = settings.trace;
    options->interrupted = &hostcommon::StopSignals::Flag();
    if (settings.lineCapture) {
        options->capturePath.clear();
        if (!linkdriver::SetSerialLineCapture(settings.capture, options->captureFormat)) {
            const std::string why = linkcapture::FirstCaptureFailureText();
            host.Tell(why.empty() ? "capture " + settings.capture + ": cannot be written" : why);
            return false;
        }
    }
    if (settings.trace) linkdriver::SetSerialLineTrace([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    return true;
}

int Converse(const ControllerSettings& settings, const CommandPlan& plan, bool interactive, const HostOptions& options,
             const hostcommon::Host& host, bool* started) {
    ControllerHost link(options, stdout, stderr);
    *started = link.Start();
#if !defined(_WIN32)
    // The link's threads have started with the stop signals blocked: they reach this thread,
    // whose read of standard input they end.
    hostcommon::StopSignals::ReceiveHere();
#endif
    if (!*started) return hostcommon::kFailed;
    const CommandTarget target{[&link](const Command& command) { return link.Run(command); },
                               [&link] { return hostcommon::StopSignals::Requested() || link.LineLost(); },
                               link.Embedded(), settings.device};
    int status = plan.fromInput ? RunInput(std::cin, interactive, stdout, host, target) : RunCommands(plan.commands, target);
    if (!hostcommon::StopSignals::Requested()) link.Drain(std::chrono::milliseconds(settings.lingerMs), std::chrono::seconds(30));
    link.Stop();
    if (link.LineLost()) status = hostcommon::kFailed;  // the link has said why
    if (status == hostcommon::kDone && link.LinkFailed()) {
        status = host.Fail(hostcommon::kFailed, "a failure record came back that no expect asked for");
    }
    return status;
}

int Conclude(int status, bool started, const ControllerSettings& settings, const HostOptions& options,
             const hostcommon::Host& host) {
    // Trace lines the link could not write are a failure of the run, not a silent loss.
    const std::string traceFailure = tracelibs::TraceFileFailure();
    if (!traceFailure.empty()) {
        host.Tell("trace file " + traceFailure);
        if (status == hostcommon::kDone) status = hostcommon::kFailed;
    }
    // The capture is closed by now: its last write is in.
    if (settings.lineCapture) linkdriver::SetSerialLineCapture(std::string(), options.captureFormat);
    const std::string captureFailure = linkcapture::FirstCaptureFailureText();
    if (!captureFailure.empty() && started) {  // a capture that did not open is told by the start
        host.Tell(captureFailure);
        if (status == hostcommon::kDone) status = hostcommon::kFailed;
    } else if (!settings.capture.empty() && status == hostcommon::kDone) {
        std::fprintf(stderr, "capture: %s\n", settings.capture.c_str());
    }
    return status;
}

}  // namespace linkctl
