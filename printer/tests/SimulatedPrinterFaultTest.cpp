// The simulated printer's faults, scripted and at a rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "LinkDeviceCalls.h"
#include "PrinterTestSupport.h"
#include "printer/SimulatedPrinter.h"

namespace simprinter_tests {
namespace {

using namespace device_tests;

using simprinter::Fault;
using simprinter::SimulatedPrinter;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class SimulatedPrinterFaultTest : public ::testing::Test {
protected:
    SimulatedPrinter m_printer{TestPrinterOptions(std::make_shared<RecordingModel>())};
    DeviceHandle m_device{m_printer.Path()};

    void SetUp() override { ASSERT_TRUE(m_device.valid()); }
    simprinter::PrinterCounters Counters() const { return m_printer.State().counters; }
    // Everything queued for the PC, handed out now (the send call queues before it returns).
    std::vector<Bytes> Drain() {
        std::vector<Bytes> packets;
        while (Counters().queuedToPc != 0) packets.push_back(ReceivePacket(m_device.get()).packet);
        return packets;
    }
};

TEST_F(SimulatedPrinterFaultTest, AckFaultsApplyToTheNextAckOnly) {
    struct Case {
        Fault fault;
        std::vector<Bytes> acks;
    };
    const Case cases[] = {
        {Fault::LostAck, {}},
        {Fault::DoubledAck, {{0x86}, {0x86}}},
        {Fault::LateAck, {{0x86}}},
    };
    BYTE bit = 0x80;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        m_printer.ScriptFault(c.fault);
        ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x7128, {0x28, 0x01}, bit)), 0u);
        EXPECT_EQ(Drain(), c.acks);
        // The next packet is answered normally.
        bit ^= SEQUENCE_BIT;
        ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x7128, {0x28, 0x01}, bit)), 0u);
        EXPECT_EQ(Drain(), std::vector<Bytes>{{static_cast<BYTE>(ACK | bit)}});
        bit ^= SEQUENCE_BIT;
    }
    EXPECT_EQ(m_printer.State().messagesFromPc.size(), 6u);
}

TEST_F(SimulatedPrinterFaultTest, ALateAckComesNoEarlierThanItsDelay) {
    const milliseconds delay{80};
    m_printer.SetLateAckDelay(delay);
    m_printer.ScriptFault(Fault::LateAck);
    const steady_clock::time_point sent = steady_clock::now();
    ASSERT_EQ(SendPacket(m_device.get(), DataPacket(0x7128, {0x28, 0x01}, 0x00)), 0u);
    EXPECT_EQ(ReceivePacket(m_device.get()).packet, Bytes{0x06});
    EXPECT_GE(steady_clock::now() - sent, delay);
}

// A late ACK holds up the ACKs behind it (one of them must never acknowledge what the late one
// was for) but not the printer's own packets: late ACKs in a row must not keep the rest of its
// message from the PC for longer than the PC waits for it.
TEST_F(SimulatedPrinterFaultTest, ALateAckHoldsUpTheAcksBehindItButNotThePrintersPackets) {
    m_printer.SetLateAckDelay(milliseconds(5000));
    m_printer.SetReceiveTimeout(20);
    m_printer.ScriptFault(Fault::LateAck);
    const Bytes packet = DataPacket(0x7128, {0x28, 0x01}, 0x00);
    ASSERT_EQ(SendPacket(m_device.get(), packet), 0u);
    ASSERT_EQ(SendPacket(m_device.get(), packet), 0u);  // the PC's resend: a repeat, answered at once
    m_printer.SendMessage(0x1234, {0x34});
    EXPECT_EQ(ReceivePacket(m_device.get()).packet, DataPacket(0x1234, {0x34}, 0x00));
    // A receive that gives up before the late ACK is due times out; both ACKs stay queued.
    EXPECT_EQ(ReceivePacket(m_device.get()).error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(Counters().queuedToPc, 2u);
}

TEST_F(SimulatedPrinterFaultTest, ACollidedSendIsNotTaken) {
    const Bytes packet = DataPacket(0x7128, {0x28, 0x01}, 0x00);
    m_printer.ScriptFault(Fault::Collision);
    EXPECT_EQ(SendPacket(m_device.get(), packet), LINK_ERROR_COLLISION);
    simprinter::PrinterCounters counters = Counters();
    EXPECT_EQ(counters.collisions, 1u);
    EXPECT_EQ(counters.packetsFromPc, 0u);
    EXPECT_EQ(counters.queuedToPc, 0u);
    EXPECT_TRUE(m_printer.State().messagesFromPc.empty());

    // Sent again with the same bit, it is a new packet to the printer, not a repeat.
    EXPECT_EQ(SendPacket(m_device.get(), packet), 0u);
    EXPECT_EQ(Drain(), std::vector<Bytes>{{0x06}});
    counters = Counters();
    EXPECT_EQ(counters.repeatedPackets, 0u);
    EXPECT_EQ(m_printer.State().messagesFromPc.size(), 1u);
}

TEST_F(SimulatedPrinterFaultTest, RepeatedAndGarbagePacketsToThePc) {
    const Bytes reply = DataPacket(0x7128, {0x28, 0x01}, 0x00);
    m_printer.ScriptFault(Fault::RepeatedPacket);
    m_printer.SendMessage(0x7128, {0x28, 0x01});
    EXPECT_EQ(Drain(), std::vector<Bytes>({reply, reply}));

    m_printer.ScriptFault(Fault::Garbage);
    m_printer.SendMessage(0x7128, {0x28, 0x01});
    const std::vector<Bytes> packets = Drain();
    ASSERT_EQ(packets.size(), 2u);
    // The garbage fails the PC's length check; the real packet follows with the next bit.
    const Bytes& garbage = packets[0];
    const DWORD length = static_cast<DWORD>(garbage.size());
    EXPECT_EQ(ClassifyReceivedByte(garbage[0]), ReceivedKind::ShortForm);
    EXPECT_EQ(CheckDataPacketLength(ReceivedDataFrame(garbage.data(), length), length), DATA_LEN_ERROR);
    EXPECT_EQ(packets[1], DataPacket(0x7128, {0x28, 0x01}, 0x80));
}

TEST_F(SimulatedPrinterFaultTest, ADeviceErrorStrikesTheNthCallOfItsCode) {
    struct Case {
        const char* what;
        DWORD code;
        DWORD error;
    };
    const Case cases[] = {
        {"send", IOCTL_LINK_SEND_PACKET, ERROR_GEN_FAILURE},
        {"receive", IOCTL_LINK_RECEIVE_PACKET, ERROR_IO_DEVICE},
        {"check power", IOCTL_LINK_CHECK_POWER, ERROR_ACCESS_DENIED},
        {"power on", IOCTL_LINK_POWER_ON, ERROR_NOT_READY},
        {"rx pattern", IOCTL_LINK_RX_PATTERN, ERROR_INVALID_PARAMETER},
    };
    BYTE bit = 0;
    auto call = [&](DWORD code) -> DWORD {
        if (code == IOCTL_LINK_SEND_PACKET) {
            const DWORD error = SendPacket(m_device.get(), DataPacket(0x7128, {0x28, 0x01}, bit));
            if (error == 0) bit ^= SEQUENCE_BIT;
            return error;
        }
        if (code == IOCTL_LINK_RECEIVE_PACKET) {
            m_printer.SendMessage(0x7128, {0x28, 0x01});
            const DWORD error = ReceivePacket(m_device.get()).error;
            Drain();
            return error;
        }
        Bytes out;
        return Control(m_device.get(), code, Word(0x01020304), &out, 4);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned takenBefore = Counters().packetsFromPc;
        m_printer.ScriptDeviceError(c.code, 2, c.error);
        EXPECT_EQ(call(c.code), 0u);
        EXPECT_EQ(call(c.code), c.error);
        EXPECT_EQ(call(c.code), 0u);
        if (c.code == IOCTL_LINK_SEND_PACKET) {
            // The failed send took nothing: two packets taken, two ACKs.
            EXPECT_EQ(Counters().packetsFromPc, takenBefore + 2);
            EXPECT_EQ(Drain().size(), 2u);
        }
    }
    EXPECT_EQ(Counters().deviceErrors, 5u);
}

TEST_F(SimulatedPrinterFaultTest, ContractFaultsBreakTheNextReceiveAnswer) {
    m_printer.SendMessage(0x7128, {0x28, 0x01});
    m_printer.ScriptFault(Fault::LengthAboveMax);
    ReceiveAnswer answer = ReceivePacket(m_device.get());
    EXPECT_EQ(answer.error, 0u);
    EXPECT_EQ(answer.ulLength, MAX_PACKET_SIZE + 1);
    EXPECT_EQ(answer.returned, sizeof(DRIVER_PACKET));

    m_printer.ScriptFault(Fault::LengthAboveReturned);
    answer = ReceivePacket(m_device.get());
    EXPECT_EQ(answer.error, 0u);
    EXPECT_GT(answer.ulLength, answer.returned);

    // Neither took the packet that was waiting.
    EXPECT_EQ(Drain(), std::vector<Bytes>{DataPacket(0x7128, {0x28, 0x01}, 0x00)});
    EXPECT_EQ(Counters().brokenAnswers, 2u);
}

// Which of count packets got their ACK, with LostAck at 30 % from seed.
std::vector<bool> AckedUnderLoss(std::uint32_t seed, int count) {
    simprinter::SimulatedPrinterOptions options = TestPrinterOptions(std::make_shared<RecordingModel>());
    options.seed = seed;
    SimulatedPrinter printer(options);
    DeviceHandle device(printer.Path());
    printer.SetFaultRate(Fault::LostAck, 0.3);
    std::vector<bool> acked;
    BYTE bit = 0;
    for (int i = 0; i < count; ++i, bit ^= SEQUENCE_BIT) {
        EXPECT_EQ(SendPacket(device.get(), DataPacket(0x7128, {0x28, 0x01}, bit)), 0u);
        const bool queued = printer.State().counters.queuedToPc != 0;
        if (queued) ReceivePacket(device.get());
        acked.push_back(queued);
    }
    return acked;
}

TEST(SimulatedPrinterFaultRates, AreReproducibleFromTheSeed) {
    const std::vector<bool> first = AckedUnderLoss(7, 64);
    EXPECT_EQ(AckedUnderLoss(7, 64), first);
    EXPECT_NE(AckedUnderLoss(8, 64), first);
    const long lost = std::count(first.begin(), first.end(), false);
    EXPECT_GT(lost, 5);
    EXPECT_LT(lost, 40);
}

TEST_F(SimulatedPrinterFaultTest, ClearFaultsEndsRatesAndScripts) {
    m_printer.SetFaultRate(Fault::Collision, 1.0);
    m_printer.SetDeviceErrorRate(IOCTL_LINK_POWER_ON, 1.0, ERROR_NOT_READY);
    m_printer.ScriptFault(Fault::LostAck, 3);
    EXPECT_EQ(SendPacket(m_device.get(), DataPacket(0x7128, {0x28, 0x01}, 0x00)), LINK_ERROR_COLLISION);
    EXPECT_EQ(Control(m_device.get(), IOCTL_LINK_POWER_ON), static_cast<DWORD>(ERROR_NOT_READY));
    m_printer.ClearFaults();
    EXPECT_EQ(SendPacket(m_device.get(), DataPacket(0x7128, {0x28, 0x01}, 0x00)), 0u);
    EXPECT_EQ(Control(m_device.get(), IOCTL_LINK_POWER_ON), 0u);
    EXPECT_EQ(Drain(), std::vector<Bytes>{{0x06}});
}

}  // namespace
}  // namespace simprinter_tests
