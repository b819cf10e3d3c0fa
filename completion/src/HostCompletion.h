#pragma once
// A host's bash completion, from the definition of its command line: the options, what each
// option's value is (a file, one of a few words, a fault kind, or a value of its own), and the
// words of its commands.

#include <CLI/CLI.hpp>

#include <string>
#include <utility>
#include <vector>

namespace completion {

// The words that may follow what is typed so far in one command argument: "printer fault " is
// followed by the fault kinds. The empty start holds the first words.
struct CommandWords {
    std::string start;
    std::vector<std::string> words;
};

struct HostWords {
    std::string name;                     // "linkctl"
    std::vector<std::string> faultKinds;  // what an option of type KIND... takes
    std::vector<CommandWords> commands;   // the positional's words, when it takes commands
};

// The completion script of the host whose command line app defines.
std::string BashCompletion(const CLI::App& app, const HostWords& host);

}  // namespace completion
