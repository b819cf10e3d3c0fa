#pragma once
// Where the registry functions read from: an exported .reg file ("Windows Registry Editor
// Version 5.00" or "REGEDIT4", UTF-16LE with BOM or UTF-8). The file named by the environment
// variable LINKLAYER_SETTINGS is read; without it, "linklayer.reg" in the working directory.
// A missing file is an empty registry, and so is anything that is not a regular file of at
// most kSettingsFileLimit bytes (a directory, a FIFO, a device, a file too large or unreadable).
// The file is read again at every RegOpenKeyExW, so a change takes effect at the next open;
// within a SettingsRead it is read once.

#include <cstddef>
#include <string>
#include <vector>

#include "win32/Win32.h"

namespace win32 {
inline constexpr const char* kSettingsFileVariable = "LINKLAYER_SETTINGS";
inline constexpr const char* kDefaultSettingsFile = "linklayer.reg";
// The largest settings file read (1 MiB); a larger one is not used at all.
inline constexpr std::size_t kSettingsFileLimit = 1024 * 1024;
// The settings file in use, as the registry functions would open it now.
WIN32_API std::string SettingsFilePath();

// While one lives, the registry calls of its thread see the settings file as it was at the
// first call: the file is read and parsed once for all the keys a reader opens, and the values
// come from one version of it. Reads nest; the outermost one decides. On Windows, where the
// registry is the system's own, it does nothing.
class WIN32_API SettingsRead {
public:
    SettingsRead();
    ~SettingsRead();
    SettingsRead(const SettingsRead&) = delete;
    SettingsRead& operator=(const SettingsRead&) = delete;
};

// A problem of a settings file that the registry functions pass over, and why.
struct SettingsProblem {
    unsigned line;  // 1-based; 0: the file as a whole, which is not used at all
    std::string reason;
};
// The problems of the settings file at path: the file as a whole (not a regular file, too
// large, unreadable: then it is the only one), or the lines that cannot be read while the rest
// of the file is still used. A missing file has none: it is an empty registry.
WIN32_API std::vector<SettingsProblem> CheckSettingsFile(const std::string& path);

// The same problems as a host prints them on standard error after its name, one text each:
//   settings file PATH: not a regular file (a directory); using no settings
//   settings file PATH, line 4: value data that cannot be read (...)
WIN32_API std::vector<std::string> DescribeSettingsProblems(const std::string& path);
}  // namespace win32
