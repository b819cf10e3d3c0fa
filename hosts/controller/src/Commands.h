#pragma once
// The commands linkctl runs, one per line: parsing and validation, before anything runs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace linkctl {

enum class CommandKind {
    Send,           // send TYPE [HEX...] | sendn TYPE N
    PowerOnMessage, // poweron [HEX...]: the link-layer power-on message
    Power,          // power on|off|query
    RxPattern,      // rxpattern VALUE
    RxEnd,          // rxend
    Deskew,         // deskew VALUE
    Wait,           // wait MS
    Expect,         // expect TYPE [MS]
    PrinterSend,    // printer send TYPE [HEX...] | printer sendn TYPE N
    PrinterHint,    // printer hint
    PrinterFault,   // printer fault KIND [N|always]
    PrinterClear,   // printer clear
    PrinterState,   // printer state
    Stats,          // stats: the link's counters
    Note,           // note TEXT: printed as it stands
};

struct Command {
    CommandKind kind = CommandKind::Wait;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t value = 0;     // power action, register value, milliseconds, fault count
    std::string fault;           // printer fault kind
    bool always = false;         // printer fault ... always
    std::string text;            // the line as written, for the echo
    std::string note;            // note TEXT
    bool NeedsEmbeddedPrinter() const;
};

// Largest message the link carries.
const std::size_t kMaxMessageData = 1020;

// Parses one line. Blank lines and lines starting with '#' give no command (nullopt, no error).
// On a bad line returns nullopt and sets error to a one-line explanation.
std::optional<Command> ParseCommand(const std::string& line, std::string& error);

// "0x7128", "7128h" is not accepted; decimal "241"; or a record type name (COMM_FAIL, POWER,
// DEVICE_ERROR, POWER_ON_DONE, ...).
bool ParseNumber(const std::string& text, std::uint32_t& value);
bool ParseType(const std::string& text, std::uint32_t& type);
// Hex bytes: "01 02 0a" or "01020a" or "0x01,0x02"; false with error naming the bad part.
bool ParseHex(const std::vector<std::string>& words, std::vector<std::uint8_t>& bytes, std::string& error);

// The name of a link-layer message type for output, or empty for data types.
const char* TypeName(std::uint32_t type);

// The fault kinds "printer fault" knows.
const std::vector<std::string>& FaultKinds();

}  // namespace linkctl
