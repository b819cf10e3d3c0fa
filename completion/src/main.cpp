// host_completion: writes the bash completion of every host into a folder, from the hosts' own
// command lines and command tables; the build runs it, so the completion knows what the hosts
// know.
//     host_completion FOLDER

#include <fstream>
#include <iostream>

#include "Commands.h"
#include "ControllerCommandLine.h"
#include "FaultOptions.h"
#include "HostCompletion.h"
#include "MonitorCommandLine.h"
#include "SimulatorCommandLine.h"
#if defined(COMPLETION_WITH_LINKSOAK)
#include "SoakCommandLine.h"
#endif

namespace {

// The host's command line as its reader defines it, handed to BashCompletion and written.
template <typename Settings, typename Reader>
bool Write(const std::string& folder, const completion::HostWords& words, Reader read) {
    hostcommon::Host host(words.name);
    std::string script;
    host.InspectInstead([&](const CLI::App& app) { script = completion::BashCompletion(app, words); });
    Settings settings;
    const char* argv[] = {words.name.c_str()};
    read(host, 1, argv, &settings);
    std::ofstream out(folder + "/" + words.name);
    out << script;
    out.close();
    if (script.empty() || !out) {
        std::cerr << "host_completion: cannot write " << folder << "/" << words.name << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: host_completion FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    using hostcommon::FaultKinds;
    using hostcommon::FaultPrinter;
    const completion::HostWords linkctl{"linkctl", linkctl::FaultKinds(),
                                        {{"", linkctl::CommandWords()},
                                         {"power ", linkctl::PowerWords()},
                                         {"printer ", linkctl::PrinterCommandWords()},
                                         {"printer fault ", linkctl::FaultKinds()}}};
    bool ok = Write<linkctl::ControllerSettings>(folder, linkctl, linkctl::ReadCommandLine);
    ok = Write<linksim::SimulatorSettings>(folder, {"linksim", FaultKinds(FaultPrinter::Line), {}}, linksim::ReadCommandLine) && ok;
#if defined(COMPLETION_WITH_LINKSOAK)
    ok = Write<soak::SoakOptions>(folder, {"linksoak", FaultKinds(FaultPrinter::Embedded), {}}, soak::ReadCommandLine) && ok;
#endif
    ok = Write<MonitorSettings>(folder, {"linkmon", {}, {}}, ReadCommandLine) && ok;
    return ok ? 0 : 1;
}
