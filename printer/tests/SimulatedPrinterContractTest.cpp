// The link device contract over the simulated printer.

#include "DeviceContractSuite.h"
#include "PrinterTestSupport.h"

namespace simprinter_tests {
namespace {

using namespace device_tests;

// Lets the shared contract suite run against the simulated printer: the suite opens the device by
// its path, has the printer talk through PrinterSends, and reads the outcome from the recording
// model or from the printer's state.
class SimulatedPrinterHarness final : public LinkDeviceHarness {
public:
    SimulatedPrinterHarness()
        : m_model(std::make_shared<RecordingModel>()), m_printer(TestPrinterOptions(m_model)) {}

    std::wstring DevicePath() const override { return m_printer.Path(); }
    void SetReceiveTimeout(DWORD milliseconds) override { m_printer.SetReceiveTimeout(milliseconds); }
    void PrinterSends(WORD type, const std::vector<BYTE>& data) override {
        m_printer.SendMessage(type, data);
    }
    std::vector<simprinter::PcMessage> PcMessages(size_t count,
                                                  std::chrono::milliseconds timeout) override {
        return m_model->Wait(count, timeout);
    }
    // This and the getters below each take a fresh State(), so values from two calls may belong to
    // different moments.
    BYTE PowerState() const override { return m_printer.State().powerState; }
    DWORD RxPattern() const override { return m_printer.State().rxPattern; }
    DWORD Deskew() const override { return m_printer.State().deskew; }
    unsigned RxEndCount() const override { return m_printer.State().rxEndCount; }
    unsigned ResetAckCount() const override { return m_printer.State().resetAckCount; }

private:
    // Must stay declared before m_printer: members are built in this order, and the printer's
    // options take the already built model.
    std::shared_ptr<RecordingModel> m_model;
    simprinter::SimulatedPrinter m_printer;
};

// A plain function, so that its address fits in the LinkDeviceKind below; each call builds a new
// printer and model.
std::unique_ptr<LinkDeviceHarness> MakeSimulatedPrinter() {
    return std::make_unique<SimulatedPrinterHarness>();
}

INSTANTIATE_TEST_SUITE_P(SimulatedPrinter, LinkDeviceContract,
                         ::testing::Values(LinkDeviceKind{"SimulatedPrinter", &MakeSimulatedPrinter}),
                         LinkDeviceKindName);

}  // namespace
}  // namespace simprinter_tests
