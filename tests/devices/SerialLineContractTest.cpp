// The device contract over the serial driver: the far end is the byte-stream printer on the
// master of a pty, the driver on its slave.

#include <memory>

#include "DeviceContractSuite.h"
#include "PtyPair.h"
#include "linkdriver/SerialLineDriver.h"
#include "printer/StreamPrinter.h"

namespace device_tests {
namespace {

// Says nothing on its own: everything the PC receives is what the test made the printer send.
class SilentModel final : public simprinter::IPrinterModel {
public:
    void OnMessage(const simprinter::PcMessage&, simprinter::IPrinterPort&) override {}
};

class SerialLineHarness final : public LinkDeviceHarness {
public:
    SerialLineHarness() {
        linkdriver::RegisterSerialLineDriver();
        simprinter::StreamPrinterOptions options;
        options.model = std::make_shared<SilentModel>();
        m_printer = std::make_unique<simprinter::StreamPrinter>(m_pty.ReleaseMaster(), options);
    }
    ~SerialLineHarness() override {
        m_printer.reset();
        linkdriver::SetSerialLineReceiveTimeout(50);
    }

    std::wstring DevicePath() const override { return m_pty.SlaveDevicePath(); }
    void SetReceiveTimeout(DWORD milliseconds) override {
        linkdriver::SetSerialLineReceiveTimeout(milliseconds);
    }
    void PrinterSends(WORD type, const std::vector<BYTE>& data) override { m_printer->SendMessage(type, data); }
    std::vector<simprinter::PcMessage> PcMessages(size_t count, std::chrono::milliseconds timeout) override {
        return m_printer->WaitForMessages(count, timeout);
    }
    BYTE PowerState() const override { return Line().powerState; }
    DWORD RxPattern() const override { return Line().rxPattern; }
    DWORD Deskew() const override { return Line().deskew; }
    unsigned RxEndCount() const override { return Line().rxEndCount; }
    unsigned ResetAckCount() const override { return Line().resetAckCount; }

private:
    linkdriver::SerialLineState Line() const {
        linkdriver::SerialLineState state;
        linkdriver::QuerySerialLine(DevicePath(), &state);
        return state;
    }

    PtyPair m_pty;
    std::unique_ptr<simprinter::StreamPrinter> m_printer;
};

std::unique_ptr<LinkDeviceHarness> MakeSerialLineHarness() { return std::make_unique<SerialLineHarness>(); }

INSTANTIATE_TEST_SUITE_P(SerialLine, LinkDeviceContract,
                         ::testing::Values(LinkDeviceKind{"SerialLineOverPty", &MakeSerialLineHarness}),
                         LinkDeviceKindName);

}  // namespace
}  // namespace device_tests
