// The lines of a settings file that cannot be read, for hosts to name instead of tracing
// silently staying off.

#include <fstream>
#include <iterator>

#include "registry_file.h"
#include "win32/Registry.h"

namespace win32 {

std::vector<SettingsProblem> CheckSettingsFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<SettingsProblem> problems;
    for (auto& [line, reason] : detail::ParseRegistryFile(bytes).problems) {
        problems.push_back({line, reason});
    }
    return problems;
}

}  // namespace win32
