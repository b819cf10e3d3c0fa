#pragma once
// The printer's end of a soak: the embedded simulated printer, or linksim at the far end of a
// real line, told what to send and telling what it took, queued and cut over its control socket.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SoakOptions.h"

namespace soak {

using Bytes = std::vector<std::uint8_t>;

// The device path of the soak's embedded printer of link K: this and K.
extern const wchar_t kSoakPrinterPathPrefix[];

// What the printer reports, each call as it happens: a complete message it took from the PC;
// one of its own messages queued to the PC (in the order they go, before any packet of it);
// one of those that did not go out whole (after its queued report).
struct PrinterEvents {
    std::function<void(std::uint16_t type, const Bytes& data)> taken;
    std::function<void(std::uint16_t type, const Bytes& data)> queued;
    std::function<void(std::uint16_t type, const Bytes& data)> cut;
};

// What the printer's wire faults did, each way: the packets (and runs of noise) it damaged, and
// of those the ones whose damaged bytes still pass the length and 7-bit checks as a packet:
// damage the wire format cannot detect.
struct LineDamage {
    bool known = false;  // the printer told it
    std::uint64_t damagedToPc = 0;
    std::uint64_t undetectableToPc = 0;
    std::uint64_t damagedFromPc = 0;
    std::uint64_t undetectableFromPc = 0;
    std::uint64_t Undetectable() const { return undetectableToPc + undetectableFromPc; }
};

class PrinterSide {
public:
    virtual ~PrinterSide() = default;
    // The path the link opens.
    virtual std::wstring DevicePath() const = 0;
    virtual void SendMessage(std::uint16_t type, const Bytes& data) = 0;
    virtual void SetFaultRate(simprinter::Fault fault, double rate) = 0;
    virtual void ClearFaults() = 0;
    // True once the printer has sent (or given up) all it was given and its model is done.
    virtual bool WaitUntilIdle(std::chrono::milliseconds bound) = 0;
    // Nothing of the printer's waits to go to the PC.
    virtual bool Drained() = 0;
    virtual void Stop() = 0;
    // What its wire faults did so far.
    virtual LineDamage Damage() { return LineDamage{}; }
    // What this printer cannot do (fault kinds without a meaning on its line), for the ledger.
    virtual std::string Note() const { return std::string(); }
    // Why the printer's end failed, once stopped (linksim exiting with an error, having said why
    // on standard error); empty when it did not.
    virtual std::string Failure() const { return std::string(); }
    // Breaks the line: the printer dies at once (SIGKILL), everything it reported before is
    // handed on, then gone() is called, and a new printer is started on the same line with the
    // same fault rates. False with error when this printer cannot be broken or did not start
    // again. No other call may run meanwhile but the reports' own.
    virtual bool Break(const std::function<void()>& gone, std::string* error) {
        (void)gone;
        *error = "this printer cannot be broken";
        return false;
    }
};

// The embedded printer of link; null with error when its capture file cannot be written, or
// its path is in use.
std::unique_ptr<PrinterSide> EmbeddedPrinter(const SoakOptions& options, std::uint32_t link, PrinterEvents events,
                                             std::string* error);
// linksim: started by the soak on a pty or TCP (options.linksimPath) or already serving
// options.devicePath with its control socket at options.controlPath. Null with error.
std::unique_ptr<PrinterSide> LinksimPrinter(const SoakOptions& options, PrinterEvents events, std::string* error);

}  // namespace soak
