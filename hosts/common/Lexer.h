#pragma once
// The words of the hosts' command lines: numbers, probabilities, message types and hex data,
// read alike by every host that takes them.

#include <cstdint>
#include <string>
#include <vector>

namespace hostcommon {

// A line cut at blanks; a word that starts with '#' begins a comment, which runs to the end.
std::vector<std::string> SplitWords(const std::string& line);
std::string Lower(std::string text);

// Decimal ("241") or hex with 0x ("0x3101"): digits only, no sign, at most limit.
bool ParseNumber(const std::string& text, std::uint32_t& value, std::uint32_t limit = 0xFFFFFFFFu);
// A number from 0 to 1 ("0.25", "1e-3"), the whole word.
bool ParseProbability(const std::string& text, double& value);

// A message type: a number or a name of the link layer's types (COMM_FAIL, POWER,
// DEVICE_ERROR, POWER_ON_DONE, REPLY_HINT, ...), any case. Not checked against 16 bits.
bool ParseType(const std::string& text, std::uint32_t& type);
// The name of a link-layer message type, or "" for a data type.
const char* TypeName(std::uint32_t type);

// Hex bytes: "01 02 0a", "01020a", "0x01,0x02" (words split further at commas, each part
// even digits after an optional 0x). False, and error naming the bad part, otherwise.
bool ParseHex(const std::vector<std::string>& words, std::vector<std::uint8_t>& bytes, std::string& error);
// The bytes as two upper-case hex digits each, nothing between them ("0102AB"): what ParseHex reads.
std::string HexText(const std::vector<std::uint8_t>& bytes);

}  // namespace hostcommon
