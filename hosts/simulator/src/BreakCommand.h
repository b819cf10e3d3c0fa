#pragma once
// The control socket's break command: the line breaks as a real one does (a cable pulled), at
// a chosen byte from the PC or now.
//     break after N   the line breaks once N more bytes have come from the PC (answered
//                     "break after N"; then "broken ..." when it breaks)
//     break now       the line breaks at once
//     break off       a break asked for and not yet come is dropped (answered "break off")
// Every break is told with one line, "broken N LINE": N the bytes the printer got from the PC
// on the line that broke, LINE the new line (the new pty's slave, or tcp:HOST:PORT where the
// next connection is taken). The printer on the new line is a restarted one.

#include <cstdint>
#include <optional>
#include <string>

namespace linksim {

struct BreakRequest {
    enum class Kind { Now, After, Off } kind = Kind::Now;
    std::uint64_t bytes = 0;  // After
};

// nullopt when line is no break command; error set when it is one that cannot be read.
std::optional<BreakRequest> ParseBreak(const std::string& line, std::string* error);

}  // namespace linksim
