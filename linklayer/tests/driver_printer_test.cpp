// Two driver instances, the send thread's and the receive thread's, on one simulated printer:
// what the driver layer sees of the printer and of each of its faults.

#include <gtest/gtest.h>

#include <vector>

#include "TraceCapture.h"
#include "driver/Driver_AL.h"
#include "printer/SimulatedPrinter.h"
#include "linkdriver/LinkDevice.h"
#include "linklayer/PacketFormat.h"
#include "trace/TraceChannel.h"

namespace {

using simprinter::Fault;

const wchar_t kPath[] = L"\\\\.\\SimPrinterDriverTest";

// Takes messages without answering, so what the receiver reads is an acknowledgement or something
// the test itself had the printer send.
class SilentModel : public simprinter::IPrinterModel {
public:
    void OnMessage(const simprinter::PcMessage&, simprinter::IPrinterPort&) override {}
};

class DriverPrinterTest : public ::testing::Test {
protected:
    // The printer is set up on kPath before the sender opens that path, and the receiver is
    // duplicated from the sender, so this order matters.
    DriverPrinterTest() : channel(L"LLBIN_TRACE") {
        simprinter::SimulatedPrinterOptions options;
        options.path = kPath;
        options.model = std::make_shared<SilentModel>();
        printer = std::make_unique<simprinter::SimulatedPrinter>(options);
        sender = CreateDriverInstance(kPath, &channel, &pair);
        // As the link makes its receive side's instance.
        receiver = DuplicateDriverInstance(*sender, &channel);
    }
    // Reverse of construction: the duplicate goes first, then the instance it was made from, and
    // the printer stops once neither is left. channel and pair, which the instances were given,
    // are members and so outlive this body.
    ~DriverPrinterTest() override {
        ReleaseDriverInstance(receiver);
        ReleaseDriverInstance(sender);
        printer->Stop();
    }

    // Type and data are fixed; the sequence bit alone varies, so a difference between two
    // acknowledgements comes from that bit.
    std::vector<BYTE> Packet(BYTE bit) {
        const BYTE data[] = {0x28, 0x01};
        BYTE buffer[MAX_PACKET_SIZE];
        const unsigned length = BuildDataPacket(buffer, STX, 0x7128, data, 2, bit);
        return std::vector<BYTE>(buffer, buffer + length);
    }
    bool Send(const std::vector<BYTE>& packet) { return sender->SendPacket(packet.data(), DWORD(packet.size())); }
    // Returns just the bytes received. The driver's exceptions pass through, which lets a test
    // expect TimeOutException for a quiet line.
    std::vector<BYTE> Receive() {
        BYTE buffer[MAX_PACKET_SIZE];
        DWORD length = 0;
        receiver->ReceivePacket(buffer, length);
        return std::vector<BYTE>(buffer, buffer + length);
    }

    // Members are built in this order and destroyed in reverse, so the capture is there before the
    // channel is built and until after it is gone.
    TraceCapture trace;
    CTraceChannel channel;
    DriverPair pair;
    std::unique_ptr<simprinter::SimulatedPrinter> printer;
    Driver_AL* sender = nullptr;
    Driver_AL* receiver = nullptr;
};

// The acknowledgement is 0x06 with the packet's sequence bit added: bit 0x00 gives 0x06, bit 0x80
// gives 0x06 | 0x80 = 0x86.
TEST_F(DriverPrinterTest, AFramedPacketIsAcknowledgedWithItsSequenceBit) {
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    EXPECT_TRUE(Send(Packet(0x00)));
    EXPECT_EQ(Receive(), std::vector<BYTE>{0x06});
    EXPECT_TRUE(Send(Packet(0x80)));
    EXPECT_EQ(Receive(), std::vector<BYTE>{0x86});
    EXPECT_THROW(Receive(), TimeOutException);  // the line is quiet again
}

// The first packet takes 254 of the 300 data bytes, leaving 46 for the last one, which is 3 + 46 =
// 49 bytes long.
TEST_F(DriverPrinterTest, A300BytePrinterMessageComesAsSTXMAndSTX) {
    std::vector<BYTE> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i);
    printer->SendMessage(0x4C00, data);
    const auto first = Receive();
    const auto last = Receive();
    ASSERT_EQ(first.size(), MAX_PACKET_SIZE);
    EXPECT_EQ(first[0], STX_M);
    EXPECT_EQ(first[1], 0xFF);
    EXPECT_EQ(first[2], 0x4C);
    ASSERT_EQ(last.size(), 3u + (300 - 254));
    EXPECT_EQ(last[0], STX);
    EXPECT_EQ(last[1], 300 - 254);
    // The sequence bit travels in a packet's last byte and flips from one packet to the next,
    // within one message too.
    EXPECT_NE(first.back() & SEQUENCE_BIT, last.back() & SEQUENCE_BIT);
    const DataPacketFrame frame = ReceivedDataFrame(last.data(), DWORD(last.size()));
    EXPECT_EQ(CheckDataPacketLength(frame, DWORD(last.size())), PACKET_OK);
}

// The faults run one after another on the same line, so each step must read everything its fault
// produced, or the next step would receive the leftovers.
TEST_F(DriverPrinterTest, EachFaultShowsUpAsTheDriverLayerTellsIt) {
    printer->ScriptFault(Fault::LostAck);
    EXPECT_TRUE(Send(Packet(0x00)));
    EXPECT_THROW(Receive(), TimeOutException);

    printer->ScriptFault(Fault::DoubledAck);
    EXPECT_TRUE(Send(Packet(0x80)));
    EXPECT_EQ(Receive(), std::vector<BYTE>{0x86});
    EXPECT_EQ(Receive(), std::vector<BYTE>{0x86});

    printer->SetLateAckDelay(std::chrono::milliseconds(120));
    printer->ScriptFault(Fault::LateAck);
    EXPECT_TRUE(Send(Packet(0x00)));
    EXPECT_THROW(Receive(), TimeOutException);  // not within the receive time-out ...
    std::vector<BYTE> late;
    // Each empty Receive ends in a time-out, which is swallowed here; the limit of 20 tries makes
    // a missing ACK fail the comparison below instead of looping forever.
    for (int i = 0; i < 20 && late.empty(); ++i) {
        try {
            late = Receive();
        } catch (const TimeOutException&) {
        }
    }
    EXPECT_EQ(late, std::vector<BYTE>{0x06});  // ... but later

    printer->ScriptFault(Fault::RepeatedPacket);
    printer->SendMessage(0x0102, {0x02});
    // The driver layer hands up both copies unchanged; telling a repeat from a new packet is left
    // to the code above it.
    const auto once = Receive();
    EXPECT_EQ(Receive(), once);

    printer->ScriptFault(Fault::Garbage);
    printer->SendMessage(0x0103, {0x03});
    // Garbage is returned like any other packet and fails only at the length check. The intact
    // packet follows it, hence the second Receive.
    const auto garbage = Receive();
    ASSERT_FALSE(garbage.empty());
    const DataPacketFrame frame = ReceivedDataFrame(garbage.data(), DWORD(garbage.size()));
    EXPECT_EQ(CheckDataPacketLength(frame, DWORD(garbage.size())), DATA_LEN_ERROR);
    EXPECT_EQ(Receive()[0], STX);

    printer->ScriptFault(Fault::Collision);
    // A collision is reported by a false result, not by an exception, unlike the device error
    // scripted further down.
    EXPECT_FALSE(Send(Packet(0x80)));
    EXPECT_TRUE(trace.Contains(L"DR:\t<=== Send Packet: COLLISION tp=0x20"));
    EXPECT_THROW(Receive(), TimeOutException);  // nothing went out, nothing is acknowledged

    printer->ScriptDeviceError(IOCTL_LINK_SEND_PACKET, 1, ERROR_IO_DEVICE);
    try {
        Send(Packet(0x80));
        // Reached only when Send returns normally, so a missing exception fails the test rather
        // than passing unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const DeviceIoException& e) {
        EXPECT_EQ(e.m_dwError, DWORD(ERROR_IO_DEVICE));
    }

    // No message is sent here: the scripted fault alone makes Receive fail. Both bad lengths,
    // above the maximum and above what was returned, surface as the same ERROR_INVALID_DATA.
    for (Fault fault : {Fault::LengthAboveMax, Fault::LengthAboveReturned}) {
        printer->ScriptFault(fault);
        try {
            Receive();
            ADD_FAILURE() << "no exception";
        } catch (const DeviceIoException& e) {
            EXPECT_EQ(e.m_dwError, DWORD(ERROR_INVALID_DATA));
        }
    }
}

// Power can be read back through the driver; the other commands are checked in the printer's own
// state. Their arguments differ, so a value landing in the wrong register would show.
TEST_F(DriverPrinterTest, PowerAndRegistersReachThePrinter) {
    sender->PowerOff();
    EXPECT_EQ(sender->CheckPower(), 0);
    sender->PowerOn();
    EXPECT_EQ(sender->CheckPower(), 1);
    sender->SendDeskew(0xA1B2C3D4);
    sender->SendRxPattern(0x55AA);
    sender->SendRxEnd();
    sender->ResetAck();
    const auto state = printer->State();
    EXPECT_EQ(state.deskew, 0xA1B2C3D4u);
    EXPECT_EQ(state.rxPattern, 0x55AAu);
    EXPECT_EQ(state.rxEndCount, 1u);
    EXPECT_EQ(state.resetAckCount, 1u);
}

}  // namespace
