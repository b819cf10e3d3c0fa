#pragma once
// linkmon's command line: the capture, its form, what to make of it and the plug-in.

#include <optional>
#include <string>

#include "HostRun.h"

// linkmon's exit codes: those of every host, and its own for the plug-in.
enum MonitorExit : int {
    kMonitorDone = hostcommon::kDone,
    kMonitorCapture = hostcommon::kFailed,  // the capture cannot be read, is bad or ends inside a packet
    kMonitorUsage = hostcommon::kUsage,
    kMonitorPlugin = 3,                  // the plug-in cannot be loaded or fails
};

// Above this a chunk may not fit behind an unfinished packet in the translator's 512-byte
// buffer (a packet is at most 258 bytes), and the translator would drop it.
const int kMaxChunk = 255;
const int kDefaultTextSize = 8027;  // a whole text, its two line feeds and the terminator

struct MonitorSettings {
    std::string capture;  // "-": standard input
    bool hex = false;
    bool raw = false;
    bool plain = false;
    bool follow = false;
    bool summary = false;
    std::string timeBase = "relative";
    std::string plot;  // an SVG file
    int chunk = kMaxChunk;
    int size = kDefaultTextSize;
    int mode = 1;
    bool modeGiven = false;
    std::string plugin;  // empty: the one beside linkmon
};

// Reads the command line into settings; nullopt to go on, else the code to exit with.
std::optional<int> ReadCommandLine(const hostcommon::Host& host, int argc, const char* const* argv,
                                   MonitorSettings* settings);
