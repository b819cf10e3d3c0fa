/*
 * Builds one message from its words. ParseSend picks the verb and passes the rest to ParseMessage,
 * which generates the data or reads it as hex. The Check functions return an empty string or a
 * reason; ParseMessage puts that in error and stops when it is not empty. A message it returns has
 * at least one data byte, at most kMaxMessageData, and the type's low byte first.
 */
#include "MessageGrammar.h"

#include <cstdio>

#include "Lexer.h"

namespace hostcommon {

std::vector<std::uint8_t> PatternData(std::uint32_t type, std::size_t n) {
    std::vector<std::uint8_t> data(n);
    // The values wrap after 255, so byte 256 is 00 again.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i);
    // Type 0x3101 with n = 4 gives 01 01 02 03. With n = 0 there is no byte to set.
    if (n > 0) data[0] = static_cast<std::uint8_t>(type & 0xFF);
    return data;
}

std::string CheckDataLength(std::size_t n) {
    if (n <= kMaxMessageData) return {};
    return "data of " + std::to_string(n) + " bytes is more than a message holds (" + std::to_string(kMaxMessageData) +
           ")";
}

std::string CheckFirstByte(std::uint16_t type, const std::vector<std::uint8_t>& data) {
    const std::uint8_t low = static_cast<std::uint8_t>(type & 0xFF);
    if (data.empty() || data[0] == low) return {};
    char asType[8];
    // Shows the type the wire would carry: 0x3101 with first byte AA gives 0x3100 | 0xAA,
    // "0x31AA". That is six characters and the terminator, within the eight of asType.
    std::snprintf(asType, sizeof(asType), "0x%04X", unsigned((type & 0xFF00) | data[0]));
    const std::string first = HexText({data[0]});
    return "the data must start with the type's low byte, " + HexText({low}) +
           ": the wire carries that byte as the type's, so " + first + " first would go out as type " + asType +
           " (write " + HexText({low}) + " " + first + " ...)";
}

std::optional<Message> ParseMessage(const std::vector<std::string>& words, bool counted, std::string& error) {
    if (words.empty()) {
        error = "missing message type";
        return std::nullopt;
    }
    std::uint32_t type = 0;
    // ParseType lets 32-bit values through; without this limit the cast below would turn 0x13101
    // into 0x3101.
    if (!ParseType(words[0], type) || type > 0xFFFF) {
        error = "bad message type '" + words[0] + "' (a 16-bit number such as 0x3101)";
        return std::nullopt;
    }
    Message message;
    message.type = static_cast<std::uint16_t>(type);
    if (counted) {
        std::uint32_t n = 0;
        if (words.size() != 2 || !ParseNumber(words[1], n)) {
            error = "expected a byte count after the type";
            return std::nullopt;
        }
        // Must come before PatternData, which allocates n bytes: n can be as large as 4294967295
        // here.
        error = CheckDataLength(n);
        if (!error.empty()) return std::nullopt;
        if (n == 0) {
            error = "a message needs at least one data byte";
            return std::nullopt;
        }
        message.data = PatternData(type, n);
        return message;
    }
    if (!ParseHex(std::vector<std::string>(words.begin() + 1, words.end()), message.data, error)) return std::nullopt;
    // Has to precede CheckFirstByte, which this default byte satisfies.
    if (message.data.empty()) message.data.push_back(static_cast<std::uint8_t>(type & 0xFF));
    error = CheckDataLength(message.data.size());
    if (!error.empty()) return std::nullopt;
    error = CheckFirstByte(message.type, message.data);
    if (!error.empty()) return std::nullopt;
    return message;
}

std::optional<Message> ParseSend(const std::vector<std::string>& words, std::string& error) {
    // No words give an empty verb, which is refused, so begin() + 1 below has a word to step over.
    const std::string verb = words.empty() ? std::string() : Lower(words[0]);
    if (verb != "send" && verb != "sendn") {
        error = "expected send or sendn";
        return std::nullopt;
    }
    return ParseMessage(std::vector<std::string>(words.begin() + 1, words.end()), verb == "sendn", error);
}

}  // namespace hostcommon
