// The problems of a settings file, for hosts to name instead of tracing silently staying off.

#include "registry_file.h"
#include "win32/Registry.h"

namespace win32 {

std::vector<SettingsProblem> CheckSettingsFile(const std::string& path) {
    const detail::SettingsFileBytes file = detail::ReadSettingsFileBytes(path);
    switch (file.state) {
        case detail::SettingsFileBytes::State::Missing:
            return {};
        case detail::SettingsFileBytes::State::Refused:
            return {{0, file.problem}};
        case detail::SettingsFileBytes::State::Read:
            break;
    }
    std::vector<SettingsProblem> problems;
    for (auto& [line, reason] : detail::ParseRegistryFile(file.bytes).problems) {
        problems.push_back({line, reason});
    }
    return problems;
}

std::vector<std::string> DescribeSettingsProblems(const std::string& path) {
    std::vector<std::string> texts;
    for (const SettingsProblem& problem : CheckSettingsFile(path)) {
        // The parser counts lines from 1, so 0 is free to mean the whole file.
        if (problem.line == 0) {
            texts.push_back("settings file " + path + ": " + problem.reason + "; using no settings");
        } else {
            texts.push_back("settings file " + path + ", line " + std::to_string(problem.line) + ": " + problem.reason);
        }
    }
    return texts;
}

}  // namespace win32
