#include "HostRun.h"

#include "Nearest.h"
#include "ProjectVersion.h"

namespace hostcommon {

Host::Host(std::string name, std::ostream& out, std::ostream& err) : m_name(std::move(name)), m_out(out), m_err(err) {}

namespace {

// For an option the parser does not know, the nearest of the app's own: " (did you mean
// '--capture'?)", or "".
std::string NearestOption(const CLI::App& app, const CLI::Error& error) {
    if (dynamic_cast<const CLI::ExtrasError*>(&error) == nullptr) return {};
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
    for (const std::string& extra : app.remaining()) {
        if (extra.size() < 2 || extra[0] != '-') continue;
        const std::string suggestion = DidYouMean(extra.substr(0, extra.find('=')), names);
        if (!suggestion.empty()) return suggestion;
    }
    return {};
}

}  // namespace

void Host::Describe(CLI::App& app) const {
    // The usage line names the program as it is known, not the path it was run by.
    app.name(m_name);
    app.set_version_flag("--version", m_name + " (PrinterLink) " PRINTERLINK_VERSION);
    const std::string name = m_name;
    app.failure_message([name](const CLI::App* from, const CLI::Error& error) {
        const std::string told = CLI::FailureMessage::simple(from, error);
        const std::size_t end = told.find('\n');
        return name + ": " + told.substr(0, end) + NearestOption(*from, error) + told.substr(end);
    });
}

std::optional<int> Host::Parse(CLI::App& app, int argc, const char* const* argv) const {
    if (m_inspect) {
        m_inspect(app);
        return kDone;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version end with 0; usage errors exit 2 whatever the parser's own code.
        return app.exit(error, m_out, m_err) == 0 ? kDone : kUsage;
    }
    return std::nullopt;
}

std::optional<int> Host::Read(CLI::App& app, int argc, const char* const* argv,
                              const std::function<std::string()>& settle) const {
    if (std::optional<int> code = Parse(app, argc, argv)) return code;
    const std::string problem = settle();
    if (!problem.empty()) return Fail(kUsage, problem);
    return std::nullopt;
}

int Host::Fail(int code, const std::string& text) const {
    Tell(text);
    return code;
}

void Host::Tell(const std::string& text) const { m_err << m_name << ": " << text << std::endl; }

}  // namespace hostcommon
