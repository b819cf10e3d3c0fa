/*
 * Runs the soak's printer inside the process by wrapping a SimulatedPrinter as a PrinterSide.
 * Messages from the PC reach the taken callback through RecordingModel, while queued and cut
 * reports come through handlers set in the printer's options. EmbeddedPrinter builds the wrapper,
 * starts the optional capture and turns the failures it handles into a null result with a text.
 */
#include "PrinterSide.h"

#include "printer/SimulatedPrinter.h"

namespace soak {

// The header's extern declaration gives this const array external linkage; without it the name
// would be local to this source file.
const wchar_t kSoakPrinterPathPrefix[] = L"\\\\.\\SoakPrinter";

namespace {

// The printer's model records what the PC sends and answers nothing.
class RecordingModel final : public simprinter::IPrinterModel {
public:
    explicit RecordingModel(std::function<void(std::uint16_t, const Bytes&)> taken) : m_taken(std::move(taken)) {}
    // The port is left unnamed and unused, which is what keeps the model from replying.
    void OnMessage(const simprinter::PcMessage& message, simprinter::IPrinterPort&) override {
        m_taken(message.type, message.data);
    }

private:
    std::function<void(std::uint16_t, const Bytes&)> m_taken;
};

class Embedded final : public PrinterSide {
public:
    // The model and both handlers go into the options before the printer is built from them. The
    // quiet time and late ACK delay are set on the finished object.
    Embedded(const SoakOptions& options, std::uint32_t link, PrinterEvents events) {
        simprinter::SimulatedPrinterOptions printerOptions;
        // Link 3 gets \\.\SoakPrinter3, so the embedded printers of one run have separate paths.
        printerOptions.path = kSoakPrinterPathPrefix + std::to_wstring(link);
        printerOptions.seed = options.seed;
        printerOptions.model = std::make_shared<RecordingModel>(events.taken);
        // The callback is copied into the lambda because events is a parameter and ends with the
        // constructor; a reference to it would dangle.
        printerOptions.onMessageToPc = [queued = events.queued](WORD type, const std::vector<BYTE>& data) { queued(type, data); };
        printerOptions.onMessageCut = [cut = events.cut](WORD type, const std::vector<BYTE>& data) { cut(type, data); };
        m_printer = std::make_unique<simprinter::SimulatedPrinter>(printerOptions);
        m_printer->SetStopQuietTime(std::chrono::milliseconds(options.quietMs));
        m_printer->SetLateAckDelay(std::chrono::milliseconds(kLateDelayMs));
    }
    bool StartCapture(const std::string& path) { return m_printer->StartCapture(path); }

    std::wstring DevicePath() const override { return m_printer->Path(); }
    void SendMessage(std::uint16_t type, const Bytes& data) override { m_printer->SendMessage(type, data); }
    void SetFaultRate(simprinter::Fault fault, double rate) override { m_printer->SetFaultRate(fault, rate); }
    void ClearFaults() override { m_printer->ClearFaults(); }
    bool WaitUntilIdle(std::chrono::milliseconds bound) override { return m_printer->WaitUntilIdle(bound); }
    bool Drained() override { return m_printer->State().counters.queuedToPc == 0; }
    LineDamage Damage() override {
        // One copy of the counters serves all four figures, so they come from the same reading.
        const simprinter::PrinterCounters counters = m_printer->State().counters;
        LineDamage damage;
        // Marks zeros as measured. The report explains bad outcomes by damage only when this is
        // set.
        damage.known = true;
        damage.damagedToPc = counters.damagedToPc;
        damage.undetectableToPc = counters.undetectableToPc;
        damage.damagedFromPc = counters.damagedFromPc;
        damage.undetectableFromPc = counters.undetectableFromPc;
        return damage;
    }
    void Stop() override { m_printer->Stop(); }

private:
    std::unique_ptr<simprinter::SimulatedPrinter> m_printer;
};

}  // namespace

std::unique_ptr<PrinterSide> EmbeddedPrinter(const SoakOptions& options, std::uint32_t link, PrinterEvents events,
                                             std::string* error) {
    std::unique_ptr<Embedded> printer;
    // The constructor creates the printer, so a path already in use surfaces here as an exception.
    // Other exceptions pass on to the caller.
    try {
        printer = std::make_unique<Embedded>(options, link, std::move(events));
    } catch (const simprinter::PrinterPathInUse& inUse) {
        *error = inUse.what();
        return nullptr;
    }
    // An empty path means no capture and skips StartCapture.
    if (!options.capturePath.empty() && !printer->StartCapture(options.capturePath)) {
        *error = "cannot write the capture file " + options.capturePath;
        // The printer already exists at this point, so it is stopped before the wrapper is
        // destroyed on return.
        printer->Stop();
        return nullptr;
    }
    return printer;
}

}  // namespace soak
