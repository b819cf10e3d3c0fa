#pragma once
// What every host does the same way at its start and its end: its version line, help and
// version on standard output, a usage error told on standard error as "HOST: TEXT" with a
// pointer to --help, and the exit codes they share.

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>
#include <optional>
#include <string>

namespace hostcommon {

// The exit codes every host documents; a host may add its own above them (linkmon's 3).
enum ExitCode : int {
    kDone = 0,    // the run did what was asked
    kFailed = 1,  // the line, a file or the run failed
    kUsage = 2,   // the command line (or a script it names) cannot be used
};

class Host {
public:
    // name as the host is run: "linkctl"; it starts every line the host tells on stderr.
    explicit Host(std::string name, std::ostream& out = std::cout, std::ostream& err = std::cerr);

    const std::string& Name() const { return m_name; }
    // --version prints "NAME (PrinterLink) VERSION"; usage errors are told as "NAME: TEXT".
    void Describe(CLI::App& app) const;
    // Parses the command line; nullopt to go on, else the code to exit with: kDone after help
    // or the version, kUsage after a usage error (whatever the parser's own code).
    std::optional<int> Parse(CLI::App& app, int argc, const char* const* argv) const;
    // Parse, then settle (the checks across options, and what they name read): "" to go on,
    // else the usage error, told.
    std::optional<int> Read(CLI::App& app, int argc, const char* const* argv,
                            const std::function<std::string()>& settle) const;
    // Tells "NAME: text" on the error stream and returns code, for `return host.Fail(...)`.
    int Fail(int code, const std::string& text) const;
    // Tells "NAME: text" on the error stream.
    void Tell(const std::string& text) const;

    // From now on Parse hands the command line's definition to inspect and parses nothing:
    // kDone, as after --help. The build's completion files are made this way.
    void InspectInstead(std::function<void(const CLI::App&)> inspect) { m_inspect = std::move(inspect); }

private:
    std::string m_name;
    std::function<void(const CLI::App&)> m_inspect;
    std::ostream& m_out;
    std::ostream& m_err;
};

}  // namespace hostcommon
