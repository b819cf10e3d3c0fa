#pragma once
// The commands linkctl runs, one per line: parsing and validation, before anything runs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "printer/SimulatedPrinter.h"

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
    std::string fault;           // printer fault kind, as FaultKinds() names it
    simprinter::Fault faultKind = simprinter::Fault::LostAck;  // its printer fault; not for receive-error
    bool always = false;         // printer fault ... always
    std::string text;            // the line as written, for the echo
    std::string note;            // note TEXT
    bool NeedsEmbeddedPrinter() const;
};

// Parses one line. Blank lines and lines starting with '#' give no command (nullopt, no error).
// On a bad line returns nullopt and sets error to a one-line explanation. The words of a send
// or sendn, and the fault kinds, are read as every host reads them (hosts/common).
std::optional<Command> ParseCommand(const std::string& line, std::string& error);

// The first words of the commands, in the help's order; then the words after "printer" and
// after "power". The typo suggestion and the completion take them from here.
const std::vector<std::string>& CommandWords();
const std::vector<std::string>& PrinterCommandWords();
const std::vector<std::string>& PowerWords();

// The fault kinds "printer fault" knows: the embedded printer's, and receive-error (the next
// receive call fails with a device error).
const std::vector<std::string>& FaultKinds();
// Those kinds for the help, in lines indented to the commands' descriptions.
std::string FaultKindsHelp();

}  // namespace linkctl
