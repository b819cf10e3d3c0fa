#pragma once
// The printer's fault kinds by the names the hosts' options and scripts give them, in the order
// of enum Fault, and where each has a meaning.

#include <array>
#include <string>

#include "printer/SimulatedPrinter.h"

namespace simprinter {

struct FaultName {
    const char* name;
    Fault fault;
    // False for the faults of a device call (Collision and the contract faults): the embedded
    // printer's alone; a byte stream has no call to fail.
    bool onLine;
};

// Every kind, entry i naming Fault(i).
const std::array<FaultName, kFaultKinds>& FaultNames();
// The entry of a name, any case; null for a name that is no kind.
const FaultName* FindFault(const std::string& name);
const char* NameOf(Fault fault);
bool OnLine(Fault fault);
// The names in the table's order, separated by separator; lineOnly: those with a meaning on a line.
std::string FaultNameList(bool lineOnly, const char* separator = ", ");

}  // namespace simprinter
