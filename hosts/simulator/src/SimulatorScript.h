#pragma once
// linksim's fault plan and script: the fault names, and the lines of a script file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "printer/SimulatedPrinter.h"

namespace linksim {

// The fault kinds a line gives a meaning, by name, for the help: the printer's table without
// the faults of a device call.
std::string FaultNames();
// The first words of the script's lines, for the typo suggestion.
const std::vector<std::string>& ScriptWords();

enum class StepKind {
    Fault,  // fault KIND [N]        the next N matching events
    Rate,   // rate KIND P           each matching event with probability P
    Clear,  // clear                 every fault and rate off
    Send,   // send TYPE [HEX...] | sendn TYPE N
    Hint,   // hint                  the reply hint (0x7128, 28 01)
    Wait,   // wait MS
    Idle,   // idle [MS]             until everything sent is acknowledged or given up
};

struct Step {
    StepKind kind = StepKind::Wait;
    simprinter::Fault fault = simprinter::Fault::LostAck;
    unsigned count = 1;
    double rate = 0;
    std::uint16_t type = 0;
    std::vector<std::uint8_t> data;
    unsigned milliseconds = 0;
};

// One script line; nullopt for a blank or comment line (error empty) or a bad one (error set).
// Its words are read as every host reads them: send and sendn as linkctl takes them, fault
// kinds by the printer's table, any case.
std::optional<Step> ParseStep(const std::string& line, std::string* error);
// KIND=N or KIND (count 1), as --fault takes it; KIND=P as --rate takes it.
bool ParseFaultOption(const std::string& text, Step* step, std::string* error);
bool ParseRateOption(const std::string& text, Step* step, std::string* error);

// --baud N or N,FRAME (FRAME as 8N1, 7E1, 8E2: data bits 5..8, parity N, E, O, M or S, stop bits
// 1 or 2): the line's rate and the bits each byte takes on it (start, data, parity, stop).
bool ParseBaud(const std::string& text, unsigned* baud, unsigned* bitsPerByte, std::string* error);

}  // namespace linksim
