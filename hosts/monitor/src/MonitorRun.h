#pragma once
// linkmon at work: the capture read packet by packet into the plug-in's texts, a summary or a
// plot, and what went wrong told in the exit code.

#include "HostRun.h"
#include "MonitorCommandLine.h"

// Renders the capture settings name; the exit code (MonitorExit).
int RenderCapture(const MonitorSettings& settings, const hostcommon::Host& host);
