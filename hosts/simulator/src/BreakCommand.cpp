/*
 * Reads one control line into a BreakRequest word by word: a line with another first word gives
 * nullopt and leaves error alone, a bad break line gives nullopt with error set.
 */
#include "BreakCommand.h"

#include <sstream>

namespace linksim {

std::optional<BreakRequest> ParseBreak(const std::string& line, std::string* error) {
    std::istringstream words(line);
    std::string verb;
    std::string what;
    words >> verb;
    if (verb != "break") return std::nullopt;
    words >> what;
    BreakRequest request;
    std::string rest;
    if (what == "now") {
        request.kind = BreakRequest::Kind::Now;
    } else if (what == "off") {
        request.kind = BreakRequest::Kind::Off;
    } else if (what == "after") {
        std::string count;
        words >> count;
        // At most 12 digits are let through, so stoull cannot throw and the count, at most
        // 999999999999, fits the relay's signed 64-bit arithmetic too.
        if (count.empty() || count.size() > 12 || count.find_first_not_of("0123456789") != std::string::npos) {
            *error = "break after N: N is a count of bytes, not '" + count + "'";
            return std::nullopt;
        }
        request.kind = BreakRequest::Kind::After;
        request.bytes = std::stoull(count);
    } else {
        *error = "break now | break after N | break off";
        return std::nullopt;
    }
    if (words >> rest) {
        *error = "break: unexpected '" + rest + "'";
        return std::nullopt;
    }
    return request;
}

}  // namespace linksim
