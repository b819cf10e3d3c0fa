#pragma once
// For tests of a host's command line: its reader run on arguments, with what it tells caught.
//     CommandLineProbe<Settings> probe = Probe<Settings>("linksim", linksim::ReadCommandLine, {"--pty"});

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "HostRun.h"

namespace hostcommon {

template <typename Settings>
struct CommandLineProbe {
    std::optional<int> code;  // nullopt: the host goes on
    std::string out;
    std::string err;
    Settings settings;
};

template <typename Settings, typename Reader>
CommandLineProbe<Settings> Probe(const std::string& name, Reader read, std::vector<std::string> args) {
    CommandLineProbe<Settings> probe;
    std::ostringstream out, err;
    const Host host(name, out, err);
    args.insert(args.begin(), name);
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    probe.code = read(host, static_cast<int>(argv.size()), argv.data(), &probe.settings);
    probe.out = out.str();
    probe.err = err.str();
    return probe;
}

}  // namespace hostcommon
