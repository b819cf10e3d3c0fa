#pragma once
// Where the registry functions read from: an exported .reg file ("Windows Registry Editor
// Version 5.00" or "REGEDIT4", UTF-16LE with BOM or UTF-8). The file named by the environment
// variable LINKLAYER_SETTINGS is read; without it, "linklayer.reg" in the working directory.
// A missing file is an empty registry. The file is read again at every RegOpenKeyExW, so a
// change takes effect at the next open.

#include <string>
#include <vector>

#include "win32/Win32.h"

namespace win32 {
inline constexpr const char* kSettingsFileVariable = "LINKLAYER_SETTINGS";
inline constexpr const char* kDefaultSettingsFile = "linklayer.reg";
// The settings file in use, as the registry functions would open it now.
WIN32_API std::string SettingsFilePath();

// A line of a settings file that the registry functions skip, and why.
struct SettingsProblem {
    unsigned line;  // 1-based
    std::string reason;
};
// The lines of the settings file at path that cannot be read; the rest of the file is still
// used. A missing file has none: it is an empty registry.
WIN32_API std::vector<SettingsProblem> CheckSettingsFile(const std::string& path);
}  // namespace win32
