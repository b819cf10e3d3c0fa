/*
 * Turns the options of a CLI11 command line and a table of command words into the text of a bash
 * completion script. Each option is first reduced to its dashed names and the kind of value it
 * takes, and that kind decides which case arm of the script its names land in. The generated
 * function looks at the previous word first, then at a leading dash, then at the command words or
 * files. Text goes into the script unescaped, and its word lists are split at blanks, so names and
 * words must be plain shell words.
 */
#include "HostCompletion.h"

#include <algorithm>
#include <sstream>

namespace completion {
namespace {

enum class ValueKind { None, Files, Choices, Faults, Other };

struct OptionWords {
    std::vector<std::string> names;  // "-q", "--quiet"
    ValueKind value = ValueKind::None;
    std::vector<std::string> choices;
    bool equals = false;  // a fault kind, then "=": KIND=P
};

// The separator is left out while the text is still empty: "-q" and "--quiet" with " | " give "-q
// | --quiet".
std::string Join(const std::vector<std::string>& words, const char* between) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : between) + word;
    return text;
}

// The words of a type such as "TEXT:{raw,pcapng}", or none.
std::vector<std::string> Choices(const std::string& type) {
    const std::size_t open = type.find('{');
    const std::size_t close = type.find('}', open);
    std::vector<std::string> words;
    if (open == std::string::npos || close == std::string::npos) return words;
    // For "TEXT:{raw,pcapng}" the braces are at 5 and 16, so 10 characters from 6 on are read:
    // "raw,pcapng".
    std::stringstream list(type.substr(open + 1, close - open - 1));
    for (std::string word; std::getline(list, word, ',');) {
        // Drops the blanks after a comma, so "{a, b}" gives "a" and "b"; trailing blanks stay.
        word.erase(0, word.find_first_not_of(' '));
        words.push_back(word);
    }
    return words;
}

OptionWords Describe(const CLI::Option& option) {
    OptionWords words;
    for (const std::string& name : option.get_snames()) words.names.push_back("-" + name);
    for (const std::string& name : option.get_lnames()) words.names.push_back("--" + name);
    // Value None gives the option no case arm, so the word after a flag is completed like any
    // other.
    if (option.get_items_expected_max() == 0) return words;  // a flag
    const std::string type = option.get_type_name();
    // Choices are looked for before the type's prefix is tested, as "TEXT:{raw,pcapng}" also
    // starts with TEXT and would otherwise offer files.
    words.choices = Choices(type);
    if (!words.choices.empty()) {
        words.value = ValueKind::Choices;
    } else if (type.rfind("KIND", 0) == 0) {
        words.value = ValueKind::Faults;
        words.equals = type.rfind("KIND=", 0) == 0;
    } else if (type.rfind("TEXT", 0) == 0 || type.rfind("FILE", 0) == 0 || type.rfind("PATH", 0) == 0) {
        words.value = ValueKind::Files;
    } else {
        words.value = ValueKind::Other;
    }
    return words;
}

// The case arm for the options of one kind of value: "    --a | --b)\n        ...\n        ;;\n".
void Arm(std::ostream& out, const std::vector<std::string>& names, const std::string& body) {
    // An arm without a pattern would be a syntax error in bash.
    if (names.empty()) return;
    // The return keeps an option's value from falling through to the option and command words
    // after esac. The body brings its own indentation and line end.
    out << "        " << Join(names, " | ") << ")\n" << body << "            return\n            ;;\n";
}

}  // namespace

std::string BashCompletion(const CLI::App& app, const HostWords& host) {
    const std::string& n = host.name;
    std::vector<OptionWords> options;
    std::vector<std::string> all;
    const CLI::Option* positional = nullptr;
    for (const CLI::Option* option : app.get_options()) {
        // An option with no dashed name is the positional; it stays out of the option list and
        // only matters when there is no command table.
        if (option->get_positional() && option->get_lnames().empty() && option->get_snames().empty()) {
            positional = option;
            continue;
        }
        options.push_back(Describe(*option));
        all.insert(all.end(), options.back().names.begin(), options.back().names.end());
    }

    std::ostringstream out;
    out << "# bash completion for " << n << ", made by the build from " << n << "'s own command line and\n"
        << "# command tables (edit those, not this).";
    // The comment line above is left open so that this text can continue it; the newlines before
    // the options variable end it.
    if (!host.commands.empty()) {
        out << " A command is one argument, so its later words are\n# completed inside quotes:   " << n
            << " \"power o<TAB>   ->   " << n << " \"power on";
    }
    out << "\n\n_" << n << "_options=\"" << Join(all, " ") << "\"\n";
    if (!host.faultKinds.empty()) out << "_" << n << "_faults=\"" << Join(host.faultKinds, " ") << "\"\n";
    out << "\n# Adds to COMPREPLY each word of $2 that, after the prefix $1 and before the suffix $4,\n"
        << "# starts with $3.\n"
        << "_" << n << "_add() {\n"
        << "    local prefix=$1 words=$2 typed=$3 suffix=${4:-} word\n"
        << "    for word in $words; do\n"
        << "        [[ \"$prefix$word$suffix\" == \"$typed\"* ]] && COMPREPLY+=(\"$prefix$word$suffix\")\n"
        << "    done\n"
        << "}\n\n"
        << "_" << n << "_files() {\n"
        << "    compopt -o filenames 2>/dev/null\n"
        << "    mapfile -t COMPREPLY < <(compgen -f -- \"$1\")\n"
        << "}\n\n"
        << "_" << n << "() {\n"
        << "    # $2 is the word being completed without its opening quote; $3 the word before it.\n"
        << "    local cur=$2 prev=$3\n"
        << "    COMPREPLY=()\n"
        << "    case \"$prev\" in\n";
    // Options whose values complete alike share one arm, written after the loop; each option with
    // choices gets its own arm at once, as its list differs.
    std::vector<std::string> files, others, faults, faultsEquals;
    for (const OptionWords& option : options) {
        switch (option.value) {
            case ValueKind::Files: files.insert(files.end(), option.names.begin(), option.names.end()); break;
            case ValueKind::Other: others.insert(others.end(), option.names.begin(), option.names.end()); break;
            case ValueKind::Faults: {
                std::vector<std::string>& to = option.equals ? faultsEquals : faults;
                to.insert(to.end(), option.names.begin(), option.names.end());
                break;
            }
            case ValueKind::Choices:
                Arm(out, option.names, "            _" + n + "_add \"\" \"" + Join(option.choices, " ") + "\" \"$cur\"\n");
                break;
            case ValueKind::None: break;
        }
    }
    Arm(out, files, "            _" + n + "_files \"$cur\"\n");
    Arm(out, faults, "            _" + n + "_add \"\" \"$_" + n + "_faults\" \"$cur\"\n");
    // With nospace the cursor stays right behind the "=" suffix, ready for the rest of the value.
    Arm(out, faultsEquals, "            compopt -o nospace 2>/dev/null\n            _" + n + "_add \"\" \"$_" + n +
                               "_faults\" \"$cur\" =\n");
    Arm(out, others, "            # a value of its own: nothing to offer\n");
    out << "    esac\n"
        << "    if [[ \"$cur\" == -* ]]; then\n"
        << "        _" << n << "_add \"\" \"$_" << n << "_options\" \"$cur\"\n"
        << "        return\n"
        << "    fi\n";
    if (!host.commands.empty()) {
        // The longest start first, so that "printer fault " is tried before "printer ".
        std::vector<CommandWords> commands = host.commands;
        // Bash runs the first arm that matches: "printer fault " (14 characters) must come before
        // "printer " (8), whose pattern matches the same text.
        std::stable_sort(commands.begin(), commands.end(),
                         [](const CommandWords& a, const CommandWords& b) { return a.start.size() > b.start.size(); });
        out << "    # The command's own words: what is typed so far decides which come next.\n"
            << "    case \"$cur\" in\n";
        std::string first;
        for (const CommandWords& command : commands) {
            // A list equal to the fault kinds refers to the script's variable instead of repeating
            // the words.
            const std::string words = command.words == host.faultKinds ? "$_" + n + "_faults" : Join(command.words, " ");
            // As a pattern the empty start would match everything, so its words are kept for the
            // last arm.
            if (command.start.empty()) {
                first = words;
                continue;
            }
            // The start is also the prefix, since the whole argument is replaced: for "power o"
            // the word "on" is offered as "power on".
            out << "        \"" << command.start << "\"*) _" << n << "_add \"" << command.start << "\" \"" << words
                << "\" \"$cur\" ;;\n";
        }
        // Text with a blank that no start matched gets nothing; without this arm it would reach
        // the first words.
        out << "        *\" \"*) ;;\n"
            << "        *) _" << n << "_add \"\" \"" << first << "\" \"$cur\" ;;\n"
            << "    esac\n";
    } else if (positional != nullptr) {
        out << "    _" << n << "_files \"$cur\"\n";
    }
    out << "}\n\ncomplete -F _" << n << " " << n << "\n";
    return out.str();
}

}  // namespace completion
