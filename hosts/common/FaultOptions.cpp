/*
 * Reads the fault words of a command line and lays out the kind names for help text. The three
 * parsers keep one contract: true with the result written, or false with a message in error and
 * the result left as it was. ParseFaultKind and FaultKinds apply the same onLine test, so a
 * suggested kind is one this printer takes.
 */
#include "FaultOptions.h"

#include "Lexer.h"
#include "Nearest.h"

namespace hostcommon {

bool ParseFaultKind(const std::string& name, FaultPrinter printer, simprinter::Fault& fault, std::string& error) {
    const simprinter::FaultName* named = simprinter::FindFault(name);
    if (named == nullptr) {
        error = "unknown fault kind '" + name + "'" + DidYouMean(name, FaultKinds(printer));
        return false;
    }
    if (printer == FaultPrinter::Line && !named->onLine) {
        error = "fault kind '" + std::string(named->name) +
                "' has no meaning on a line: it fails a device call of the embedded printer";
        return false;
    }
    fault = named->fault;
    return true;
}

bool ParseFaultCount(const std::string& name, const std::string& text, std::uint32_t& count, std::string& error) {
    std::uint32_t value = 0;
    // ParseNumber accepts "0", so zero is refused here; the local value keeps count untouched in
    // that case.
    if (!ParseNumber(text, value, kMaxFaultCount) || value == 0) {
        error = "the count of " + name + " must be a number from 1 to " + std::to_string(kMaxFaultCount) + ", not '" +
                text + "'";
        return false;
    }
    count = value;
    return true;
}

bool ParseFaultRate(const std::string& name, const std::string& text, double& rate, std::string& error) {
    if (!ParseProbability(text, rate)) {
        error = "the rate of " + name + " must be a number from 0 to 1, not '" + text + "'";
        return false;
    }
    return true;
}

std::vector<std::string> FaultKinds(FaultPrinter printer) {
    std::vector<std::string> kinds;
    for (const simprinter::FaultName& named : simprinter::FaultNames()) {
        if (printer == FaultPrinter::Embedded || named.onLine) kinds.push_back(named.name);
    }
    return kinds;
}

std::string WrapList(const std::vector<std::string>& words, std::size_t width, const std::string& indent) {
    std::string text;
    std::string line = indent;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The comma joins its word before the width is measured, so it counts towards the line.
        const std::string word = words[i] + (i + 1 < words.size() ? "," : "");
        // The 1 is the blank between words. With width 10 and an indent of two, "  abc," (6) takes
        // "de," (6 + 1 + 3 = 10), then "f" starts a new line. A line holding only the indent takes
        // a word of any length, so no blank line appears.
        if (line.size() > indent.size() && line.size() + 1 + word.size() > width) {
            text += line + "\n";
            line = indent;
        }
        line += (line.size() > indent.size() ? " " : "") + word;
    }
    return line.size() > indent.size() ? text + line + "\n" : text;
}

}  // namespace hostcommon
