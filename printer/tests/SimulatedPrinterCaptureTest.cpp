// The simulated printer's capture file: raw link bytes of every packet that crossed, both
// directions, in the order they crossed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "LinkDeviceCalls.h"
#include "PrinterTestSupport.h"
#include "printer/SimulatedPrinter.h"

namespace linkdriver_tests {
namespace {

using simprinter::Fault;
using simprinter::SimulatedPrinter;

// Unique to this run, so that two test processes at once do not share a file.
std::string CapturePath() {
    std::random_device entropy;
    return ::testing::TempDir() + "simulated_printer_capture_" + std::to_string(entropy()) + "_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".bin";
}

Bytes ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

Bytes Concatenated(const std::vector<Bytes>& packets) {
    Bytes all;
    for (const Bytes& packet : packets) all.insert(all.end(), packet.begin(), packet.end());
    return all;
}

class SimulatedPrinterCaptureTest : public ::testing::Test {
protected:
    // Echoes, so that packets cross both ways.
    SimulatedPrinter m_printer{TestPrinterOptions()};
    DeviceHandle m_device{m_printer.Path()};
    const std::string m_path = CapturePath();

    void SetUp() override {
        ASSERT_TRUE(m_device.valid());
        ASSERT_TRUE(m_printer.StartCapture(m_path));
    }
    void TearDown() override { std::remove(m_path.c_str()); }
};

TEST_F(SimulatedPrinterCaptureTest, HoldsEveryPacketThatCrossedInCrossingOrder) {
    const Bytes out = DataPacket(0x1234, {0x34, 0x56}, 0x00);
    ASSERT_EQ(SendPacket(m_device.get(), out), 0u);
    const Bytes ack = ReceivePacket(m_device.get()).packet;
    const Bytes echo = ReceivePacket(m_device.get()).packet;
    ASSERT_EQ(ack, Bytes{0x06});
    ASSERT_EQ(echo, out);  // the printer's first packet carries bit 0 too

    // Not crossed: a collided send, a lost ACK, a packet still queued for the PC.
    m_printer.ScriptFault(Fault::Collision);
    const Bytes second = DataPacket(0x7128, {0x28, 0x01}, 0x80);
    EXPECT_EQ(SendPacket(m_device.get(), second), LINK_ERROR_COLLISION);
    m_printer.ScriptFault(Fault::LostAck);
    ASSERT_EQ(SendPacket(m_device.get(), second), 0u);
    m_printer.SendMessage(0x4444, {0x44});
    EXPECT_EQ(ReadFile(m_path), Concatenated({out, ack, echo, second}));

    // After the stop nothing more is written.
    m_printer.StopCapture();
    ReceivePacket(m_device.get());
    EXPECT_EQ(ReadFile(m_path), Concatenated({out, ack, echo, second}));
}

TEST_F(SimulatedPrinterCaptureTest, StartingAgainBeginsANewFile) {
    ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x7128, {0x28, 0x01}, 0x00)), 0u);
    ASSERT_TRUE(m_printer.StartCapture(m_path));
    ReceivePacket(m_device.get());
    EXPECT_EQ(ReadFile(m_path), Bytes{0x06});
}

TEST_F(SimulatedPrinterCaptureTest, AFileThatCannotBeCreatedIsRefused) {
    EXPECT_FALSE(m_printer.StartCapture(::testing::TempDir() + "no/such/folder/capture.bin"));
    ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x7128, {0x28, 0x01}, 0x00)), 0u);
    EXPECT_EQ(ReceivePacket(m_device.get()).packet, Bytes{0x06});
}

}  // namespace
}  // namespace linkdriver_tests
