#pragma once
// linkctl's run once its command line is read: the capture of a serial line, the link started
// on its device, the commands run, and what failed on the way told in the exit code.

#include "ControllerCommandLine.h"
#include "ControllerHost.h"
#include "HostRun.h"

namespace linkctl {

// The settings file in use when the link layer will not use it, or the lines of it that it
// will skip, told, so that tracing is not off without a word. Windows reads the registry itself.
void ReportSettingsProblems(const hostcommon::Host& host);

// The host's options; a serial line's capture started (false once told why it cannot be).
bool PrepareHost(const ControllerSettings& settings, bool interactive, HostOptions* options,
                 const hostcommon::Host& host);

// Starts the link, runs the plan (or standard input), lingers and stops it; the exit code.
// started: whether the link started.
int Converse(const ControllerSettings& settings, const CommandPlan& plan, bool interactive, const HostOptions& options,
             const hostcommon::Host& host, bool* started);

// The exit code once the link has stopped: a trace file or a capture that failed on the way
// fails the run; a capture that went well is named.
int Conclude(int status, bool started, const ControllerSettings& settings, const HostOptions& options,
             const hostcommon::Host& host);

// Standard input is a terminal: a person types the commands.
bool StandardInputIsTerminal();

}  // namespace linkctl
