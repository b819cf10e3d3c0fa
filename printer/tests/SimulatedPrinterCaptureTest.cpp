// The simulated printer's capture file: raw link bytes of every packet that crossed, both
// directions, in the order they crossed; or pcapng with direction, time and the faults' notes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "LinkDeviceCalls.h"
#include "PrinterTestSupport.h"
#include "capture/PcapngReader.h"
#include "printer/SimulatedPrinter.h"

namespace simprinter_tests {
namespace {

using namespace device_tests;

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
    // The PC's driver acknowledges the echo as the receive call takes it; the printer is that
    // driver, so its capture holds the ACK where a serial line's would.
    const Bytes driverAck{0x06};

    // Not crossed: a collided send, a lost ACK, a packet still queued for the PC.
    m_printer.ScriptFault(Fault::Collision);
    const Bytes second = DataPacket(0x7128, {0x28, 0x01}, 0x80);
    EXPECT_EQ(SendPacket(m_device.get(), second), LINK_ERROR_COLLISION);
    m_printer.ScriptFault(Fault::LostAck);
    ASSERT_EQ(SendPacket(m_device.get(), second), 0u);
    m_printer.SendMessage(0x4444, {0x44});
    EXPECT_EQ(ReadFile(m_path), Concatenated({out, ack, echo, driverAck, second}));

    // After the stop nothing more is written.
    m_printer.StopCapture();
    ReceivePacket(m_device.get());
    EXPECT_EQ(ReadFile(m_path), Concatenated({out, ack, echo, driverAck, second}));
}

struct Block {
    linkcapture::Direction direction;
    Bytes bytes;
    size_t originalLength;
    std::string comment;
    bool operator==(const Block& o) const {
        return direction == o.direction && bytes == o.bytes && originalLength == o.originalLength && comment == o.comment;
    }
};

std::vector<Block> PcapngBlocks(const std::string& path, std::vector<std::uint64_t>* times) {
    const Bytes file = ReadFile(path);
    linkcapture::PcapngReader reader;
    reader.Feed(file.data(), file.size());
    std::vector<Block> blocks;
    linkcapture::CapturedPacket packet;
    std::string warning;
    while (reader.Next(&packet, &warning) == linkcapture::PcapngReader::Result::Packet) {
        blocks.push_back({packet.direction, Bytes(packet.bytes, packet.bytes + packet.count), packet.originalLength,
                          packet.comment});
        times->push_back(packet.time);
    }
    reader.Finish();
    return blocks;
}

TEST_F(SimulatedPrinterCaptureTest, InPcapngEachPacketHasItsDirectionTimeAndWhatTheFaultsDid) {
    using linkcapture::Direction;
    const std::string path = m_path + ".pcapng";
    ASSERT_TRUE(m_printer.StartCapture(path));
    const std::uint64_t before = linkcapture::CaptureClockNow();
    const Bytes out = DataPacket(0x1234, {0x34, 0x56}, 0x00);
    m_printer.ScriptFault(Fault::LateAck);
    m_printer.SetLateAckDelay(std::chrono::milliseconds(1));
    ASSERT_EQ(SendPacket(m_device.get(), out), 0u);
    // The echo does not wait for the late ACK: the two come in either order.
    const Bytes firstBack = ReceivePacket(m_device.get()).packet;
    const Bytes secondBack = ReceivePacket(m_device.get()).packet;
    const bool ackFirst = firstBack == Bytes{0x06};
    ASSERT_EQ(ackFirst ? secondBack : firstBack, out);
    ASSERT_EQ(ackFirst ? firstBack : secondBack, Bytes{0x06});
    const Block lateAck{Direction::ToPc, {0x06}, 1, "fault late-ack: held back"};
    const Block echo{Direction::ToPc, out, out.size(), ""};
    const Block driverAck{Direction::ToPrinter, {0x06}, 1, ""};
    const Bytes second = DataPacket(0x7128, {0x28, 0x01}, 0x80);
    m_printer.ScriptFault(Fault::Collision);
    EXPECT_EQ(SendPacket(m_device.get(), second), LINK_ERROR_COLLISION);
    m_printer.ScriptFault(Fault::LostAck);
    ASSERT_EQ(SendPacket(m_device.get(), second), 0u);
    m_printer.ScriptFault(Fault::LostPacketFromPc);
    ASSERT_EQ(SendPacket(m_device.get(), second), 0u);
    m_printer.StopCapture();

    std::vector<std::uint64_t> times;
    const std::vector<Block> expected = {
        {Direction::ToPrinter, out, out.size(), ""},
        ackFirst ? lateAck : echo,
        ackFirst ? echo : driverAck,
        ackFirst ? driverAck : lateAck,
        {Direction::ToPrinter, {}, second.size(), "collision: the send call failed; nothing crossed"},
        {Direction::ToPrinter, second, second.size(), ""},
        {Direction::ToPc, {}, 1, "fault lost-ack: the ACK never crossed"},
        {Direction::ToPrinter, {}, second.size(), "fault lost-packet: lost on the line; the printer never got it"},
    };
    EXPECT_EQ(PcapngBlocks(path, &times), expected);
    ASSERT_EQ(times.size(), expected.size());
    // The capture's clock is the system's: nanoseconds since 1970, here within a minute of now
    // (not compared closer, since the system clock may be set meanwhile).
    for (std::uint64_t time : times) EXPECT_LT(time > before ? time - before : before - time, 60000000000ULL);
    std::remove(path.c_str());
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
}  // namespace simprinter_tests
