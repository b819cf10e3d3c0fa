#include "HostRun.h"

#include "ProjectVersion.h"

namespace hostcommon {

Host::Host(std::string name, std::ostream& out, std::ostream& err) : m_name(std::move(name)), m_out(out), m_err(err) {}

void Host::Describe(CLI::App& app) const {
    app.set_version_flag("--version", m_name + " (PrinterLink) " PRINTERLINK_VERSION);
    const std::string name = m_name;
    app.failure_message([name](const CLI::App* from, const CLI::Error& error) {
        return name + ": " + CLI::FailureMessage::simple(from, error);
    });
}

std::optional<int> Host::Parse(CLI::App& app, int argc, const char* const* argv) const {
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
