#include "Commands.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "linklayer/LinkMessages.h"

namespace linkctl {
namespace {

struct NamedType {
    const char* name;
    std::uint32_t type;
};

const NamedType kTypes[] = {
    {"COMM_FAIL", LL_MSG_COMM_FAIL}, {"INIT", LL_MSG_INIT},
    {"POWER", LL_MSG_POWER},         {"DEVICE_ERROR", LL_MSG_DEVICE_ERROR},
    {"POWER_ON", LL_MSG_POWER_ON},   {"POWER_ON_DONE", LL_MSG_POWER_ON_DONE},
    {"RX_PATTERN", LL_MSG_RX_PATTERN}, {"RX_END", LL_MSG_RX_END},
    {"DESKEW", LL_MSG_DESKEW},       {"REPLY_HINT", VH_MESSAGE_TYPE},
};

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        if (word[0] == '#') break;  // a comment runs to the end of the line
        words.push_back(word);
    }
    return words;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The pattern of "sendn": the type's low byte first, as the convention has it, then a count.
std::vector<std::uint8_t> PatternData(std::uint32_t type, std::uint32_t n) {
    std::vector<std::uint8_t> data(n);
    for (std::uint32_t i = 0; i < n; ++i) data[i] = std::uint8_t(i);
    if (n > 0) data[0] = std::uint8_t(type & 0xFF);
    return data;
}

bool CheckLength(std::size_t n, std::string& error) {
    if (n <= kMaxMessageData) return true;
    error = "data of " + std::to_string(n) + " bytes is more than a message holds (" +
            std::to_string(kMaxMessageData) + ")";
    return false;
}

// TYPE [HEX...] or, for the n form, TYPE N.
bool ParseMessage(const std::vector<std::string>& words, std::size_t at, bool counted, Command& command,
                  std::string& error) {
    if (words.size() <= at) {
        error = "missing message type";
        return false;
    }
    if (!ParseType(words[at], command.type) || command.type > 0xFFFF) {
        error = "bad message type '" + words[at] + "' (a 16-bit number such as 0x3101)";
        return false;
    }
    if (counted) {
        std::uint32_t n = 0;
        if (words.size() != at + 2 || !ParseNumber(words[at + 1], n)) {
            error = "expected a byte count after the type";
            return false;
        }
        if (!CheckLength(n, error)) return false;
        if (n == 0) {
            error = "a message needs at least one data byte";
            return false;
        }
        command.data = PatternData(command.type, n);
        return true;
    }
    if (!ParseHex(std::vector<std::string>(words.begin() + long(at) + 1, words.end()), command.data, error)) {
        return false;
    }
    if (command.data.empty()) command.data.push_back(std::uint8_t(command.type & 0xFF));
    return CheckLength(command.data.size(), error);
}

bool ParseValue(const std::vector<std::string>& words, std::size_t at, std::uint32_t& value, std::string& error) {
    if (words.size() != at + 1 || !ParseNumber(words[at], value)) {
        error = "expected one number";
        return false;
    }
    return true;
}

}  // namespace

bool Command::NeedsEmbeddedPrinter() const {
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

bool ParseNumber(const std::string& text, std::uint32_t& value) {
    if (text.empty()) return false;
    std::size_t used = 0;
    unsigned long long parsed = 0;
    try {
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        if (text[0] == '-' || text[0] == '+') return false;
        parsed = std::stoull(text, &used, hex ? 16 : 10);
    } catch (...) {
        return false;
    }
    if (used != text.size() || parsed > 0xFFFFFFFFull) return false;
    value = std::uint32_t(parsed);
    return true;
}

bool ParseType(const std::string& text, std::uint32_t& type) {
    for (const NamedType& named : kTypes) {
        std::string upper = text;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        if (upper == named.name) {
            type = named.type;
            return true;
        }
    }
    return ParseNumber(text, type);
}

bool ParseHex(const std::vector<std::string>& words, std::vector<std::uint8_t>& bytes, std::string& error) {
    bytes.clear();
    for (std::string word : words) {
        std::replace(word.begin(), word.end(), ',', ' ');
        std::istringstream parts(word);
        std::string part;
        while (parts >> part) {
            std::string digits = part;
            if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
            if (digits.size() % 2 != 0) {
                error = "bad hex '" + part + "': an odd number of digits";
                return false;
            }
            for (std::size_t i = 0; i < digits.size(); i += 2) {
                const int high = HexDigit(digits[i]);
                const int low = HexDigit(digits[i + 1]);
                if (high < 0 || low < 0) {
                    error = "bad hex '" + part + "'";
                    return false;
                }
                bytes.push_back(std::uint8_t(high << 4 | low));
            }
        }
    }
    return true;
}

const char* TypeName(std::uint32_t type) {
    for (const NamedType& named : kTypes) {
        if (named.type == type) return named.name;
    }
    return "";
}

const std::vector<std::string>& FaultKinds() {
    static const std::vector<std::string> kinds = {
        "lost-ack", "late-ack",       "doubled-ack",    "repeat",           "garbage",
        "collision", "receive-error", "talks",          "lost-packet",      "corrupt-packet",
        "stop-mid-message", "restart", "late-answer", "byte-changed", "byte-burst",
        "byte-dropped", "byte-inserted", "noise", "pc-byte-changed", "pc-byte-burst",
        "pc-byte-dropped", "pc-byte-inserted", "pc-noise"};
    return kinds;
}

std::optional<Command> ParseCommand(const std::string& line, std::string& error) {
    const std::vector<std::string> words = Words(line);
    if (words.empty()) return std::nullopt;
    Command command;
    command.text = line.substr(line.find_first_not_of(" \t"));
    const std::string verb = Lower(words[0]);
    bool ok = true;
    if (verb == "send" || verb == "sendn") {
        command.kind = CommandKind::Send;
        ok = ParseMessage(words, 1, verb == "sendn", command, error);
    } else if (verb == "poweron") {
        command.kind = CommandKind::PowerOnMessage;
        command.type = LL_MSG_POWER_ON;
        ok = ParseHex(std::vector<std::string>(words.begin() + 1, words.end()), command.data, error);
        if (ok && command.data.empty()) command.data.push_back(std::uint8_t(LL_MSG_POWER_ON));
        ok = ok && CheckLength(command.data.size(), error);
    } else if (verb == "power") {
        command.kind = CommandKind::Power;
        const std::string action = words.size() == 2 ? Lower(words[1]) : "";
        if (action == "off") {
            command.value = LL_POWER_OFF;
        } else if (action == "on") {
            command.value = LL_POWER_ON;
        } else if (action == "query") {
            command.value = LL_POWER_QUERY;
        } else {
            error = "power takes on, off or query";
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
        const std::size_t gap = command.text.find_first_of(" \t");
        const std::size_t start = gap == std::string::npos ? gap : command.text.find_first_not_of(" \t", gap);
        if (start != std::string::npos) command.note = command.text.substr(start);
    } else if (verb == "printer") {
        const std::string what = words.size() > 1 ? Lower(words[1]) : "";
        if (what == "send" || what == "sendn") {
            command.kind = CommandKind::PrinterSend;
            ok = ParseMessage(words, 2, what == "sendn", command, error);
        } else if (what == "hint" && words.size() == 2) {
            command.kind = CommandKind::PrinterHint;
        } else if (what == "clear" && words.size() == 2) {
            command.kind = CommandKind::PrinterClear;
        } else if (what == "state" && words.size() == 2) {
            command.kind = CommandKind::PrinterState;
        } else if (what == "fault") {
            command.kind = CommandKind::PrinterFault;
            const auto& kinds = FaultKinds();
            command.fault = words.size() > 2 ? Lower(words[2]) : "";
            command.value = 1;
            if (std::find(kinds.begin(), kinds.end(), command.fault) == kinds.end()) {
                error = "unknown printer fault '" + command.fault + "'";
                ok = false;
            } else if (words.size() == 4) {
                if (Lower(words[3]) == "always") {
                    command.always = true;
                } else if (!ParseNumber(words[3], command.value) || command.value == 0) {
                    error = "printer fault takes a count or 'always'";
                    ok = false;
                }
            } else if (words.size() > 4) {
                error = "printer fault takes a kind and a count or 'always'";
                ok = false;
            }
        } else {
            error = "unknown printer command '" + (words.size() > 1 ? words[1] : std::string()) + "'";
            ok = false;
        }
    } else {
        error = "unknown command '" + words[0] + "'";
        ok = false;
    }
    if (!ok) return std::nullopt;
    return command;
}

}  // namespace linkctl
