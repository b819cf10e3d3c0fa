/*
 * Parses the text of fault options, the baud option and script lines. ParseStep splits a line into
 * words and chooses by the verb and the number of words; it rewrites fault and rate lines into the
 * KIND=VALUE form, so the script and the command line share one parser for each. A failed parse
 * leaves its reason in error, and ParseStep uses an empty error to mark a line with nothing on it.
 */
#include "SimulatorScript.h"

#include <cctype>
#include <utility>

#include "FaultOptions.h"
#include "Lexer.h"
#include "MessageGrammar.h"
#include "Nearest.h"

namespace linksim {
namespace {

// One day: 24 * 60 * 60 * 1000 ms. It bounds both wait and idle.
const std::uint32_t kMaxMilliseconds = 86400000;

bool Number(const std::string& text, std::uint32_t limit, std::uint32_t* value) {
    return hostcommon::ParseNumber(text, *value, limit);
}

bool FaultKind(const std::string& name, Step* step, std::string* error) {
    return hostcommon::ParseFaultKind(name, hostcommon::FaultPrinter::Line, step->fault, *error);
}

}  // namespace

// Serves the spelling suggestions only; ParseStep compares verbs on its own. A new verb has to be
// added here, in ParseStep and in the list within its error text.
const std::vector<std::string>& ScriptWords() {
    static const std::vector<std::string> words = {"fault", "rate", "clear", "send", "sendn", "hint", "wait", "idle"};
    return words;
}

std::string FaultNames() { return simprinter::FaultNameList(true); }

bool ParseFaultOption(const std::string& text, Step* step, std::string* error) {
    const size_t equals = text.find('=');
    step->kind = StepKind::Fault;
    step->count = 1;
    // Without an equals sign the position is npos and substr returns the whole text, so "lost-ack"
    // gives that kind with a count of 1, and "lost-ack=3" gives a count of 3.
    if (!FaultKind(text.substr(0, equals), step, error)) return false;
    if (equals == std::string::npos) return true;
    std::uint32_t count = 1;
    if (!hostcommon::ParseFaultCount(simprinter::NameOf(step->fault), text.substr(equals + 1), count, *error)) {
        return false;
    }
    step->count = count;
    return true;
}

bool ParseRateOption(const std::string& text, Step* step, std::string* error) {
    const size_t equals = text.find('=');
    step->kind = StepKind::Rate;
    // Unlike a fault's count, a probability has no default, so the equals sign is required.
    if (equals == std::string::npos) {
        *error = "a rate is KIND=P, e.g. lost-ack=0.1";
        return false;
    }
    if (!FaultKind(text.substr(0, equals), step, error)) return false;
    return hostcommon::ParseFaultRate(simprinter::NameOf(step->fault), text.substr(equals + 1), step->rate, *error);
}

bool ParseBaud(const std::string& text, unsigned* baud, unsigned* bitsPerByte, std::string* error) {
    const size_t comma = text.find(',');
    std::uint32_t rate = 0;
    // Zero is refused because a baud of 0 in the settings stands for no pacing. Both outputs are
    // written only after the whole text has passed, so a failure leaves them as they were.
    if (!Number(text.substr(0, comma), 100000000, &rate) || rate == 0) {
        *error = "the rate must be a whole number of bits per second from 1 to 100000000, not '" +
                 text.substr(0, comma) + "'";
        return false;
    }
    unsigned bits = 10;
    if (comma != std::string::npos) {
        const std::string frame = text.substr(comma + 1);
        // The length is tested before the character is read. The cast to unsigned char is needed
        // because toupper is undefined for negative values; upper-casing makes 8n1 as good as 8N1.
        const char parity = frame.size() == 3 ? static_cast<char>(std::toupper(static_cast<unsigned char>(frame[1]))) : 0;
        const bool ok = frame.size() == 3 && frame[0] >= '5' && frame[0] <= '8' &&
                        std::string("NEOMS").find(parity) != std::string::npos && parity != 0 &&
                        (frame[2] == '1' || frame[2] == '2');
        if (!ok) {
            *error = "the frame is data bits, parity and stop bits, as 8N1 or 7E2, not '" + frame + "'";
            return false;
        }
        // One start bit, the data bits, a parity bit unless the parity is N, and the stop bits:
        // 8N1 gives 1 + 8 + 0 + 1 = 10, and 7E2 gives 1 + 7 + 1 + 2 = 11.
        bits = 1 + unsigned(frame[0] - '0') + (parity == 'N' ? 0u : 1u) + unsigned(frame[2] - '0');
    }
    *baud = rate;
    *bitsPerByte = bits;
    return true;
}

std::optional<Step> ParseStep(const std::string& line, std::string* error) {
    error->clear();
    const std::vector<std::string> words = hostcommon::SplitWords(line);
    if (words.empty()) return std::nullopt;
    Step step;
    const std::string verb = hostcommon::Lower(words[0]);
    std::uint32_t value = 0;
    if (verb == "fault" && (words.size() == 2 || words.size() == 3)) {
        // The words are joined again for the option parser: "fault lost-ack 3" becomes
        // "lost-ack=3". A fault line with too few or too many words does not enter this branch and
        // ends in the general error below.
        if (!ParseFaultOption(words[1] + (words.size() == 3 ? "=" + words[2] : ""), &step, error)) return std::nullopt;
    } else if (verb == "rate" && words.size() == 3) {
        if (!ParseRateOption(words[1] + "=" + words[2], &step, error)) return std::nullopt;
    } else if (verb == "clear" && words.size() == 1) {
        step.kind = StepKind::Clear;
    } else if (verb == "hint" && words.size() == 1) {
        step.kind = StepKind::Hint;
    } else if (verb == "wait" && words.size() == 2 && Number(words[1], kMaxMilliseconds, &value)) {
        // A wait whose number is malformed or above the limit does not get here either; it falls
        // through to the general error, while idle has a message of its own.
        step.kind = StepKind::Wait;
        step.milliseconds = value;
    } else if (verb == "idle" && words.size() <= 2) {
        step.kind = StepKind::Idle;
        // Ten seconds when the line gives no time.
        step.milliseconds = 10000;
        if (words.size() == 2) {
            if (!Number(words[1], kMaxMilliseconds, &value)) {
                *error = "idle takes milliseconds";
                return std::nullopt;
            }
            step.milliseconds = value;
        }
    } else if (verb == "send" || verb == "sendn") {
        // ParseSend gets the verb along with the rest, so it can tell send from sendn. Both end up
        // as a Send step with its bytes filled in, and Apply need not know which was written.
        std::optional<hostcommon::Message> message = hostcommon::ParseSend(words, *error);
        if (!message) return std::nullopt;
        step.kind = StepKind::Send;
        step.type = message->type;
        step.data = std::move(message->data);
    } else {
        *error = "cannot read '" + line + "' (fault, rate, clear, send, sendn, hint, wait, idle)" +
                 hostcommon::DidYouMean(words[0], ScriptWords());
        return std::nullopt;
    }
    return step;
}

}  // namespace linksim
