#pragma once
// One message as the hosts' command lines write it:
//   send TYPE [HEX...]   the bytes as given (none: the type's low byte); the first of them must
//                        be the type's low byte, since the wire carries that byte as the type's
//                        (send 0x3101 aa bb would leave as 0x31AA): another is refused
//   sendn TYPE N         N bytes 00 01 02 ..., byte 0 the type's low byte

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "message/MessageSL.h"

namespace hostcommon {

// The most data a message carries: the message record's.
const std::size_t kMaxMessageData = MESSAGE_DATA_SIZE;

struct Message {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> data;
};

// words: "send" or "sendn" (any case), then its arguments. The message, or nullopt and error
// saying what is wrong in the words.
std::optional<Message> ParseSend(const std::vector<std::string>& words, std::string& error);
// The same from the words after the verb: TYPE [HEX...], or TYPE N when counted.
std::optional<Message> ParseMessage(const std::vector<std::string>& words, bool counted, std::string& error);

// Empty when data starts with the type's low byte (or is empty); otherwise the rule, told.
std::string CheckFirstByte(std::uint16_t type, const std::vector<std::uint8_t>& data);
// n bytes 00 01 02 ..., the first the type's low byte: sendn's data.
std::vector<std::uint8_t> PatternData(std::uint32_t type, std::size_t n);
// Empty when n bytes fit in a message; otherwise why not.
std::string CheckDataLength(std::size_t n);

}  // namespace hostcommon
