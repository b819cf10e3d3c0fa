#pragma once
// Where the registry functions read from: an exported .reg file ("Windows Registry Editor
// Version 5.00" or "REGEDIT4", UTF-16LE with BOM or UTF-8). The file named by the environment
// variable LINKLAYER_SETTINGS is read; without it, "linklayer.reg" in the working directory.
// A missing file is an empty registry. The file is read again at every RegOpenKeyExW, so a
// change takes effect at the next open.

#include <string>

#include "win32/Win32.h"

namespace win32 {
inline constexpr const char* kSettingsFileVariable = "LINKLAYER_SETTINGS";
inline constexpr const char* kDefaultSettingsFile = "linklayer.reg";
// The settings file in use, as the registry functions would open it now.
WIN32_API std::string SettingsFilePath();
}  // namespace win32
