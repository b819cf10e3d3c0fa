#pragma once
// The device-call contract of a link device, written once over CreateFileW / DeviceIoControl /
// CloseHandle and run over every link device: each one supplies a harness for the far end of
// its line and instantiates the suite with it:
//
//   INSTANTIATE_TEST_SUITE_P(MyDevice, LinkDeviceContract,
//                            ::testing::Values(LinkDeviceKind{"MyDevice", &MakeMyHarness}),
//                            LinkDeviceKindName);

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "printer/PrinterModel.h"
#include "win32/Win32.h"

namespace device_tests {

// The far end of the device under test: a printer that does nothing on its own (no replies),
// so that everything the PC receives is what the test made it send.
class LinkDeviceHarness {
public:
    virtual ~LinkDeviceHarness() = default;
    virtual std::wstring DevicePath() const = 0;
    // The device's own receive time-out, for calls that begin after this.
    virtual void SetReceiveTimeout(DWORD milliseconds) = 0;
    // The printer end sends one message to the PC.
    virtual void PrinterSends(WORD type, const std::vector<BYTE>& data) = 0;
    // Waits until the printer end has taken count messages from the PC, and returns them all.
    virtual std::vector<simprinter::PcMessage> PcMessages(size_t count,
                                                          std::chrono::milliseconds timeout) = 0;
    virtual BYTE PowerState() const = 0;
    virtual DWORD RxPattern() const = 0;
    virtual DWORD Deskew() const = 0;
    virtual unsigned RxEndCount() const = 0;
    virtual unsigned ResetAckCount() const = 0;
};

struct LinkDeviceKind {
    const char* name;
    std::unique_ptr<LinkDeviceHarness> (*make)();
};

inline void PrintTo(const LinkDeviceKind& kind, std::ostream* out) { *out << kind.name; }

inline std::string LinkDeviceKindName(const ::testing::TestParamInfo<LinkDeviceKind>& info) {
    return info.param.name;
}

class LinkDeviceContract : public ::testing::TestWithParam<LinkDeviceKind> {
protected:
    void SetUp() override { m_device = GetParam().make(); }
    void TearDown() override { m_device.reset(); }
    LinkDeviceHarness& Device() { return *m_device; }

private:
    std::unique_ptr<LinkDeviceHarness> m_device;
};

}  // namespace device_tests
