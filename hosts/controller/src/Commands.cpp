/*
 * Turns one line of text into a checked Command without running anything. ParseCommand splits the
 * line, picks a branch by the lower-cased first word and fills in the fields that kind of command
 * needs; the helpers before it read the words of a send and a lone number. The word lists feed the
 * typo suggestions, and the fault kinds feed the help as well. Callers ask NeedsEmbeddedPrinter
 * afterwards, because the parser does not know which device the link uses.
 */
#include "Commands.h"

#include "FaultOptions.h"
#include "Lexer.h"
#include "MessageGrammar.h"
#include "Nearest.h"
#include "linklayer/LinkMessages.h"

namespace linkctl {
namespace {

using hostcommon::Lower;
using hostcommon::ParseNumber;
using hostcommon::ParseType;

// A word of this host's own, not one of the simulated printer's fault kinds, so ParseCommand
// compares it before the shared fault parser gets to see the word.
const char kReceiveError[] = "receive-error";

// send/sendn TYPE ..., from words[at] (the verb) on.
bool ParseSendWords(const std::vector<std::string>& words, std::size_t at, Command& command, std::string& error) {
    // The slice begins with the verb itself, which is what tells ParseSend the two forms apart.
    // For "printer sendn 241 5", at is 1 and the slice is "sendn 241 5".
    const std::optional<hostcommon::Message> message =
        hostcommon::ParseSend(std::vector<std::string>(words.begin() + long(at), words.end()), error);
    if (!message) return false;
    command.type = message->type;
    command.data = message->data;
    return true;
}

bool ParseValue(const std::vector<std::string>& words, std::size_t at, std::uint32_t& value, std::string& error) {
    // The number at words[at] must also be the last word: with at 1, "wait 500" has two words and
    // passes, while "wait" and "wait 5 6" fail with the same message as a malformed number.
    if (words.size() != at + 1 || !ParseNumber(words[at], value)) {
        error = "expected one number";
        return false;
    }
    return true;
}

}  // namespace

bool Command::NeedsEmbeddedPrinter() const {
    // The default takes in the kinds that run on any link. A new printer command has to be listed
    // here, or it would be accepted on a real device, where ControllerHost has no m_printer to
    // call.
    switch (kind) {
        case CommandKind::PrinterSend:
        case CommandKind::PrinterHint:
        case CommandKind::PrinterFault:
        case CommandKind::PrinterClear:
        case CommandKind::PrinterState:
            return true;
        default:
            return false;
    }
}

const std::vector<std::string>& CommandWords() {
    // Built at the first call and then handed out by reference, so callers may hold on to it. A
    // word listed here is suggested for typos, but it is the branches of ParseCommand that accept
    // it.
    static const std::vector<std::string> words = {"send",   "sendn",  "poweron", "power",   "rxpattern", "rxend",
                                                   "deskew", "wait",   "expect",  "printer", "stats",     "note"};
    return words;
}

const std::vector<std::string>& PrinterCommandWords() {
    static const std::vector<std::string> words = {"send", "sendn", "hint", "fault", "clear", "state"};
    return words;
}

const std::vector<std::string>& PowerWords() {
    static const std::vector<std::string> words = {"on", "off", "query"};
    return words;
}

const std::vector<std::string>& FaultKinds() {
    static const std::vector<std::string> kinds = [] {
        std::vector<std::string> names = hostcommon::FaultKinds(hostcommon::FaultPrinter::Embedded);
        names.push_back(kReceiveError);
        return names;
    }();
    return kinds;
}

// Wrapped at 92 characters, the 27 spaces included; 27 is the column where the descriptions in
// kCommandHelp begin.
std::string FaultKindsHelp() { return hostcommon::WrapList(FaultKinds(), 92, std::string(27, ' ')); }

std::optional<Command> ParseCommand(const std::string& line, std::string& error) {
    const std::vector<std::string> words = hostcommon::SplitWords(line);
    // error is not cleared here, so the caller must pass an empty string to tell this case from a
    // bad line.
    if (words.empty()) return std::nullopt;
    Command command;
    command.text = line.substr(line.find_first_not_of(" \t"));
    const std::string verb = Lower(words[0]);
    bool ok = true;
    if (verb == "send" || verb == "sendn") {
        command.kind = CommandKind::Send;
        ok = ParseSendWords(words, 0, command, error);
    } else if (verb == "poweron") {
        command.kind = CommandKind::PowerOnMessage;
        command.type = LL_MSG_POWER_ON;
        ok = hostcommon::ParseHex(std::vector<std::string>(words.begin() + 1, words.end()), command.data, error);
        // The default goes in before the two checks, so a bare "poweron" passes through them as
        // one byte, the low byte of LL_MSG_POWER_ON. Both checks return an empty text for good
        // data, which is why error serves as their result.
        if (ok && command.data.empty()) command.data.push_back(std::uint8_t(LL_MSG_POWER_ON));
        if (ok) error = hostcommon::CheckDataLength(command.data.size());
        if (ok && error.empty()) error = hostcommon::CheckFirstByte(LL_MSG_POWER_ON, command.data);
        ok = ok && error.empty();
    } else if (verb == "power") {
        command.kind = CommandKind::Power;
        // A missing or surplus word leaves action empty and so ends in the error branch. A
        // suggestion is added when there is exactly one word to compare.
        const std::string action = words.size() == 2 ? Lower(words[1]) : "";
        if (action == "off") {
            command.value = LL_POWER_OFF;
        } else if (action == "on") {
            command.value = LL_POWER_ON;
        } else if (action == "query") {
            command.value = LL_POWER_QUERY;
        } else {
            error = "power takes on, off or query" + (words.size() == 2 ? hostcommon::DidYouMean(words[1], PowerWords()) : "");
            ok = false;
        }
    } else if (verb == "rxpattern") {
        command.kind = CommandKind::RxPattern;
        ok = ParseValue(words, 1, command.value, error);
    } else if (verb == "deskew") {
        command.kind = CommandKind::Deskew;
        ok = ParseValue(words, 1, command.value, error);
    } else if (verb == "rxend") {
        command.kind = CommandKind::RxEnd;
        if (words.size() != 1) {
            error = "rxend takes no argument";
            ok = false;
        }
    } else if (verb == "stats") {
        command.kind = CommandKind::Stats;
        if (words.size() != 1) {
            error = "stats takes no argument";
            ok = false;
        }
    } else if (verb == "wait") {
        command.kind = CommandKind::Wait;
        ok = ParseValue(words, 1, command.value, error);
    } else if (verb == "expect") {
        command.kind = CommandKind::Expect;
        // Stands when no milliseconds are given; "expect POWER 200" replaces it with 200.
        command.value = 5000;
        if (words.size() < 2 || words.size() > 3 || !ParseType(words[1], command.type)) {
            error = "expect takes a message type and, optionally, milliseconds";
            ok = false;
        } else if (words.size() == 3 && !ParseNumber(words[2], command.value)) {
            error = "bad milliseconds '" + words[2] + "'";
            ok = false;
        }
    } else if (verb == "note") {
        command.kind = CommandKind::Note;
        // The note is cut from the line itself, not joined from the words, so the spacing inside
        // it survives. In "note  a  b" gap is 4 and start is 6, which gives "a  b". A bare "note"
        // has no gap and leaves the note empty.
        const std::size_t gap = command.text.find_first_of(" \t");
        const std::size_t start = gap == std::string::npos ? gap : command.text.find_first_not_of(" \t", gap);
        if (start != std::string::npos) command.note = command.text.substr(start);
    } else if (verb == "printer") {
        const std::string what = words.size() > 1 ? Lower(words[1]) : "";
        if (what == "send" || what == "sendn") {
            command.kind = CommandKind::PrinterSend;
            ok = ParseSendWords(words, 1, command, error);
        } else if (what == "hint" && words.size() == 2) {
            command.kind = CommandKind::PrinterHint;
        } else if (what == "clear" && words.size() == 2) {
            command.kind = CommandKind::PrinterClear;
        } else if (what == "state" && words.size() == 2) {
            command.kind = CommandKind::PrinterState;
        } else if (what == "fault") {
            command.kind = CommandKind::PrinterFault;
            command.fault = words.size() > 2 ? Lower(words[2]) : "";
            // One occurrence unless a count follows. With "always" the value stays 1, and
            // ControllerHost::Run looks at the flag before the count.
            command.value = 1;
            if (words.size() < 3 || words.size() > 4) {
                error = "printer fault takes a kind and a count or 'always'";
                ok = false;
            } else if (command.fault != kReceiveError &&
                       !hostcommon::ParseFaultKind(words[2], hostcommon::FaultPrinter::Embedded, command.faultKind,
                                                   error)) {
                ok = false;
            } else if (words.size() == 4) {
                if (Lower(words[3]) == "always") {
                    command.always = true;
                } else {
                    ok = hostcommon::ParseFaultCount(command.fault, words[3], command.value, error);
                }
            }
        } else {
            const std::string given = words.size() > 1 ? words[1] : std::string();
            error = "unknown printer command '" + given + "'" + hostcommon::DidYouMean(given, PrinterCommandWords());
            ok = false;
        }
    } else {
        error = "unknown command '" + words[0] + "'" + hostcommon::DidYouMean(words[0], CommandWords());
        ok = false;
    }
    // A branch that clears ok must leave a text in error: the callers take nullopt with an empty
    // error for a blank line and pass over it.
    if (!ok) return std::nullopt;
    return command;
}

}  // namespace linkctl
