// Windows: the registry functions are kernel32's (advapi32's) own. The settings file's name is
// still known here, for the tools that import a .reg file into the registry.

#include <cstdlib>

#include "win32/Registry.h"

namespace win32 {
std::string SettingsFilePath() {
    const char* path = std::getenv(kSettingsFileVariable);
    return (path != nullptr && path[0] != 0) ? std::string(path) : std::string(kDefaultSettingsFile);
}

// The system's registry has no file to read once.
SettingsRead::SettingsRead() {}
SettingsRead::~SettingsRead() {}
}  // namespace win32
