#pragma once
// The printer's fault kinds as the hosts' command lines take them: a kind by name, a count of
// the next events it strikes, a rate of the events it strikes; the list of kinds for the help.

#include <cstdint>
#include <string>
#include <vector>

#include "printer/FaultNames.h"

namespace hostcommon {

// Which printer the faults are for: the embedded one takes every kind, one on a line only those
// a byte stream gives a meaning.
enum class FaultPrinter { Embedded, Line };

// The most events a scripted fault strikes at once.
const std::uint32_t kMaxFaultCount = 1000000;

// A kind by name, any case. False, and error, for a name that is no kind or one without a
// meaning on this printer.
bool ParseFaultKind(const std::string& name, FaultPrinter printer, simprinter::Fault& fault, std::string& error);
// "N" for the named kind: 1 to kMaxFaultCount.
bool ParseFaultCount(const std::string& name, const std::string& text, std::uint32_t& count, std::string& error);
// "P" for the named kind: 0 to 1.
bool ParseFaultRate(const std::string& name, const std::string& text, double& rate, std::string& error);

// The names of the kinds this printer takes, in the table's order.
std::vector<std::string> FaultKinds(FaultPrinter printer);
// words separated by ", " in lines of at most width characters (a longer word stands alone),
// each line starting with indent and ending in a newline.
std::string WrapList(const std::vector<std::string>& words, std::size_t width, const std::string& indent);

}  // namespace hostcommon
