// linkctl's command lines: the input is a script, one command per line, each line any bytes.
// Every line either gives a command that can be run as it stands (a message within the link's
// limits, a known power action or fault), or no command with a one-line error, or nothing at
// all when it is blank or a comment; and the text kept for the echo parses to the same command.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Commands.h"
#include "MessageGrammar.h"

namespace {

using linkctl::Command;
using linkctl::CommandKind;

// Names the failed check's line, so that a crash report says which property broke.
void Check(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s:%d\n", __FILE__, line);
    std::abort();
}

// Blank or a comment, as words are split (by isspace): no word, or a first word with '#'.
bool IsBlankOrComment(const std::string& line) {
    for (char c : line) {
        if (!std::isspace(static_cast<unsigned char>(c))) return c == '#';
    }
    return true;
}

bool SameCommand(const Command& a, const Command& b) {
    return a.kind == b.kind && a.type == b.type && a.data == b.data && a.value == b.value &&
           a.fault == b.fault && a.always == b.always && a.text == b.text && a.note == b.note;
}

void CheckCommand(const std::string& line, const Command& command) {
    switch (command.kind) {
        case CommandKind::Send:
        case CommandKind::PrinterSend:
            Check(command.type <= 0xFFFF);
            Check(!command.data.empty() && command.data.size() <= hostcommon::kMaxMessageData);
            break;
        case CommandKind::PowerOnMessage:
            Check(!command.data.empty() && command.data.size() <= hostcommon::kMaxMessageData);
            break;
        case CommandKind::Power:
            Check(command.value <= 2);
            break;
        case CommandKind::PrinterFault: {
            bool known = false;
            for (const std::string& kind : linkctl::FaultKinds()) known = known || kind == command.fault;
            Check(known);
            Check(command.always || command.value >= 1);
            break;
        }
        default:
            break;
    }
    // The echo is the line from its first word on.
    Check(!command.text.empty() && command.text.size() <= line.size());
    Check(line.compare(line.size() - command.text.size(), std::string::npos, command.text) == 0);
    Check(command.note.size() <= command.text.size());
}

void ParseLine(const std::string& line) {
    std::string error;
    const std::optional<Command> command = linkctl::ParseCommand(line, error);
    if (!command) {
        if (error.empty()) {
            Check(IsBlankOrComment(line));
        } else {
            Check(!IsBlankOrComment(line));
            Check(error.find('\n') == std::string::npos);
        }
        return;
    }
    Check(error.empty());
    CheckCommand(line, *command);
    std::string again;
    const std::optional<Command> reparsed = linkctl::ParseCommand(command->text, again);
    Check(reparsed.has_value() && again.empty() && SameCommand(*command, *reparsed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string script(reinterpret_cast<const char*>(data), size);
    size_t begin = 0;
    while (begin <= script.size()) {
        size_t end = script.find('\n', begin);
        if (end == std::string::npos) end = script.size();
        ParseLine(script.substr(begin, end - begin));
        begin = end + 1;
    }
    return 0;
}
