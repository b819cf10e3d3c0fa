/*
 * Turns command-line words into numbers, message types and bytes, and bytes back into hex text.
 * ParseType tries the name table first and falls back on ParseNumber; ParseNumber and ParseHex
 * share one prefix test and one digit reader. The number, probability and type parsers write their
 * result only on success, while ParseHex fills bytes as it goes and leaves those read before a bad
 * part.
 */
#include "Lexer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "linklayer/LinkMessages.h"

namespace hostcommon {
namespace {

struct NamedType {
    const char* name;
    std::uint32_t type;
};

// Names must be upper case: ParseType raises only the typed word, so a lower-case entry would not
// match.
const NamedType kTypes[] = {
    {"COMM_FAIL", LL_MSG_COMM_FAIL},   {"INIT", LL_MSG_INIT},
    {"POWER", LL_MSG_POWER},           {"DEVICE_ERROR", LL_MSG_DEVICE_ERROR},
    {"POWER_ON", LL_MSG_POWER_ON},     {"POWER_ON_DONE", LL_MSG_POWER_ON_DONE},
    {"RX_PATTERN", LL_MSG_RX_PATTERN}, {"RX_END", LL_MSG_RX_END},
    {"DESKEW", LL_MSG_DESKEW},         {"REPLY_HINT", VH_MESSAGE_TYPE},
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A bare "0x" does not count as a prefix. Both callers then meet the 'x' as a digit and refuse it.
bool HasHexPrefix(const std::string& text) {
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

std::vector<std::string> SplitWords(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        // Only a '#' at the start of a word opens a comment: "a#b" stays one word.
        if (word[0] == '#') break;
        words.push_back(word);
    }
    return words;
}

std::string Lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool ParseNumber(const std::string& text, std::uint32_t& value, std::uint32_t limit) {
    const bool hex = HasHexPrefix(text);
    const std::uint64_t base = hex ? 16 : 10;
    std::uint64_t parsed = 0;
    const std::size_t from = hex ? 2 : 0;
    if (text.size() <= from) return false;
    for (std::size_t i = from; i < text.size(); ++i) {
        const int digit = hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (digit < 0) return false;
        parsed = parsed * base + static_cast<std::uint64_t>(digit);
        // Checked after each digit, so parsed is at most limit before the next multiplication and
        // cannot wrap in 64 bits, however long the text.
        if (parsed > limit) return false;
    }
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

bool ParseProbability(const std::string& text, double& value) {
    // strtod skips leading blanks and reads empty text as 0 with end on the terminator, so both
    // would pass the test below.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The range test is negated as a whole so that NaN, for which both comparisons are false, is
    // refused. A tail as in "0.5x" leaves end short of the terminator.
    if (*end != 0 || !(parsed >= 0 && parsed <= 1)) return false;
    value = parsed;
    return true;
}

bool ParseType(const std::string& text, std::uint32_t& type) {
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const NamedType& named : kTypes) {
        if (upper == named.name) {
            type = named.type;
            return true;
        }
    }
    return ParseNumber(text, type);
}

const char* TypeName(std::uint32_t type) {
    for (const NamedType& named : kTypes) {
        if (named.type == type) return named.name;
    }
    return "";
}

bool ParseHex(const std::vector<std::string>& words, std::vector<std::uint8_t>& bytes, std::string& error) {
    bytes.clear();
    for (std::string word : words) {
        // Commas become blanks, so "0x01,0x02" yields two parts with a prefix each, and empty
        // pieces, as in "01,,02", vanish.
        std::replace(word.begin(), word.end(), ',', ' ');
        std::istringstream parts(word);
        for (std::string part; parts >> part;) {
            const std::string digits = HasHexPrefix(part) ? part.substr(2) : part;
            // The loop below reads digits in pairs and relies on this. Parts are not joined: "1 2"
            // is refused, not read as 12.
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
                // "3A" gives 3 << 4 | 10, which is 58.
                bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
            }
        }
    }
    return true;
}

std::string HexText(const std::vector<std::uint8_t>& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * bytes.size());
    for (std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

}  // namespace hostcommon
