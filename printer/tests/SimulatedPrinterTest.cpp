// The simulated printer as a protocol peer: how it reads the PC's packets, its default model,
// its own messages, its state, and its stop.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LinkDeviceCalls.h"
#include "PrinterTestSupport.h"
#include "printer/SimulatedPrinter.h"

namespace simprinter_tests {
namespace {

using namespace device_tests;

using simprinter::PcMessage;
using simprinter::SimulatedPrinter;
using std::chrono::milliseconds;

// These tests act as the PC: they open the printer's device path through ordinary Win32 handles,
// send raw packets, read back what is queued for the PC, and compare that with the printer's
// counters and recorded messages. Most run on a shared fixture whose model only records, so the
// queue holds ACKs and whatever the test itself makes the printer send. The ones that need another
// model, a blocked receive or control of the printer's lifetime build their own. Sequence bits
// carry over within a test, so the order of its sends matters: a packet with the bit of the last
// accepted one counts as a repeat.
const milliseconds kPatience{10000};

// A printer with a silent recording model, and the PC's two handles on it.
class SimulatedPrinterTest : public ::testing::Test {
protected:
    // Declaration order matters: the printer is built with this model and the handles open the
    // printer's path, so they must follow in this order. Destruction runs in reverse, so both
    // handles go before the printer.
    std::shared_ptr<RecordingModel> m_model = std::make_shared<RecordingModel>();
    SimulatedPrinter m_printer{TestPrinterOptions(m_model)};
    // Two handles to one printer: what is sent through this one is acknowledged on the other,
    // because the queue toward the PC belongs to the printer and not to the handle.
    DeviceHandle m_send{m_printer.Path()};
    DeviceHandle m_receive{m_printer.Path()};

    // The handles are checked here because ASSERT macros cannot be used in a constructor; a fatal
    // failure in SetUp also keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(m_send.valid());
        ASSERT_TRUE(m_receive.valid());
    }

    DWORD Send(const Bytes& packet) { return SendPacket(m_send.get(), packet); }
    // A failed read is reported but does not end the test, as ASSERT needs a function returning
    // void; the caller then compares whatever packet came back.
    Bytes Receive() {
        const ReceiveAnswer answer = ReceivePacket(m_receive.get());
        EXPECT_EQ(answer.error, 0u);
        return answer.packet;
    }
    // Nothing is waiting for the PC: the send call queues its ACKs before it returns, so this
    // needs no waiting.
    unsigned Queued() const { return m_printer.State().counters.queuedToPc; }
};

// The path exists just as long as the printer object: opening it fails before construction, works
// inside the block and fails again after it. This test takes the default path, so nothing else may
// own that path while it runs.
TEST(SimulatedPrinterPath, DefaultsToTheDocumentedPath) {
    EXPECT_EQ(std::wstring(simprinter::kDefaultSimulatedPrinterPath), L"\\\\.\\SimPrinter0");
    EXPECT_EQ(OpenLinkDevice(L"\\\\.\\SimPrinter0"), INVALID_HANDLE_VALUE);
    {
        SimulatedPrinter printer;
        EXPECT_EQ(printer.Path(), simprinter::kDefaultSimulatedPrinterPath);
        DeviceHandle device(L"\\\\.\\SimPrinter0");
        EXPECT_TRUE(device.valid());
        EXPECT_EQ(printer.State().counters.openHandles, 1u);
    }
    EXPECT_EQ(OpenLinkDevice(L"\\\\.\\SimPrinter0"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A second printer takes the next free path; one on a path in use is refused, and the first
// goes on; a path given free again is the next printer's.
TEST(SimulatedPrinterPath, PrintersSitSideBySideAndNeverReplaceOneAnother) {
    auto first = std::make_unique<SimulatedPrinter>();
    SimulatedPrinter second;
    EXPECT_EQ(first->Path(), L"\\\\.\\SimPrinter0");
    EXPECT_EQ(second.Path(), L"\\\\.\\SimPrinter1");
    simprinter::SimulatedPrinterOptions taken;
    taken.path = L"\\\\.\\SimPrinter0";
    try {
        SimulatedPrinter clash(taken);
        ADD_FAILURE() << "a printer opened on a path in use";
    } catch (const simprinter::PrinterPathInUse& e) {
        EXPECT_NE(std::string(e.what()).find("\\\\.\\SimPrinter0 is in use"), std::string::npos) << e.what();
    }
    {
        DeviceHandle device(first->Path());
        ASSERT_TRUE(device.valid());
        EXPECT_EQ(first->State().counters.openHandles, 1u);
        EXPECT_EQ(second.State().counters.openHandles, 0u);
    }
    first.reset();
    SimulatedPrinter third;
    EXPECT_EQ(third.Path(), L"\\\\.\\SimPrinter0");
}

// The packets form one running conversation, so rows cannot be reordered freely. Accepted ones
// carry bits 0x00, 0x80, 0x00, 0x80 in their last byte, and the ACK repeats the bit as 0x06 or
// 0x86. The other seven bits are the byte sum: 0xF0+0x03+0x71+0x28+0x01 is 0x18D, which leaves
// 0x0D, or 0x8D with the bit set. A type's low byte is also the first data byte, so type 0x7128
// arrives with data 0x28, 0x01.
TEST_F(SimulatedPrinterTest, PacketsAreReadAsTheReceiveSideReadsFirstBytes) {
    struct Case {
        const char* what;
        Bytes packet;
        bool acknowledged;
        BYTE ack;
        WORD type;  // of the message it completes, when acknowledged
        Bytes data;
    };
    // Sequence bits alternate from one accepted packet to the next.
    const Case cases[] = {
        {"long form", {0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D}, true, 0x06, 0x7128, {0x28, 0x01}},
        {"short form", {0xF3, 0x12, 0x34, 0x05, 0xBE}, true, 0x86, 0x1234, {0x34, 0x05}},
        {"0xE7 completes a message", {0xE7, 0x02, 0x55, 0x66, 0x24}, true, 0x06, 0x5566, {0x66}},
        {"length byte 4, packet of 8", {0xF0, 0x04, 1, 2, 3, 4, 5, 0x80}, false, 0, 0, {}},
        {"length byte 0", {0xF0, 0x00, 0x80}, false, 0, 0, {}},
        {"short form one byte short", {0xF3, 0x12, 0x34, 0x85}, false, 0, 0, {}},
        {"a lone header", {0xF0}, false, 0, 0, {}},
        {"an ACK from the PC", {0x86}, false, 0, 0, {}},
        // Not acknowledged, so the PC sends it again; it took no sequence bit.
        {"wrong checksum", {0xF0, 0x03, 0x71, 0x28, 0x01, 0x80 | 0x55}, false, 0, 0, {}},
        {"short form, wrong checksum", {0xF3, 0x12, 0x34, 0x05, 0xBF}, false, 0, 0, {}},
        {"sent again, right", {0xF0, 0x03, 0x71, 0x28, 0x01, 0x8D}, true, 0x86, 0x7128, {0x28, 0x01}},
    };
    size_t delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Send(c.packet), 0u);
        if (!c.acknowledged) {
            // Earlier ACKs have been read by now, so an empty queue proves that this packet drew
            // no answer.
            EXPECT_EQ(Queued(), 0u);
            continue;
        }
        EXPECT_EQ(Receive(), Bytes{c.ack});
        // The model may be called later than the ACK is queued, so the test waits for the running
        // total before it looks at the newest message.
        const std::vector<PcMessage> messages = m_model->Wait(++delivered, kPatience);
        ASSERT_EQ(messages.size(), delivered);
        EXPECT_EQ(messages.back().type, c.type);
        EXPECT_EQ(messages.back().data, c.data);
        EXPECT_EQ(messages.back().packets, std::vector<Bytes>{c.packet});
    }
    const simprinter::PrinterCounters counters = m_printer.State().counters;
    // Four malformed packets, two bad checksums, one ACK and four accepted packets make up the
    // eleven sent. An ACK from the PC counts as neither invalid nor acknowledged.
    EXPECT_EQ(counters.invalidPackets, 4u);
    EXPECT_EQ(counters.checksumFailures, 2u);
    EXPECT_EQ(counters.acksFromPc, 1u);
    EXPECT_EQ(counters.packetsFromPc, 11u);
    EXPECT_EQ(counters.acksSent, 4u);
}

// A lost ACK makes the PC send the same packet again. The printer must answer with the same bit,
// 0x86 both times, or the PC would go on repeating, yet it must not record a second message.
TEST_F(SimulatedPrinterTest, ARepeatIsAcknowledgedAgainButDeliveredOnce) {
    const Bytes packet = DataPacket(0x7128, {0x28, 0x01}, 0x80);
    ASSERT_EQ(Send(packet), 0u);
    ASSERT_EQ(Send(packet), 0u);
    EXPECT_EQ(Receive(), Bytes{0x86});
    EXPECT_EQ(Receive(), Bytes{0x86});
    const simprinter::PrinterState state = m_printer.State();
    EXPECT_EQ(state.messagesFromPc.size(), 1u);
    EXPECT_EQ(state.counters.repeatedPackets, 1u);
}

TEST_F(SimulatedPrinterTest, SynAndResetAckRestartTheReceiveSequence) {
    // Each restart lets a packet with the last accepted bit through as a new message.
    const Bytes packet = DataPacket(0x7128, {0x28, 0x01}, 0x00);
    ASSERT_EQ(Send(packet), 0u);
    EXPECT_EQ(Receive(), Bytes{0x06});

    // The SYN is acknowledged: the PC waits for an ACK of every packet it sends.
    ASSERT_EQ(Send({SYN, 0x00, 0x00}), 0u);
    EXPECT_EQ(Receive(), Bytes{0x06});
    ASSERT_EQ(Send(packet), 0u);
    EXPECT_EQ(Receive(), Bytes{0x06});

    // A ResetAck also drops the message half received.
    ASSERT_EQ(Send(DataPacket(0x5000, {0x00, 0xAA}, 0x80, STX_M)), 0u);
    EXPECT_EQ(Receive(), Bytes{0x86});
    ASSERT_EQ(Control(m_send.get(), IOCTL_LINK_RESET_ACK), 0u);
    // Bit 0x80 was also the last one accepted, so without the reset this packet would be
    // acknowledged as a repeat and lost.
    ASSERT_EQ(Send(DataPacket(0x6000, {0x00, 0xBB}, 0x80)), 0u);
    EXPECT_EQ(Receive(), Bytes{0x86});

    const simprinter::PrinterState state = m_printer.State();
    ASSERT_EQ(state.messagesFromPc.size(), 3u);
    EXPECT_EQ(state.messagesFromPc[2].type, 0x6000);
    EXPECT_EQ(state.messagesFromPc[2].data, Bytes({0x00, 0xBB}));
    EXPECT_EQ(state.counters.synsFromPc, 1u);
    EXPECT_EQ(state.counters.repeatedPackets, 0u);
    EXPECT_EQ(state.resetAckCount, 1u);
}

// Three packets in a row carry bit 0. The ResetAck lets the second through, and the power-on
// message itself lets the third through; otherwise 0x0102 would count as a repeat and only three
// messages would be recorded.
TEST_F(SimulatedPrinterTest, APowerOnMessageRestartsTheSequenceAfterItsFirstPacket) {
    // The PC's side of it: ResetAck, the power-on packet with bit 0, and bit 0 again after its
    // ACK.
    ASSERT_EQ(Send(DataPacket(0x0101, {0x01}, 0x00)), 0u);
    ASSERT_EQ(Control(m_send.get(), IOCTL_LINK_RESET_ACK), 0u);
    ASSERT_EQ(Send(DataPacket(simprinter::kPowerOnMessageType, {0xF4, 0x22}, 0x00)), 0u);
    ASSERT_EQ(Send(DataPacket(0x0102, {0x02}, 0x00)), 0u);
    ASSERT_EQ(Send(DataPacket(0x0103, {0x03}, 0x80)), 0u);
    const simprinter::PrinterState state = m_printer.State();
    ASSERT_EQ(state.messagesFromPc.size(), 4u);
    EXPECT_EQ(state.messagesFromPc[1].type, simprinter::kPowerOnMessageType);
    EXPECT_EQ(state.messagesFromPc[2].type, 0x0102);
    EXPECT_EQ(state.counters.repeatedPackets, 0u);
}

TEST_F(SimulatedPrinterTest, AMessagePastTheLimitIsAcknowledgedButDropped) {
    // Five full STX_M packets carry 1270 data bytes, past any message record.
    BYTE bit = 0;
    // The bit flips after each packet, giving 0x00, 0x80, 0x00, 0x80, 0x00, so the closing packet
    // below goes out with 0x80 and the following message with 0x00.
    for (int i = 0; i < 5; ++i, bit ^= SEQUENCE_BIT) {
        ASSERT_EQ(Send(DataPacket(0x1234, MessageData(0x1234, MAX_PACKET_DATA), bit, STX_M)), 0u);
    }
    ASSERT_EQ(Send(DataPacket(0x1234, {0x01}, bit)), 0u);
    const simprinter::PrinterState state = m_printer.State();
    // All six packets are acknowledged even though their message is dropped, since the PC would
    // otherwise keep resending them. The message counts once as oversize, not once per packet.
    EXPECT_EQ(state.counters.acksSent, 6u);
    EXPECT_EQ(state.counters.oversizeMessages, 1u);
    EXPECT_TRUE(state.messagesFromPc.empty());

    // The next message is whole again.
    ASSERT_EQ(Send(DataPacket(0x7128, {0x28, 0x01}, bit ^ SEQUENCE_BIT)), 0u);
    EXPECT_EQ(m_printer.State().messagesFromPc.size(), 1u);
}

TEST_F(SimulatedPrinterTest, ThePrintersSequenceBitAlternatesAcrossMessages) {
    // At 254 data bytes to a packet, 300 bytes need two packets, with bits 0x00 and 0x80. The next
    // message goes on with 0x00 instead of starting afresh, and the empty one after it takes 0x80.
    m_printer.SendMessage(0x1234, MessageData(0x1234, 300));
    m_printer.SendMessage(0x7128, {0x28, 0x01});
    Bytes bits;
    for (int i = 0; i < 3; ++i) bits.push_back(Receive().back() & SEQUENCE_BIT);
    EXPECT_EQ(bits, Bytes({0x00, 0x80, 0x00}));
    // A message of no data is its type byte alone.
    m_printer.SendMessage(0x4200, {});
    const Bytes empty = Receive();
    // The length byte is 1 because it counts the type byte. 0xF0+0x01+0x42 is 0x133, which leaves
    // 0x33, and the sequence bit makes it 0xB3.
    EXPECT_EQ(empty, Bytes({STX, 0x01, 0x42, static_cast<BYTE>(((STX + 1 + 0x42) & 0x7F) | 0x80)}));
}

// No checksum or sequence bit is added to a raw packet. Empty input and input one byte above the
// driver's buffer size are refused, and the empty queue at the end shows that neither was queued.
TEST_F(SimulatedPrinterTest, RawPacketsGoOutAsGiven) {
    EXPECT_TRUE(m_printer.SendRawPacket({SYN, 0x01, 0x02}));
    EXPECT_FALSE(m_printer.SendRawPacket({}));
    EXPECT_FALSE(m_printer.SendRawPacket(Bytes(DRIVER_PACKET_DATA_SIZE + 1, 0xF0)));
    EXPECT_EQ(Receive(), Bytes({SYN, 0x01, 0x02}));
    EXPECT_EQ(Queued(), 0u);
}

TEST_F(SimulatedPrinterTest, PowerStateIsAnyByteATestForces) {
    m_printer.ForcePowerState(7);
    Bytes power;
    ASSERT_EQ(Control(m_send.get(), IOCTL_LINK_CHECK_POWER, {}, &power, 1), 0u);
    EXPECT_EQ(power, Bytes{7});
}

// The reply is sent from inside the model's callback, so reading the ACK first proves the order.
// Type 0x2001 shows up only as its high byte 0x20, since the low byte travels in the data, here
// 0xAB. The replaced model must have seen nothing.
TEST_F(SimulatedPrinterTest, TheModelIsReplaceableAndCalledAfterTheLastAck) {
    auto answering = std::make_shared<RecordingModel>();
    answering->reply = [](const PcMessage& message, simprinter::IPrinterPort& printer) {
        printer.SendMessage(static_cast<WORD>(message.type + 1), {0xAB});
    };
    m_printer.SetModel(answering);
    ASSERT_EQ(Send(DataPacket(0x2000, {0x00}, 0x00)), 0u);
    EXPECT_EQ(Receive(), Bytes{0x06});
    const Bytes reply = Receive();
    ASSERT_EQ(reply.size(), 5u);
    EXPECT_EQ(reply[2], 0x20);
    EXPECT_EQ(reply[3], 0xAB);
    EXPECT_EQ(answering->Wait(1, kPatience).size(), 1u);
    EXPECT_TRUE(m_model->Wait(0, kPatience).empty());
}

// A model that says it never answers is never called; the printer still keeps what it took.
TEST_F(SimulatedPrinterTest, AModelThatNeverAnswersIsNotCalledButTheMessageIsKept) {
    class Mute final : public simprinter::IPrinterModel {
    public:
        // Atomic, so that a call made from another thread would still be counted without a data
        // race.
        std::atomic<int> calls{0};
        void OnMessage(const PcMessage&, simprinter::IPrinterPort&) override { ++calls; }
        bool Answers() const override { return false; }
    };
    auto mute = std::make_shared<Mute>();
    m_printer.SetModel(mute);
    ASSERT_EQ(Send(DataPacket(0x2000, {0x00, 0x11}, 0x00)), 0u);
    EXPECT_EQ(Receive(), Bytes{0x06});
    // Waiting for idle first gives a wrongly made call time to happen, so the zero below means
    // something.
    EXPECT_TRUE(m_printer.WaitUntilIdle(kPatience));
    EXPECT_EQ(mute->calls.load(), 0);
    const simprinter::PrinterState state = m_printer.State();
    ASSERT_EQ(state.messagesFromPc.size(), 1u);
    EXPECT_EQ(state.messagesFromPc[0].data, (std::vector<BYTE>{0x00, 0x11}));
    EXPECT_EQ(Queued(), 0u);
}

// The default model, message by message: what the PC sends, and what comes back after its ACK.
TEST(EchoPrinterModel, AnswersEachMessageAsDocumented) {
    SimulatedPrinter printer(TestPrinterOptions());
    DeviceHandle device(printer.Path());
    ASSERT_TRUE(device.valid());
    struct Case {
        const char* what;
        WORD type;
        Bytes data;
        std::vector<Bytes> replies;  // the packets after the ACKs
    };
    const Bytes big = MessageData(0x3456, 300);
    const Case cases[] = {
        {"an echo", 0x1234, {0x34, 0x55}, {DataPacket(0x1234, {0x34, 0x55}, 0x00)}},
        {"the request brings the reply hint", simprinter::kReplyHintRequestType, {0x27},
         {{0xF0, 0x03, 0x71, 0x28, 0x01, 0x8D}}},
        {"the reply hint itself is not answered", simprinter::kReplyHintType, {0x28, 0x01}, {}},
        {"several packets out bring several in", 0x3456, big, {}},
    };
    BYTE bit = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t sent = 0;
        do {
            const size_t n = std::min<size_t>(MAX_PACKET_DATA, c.data.size() - sent);
            const Bytes piece(c.data.data() + sent, c.data.data() + sent + n);
            sent += n;
            ASSERT_EQ(SendPacket(device.get(), DataPacket(c.type, piece, bit,
                                                          sent < c.data.size() ? STX_M : STX)),
                      0u);
            EXPECT_EQ(ReceivePacket(device.get()).packet, Bytes{static_cast<BYTE>(ACK | bit)});
            bit ^= SEQUENCE_BIT;
        } while (sent < c.data.size());
        ASSERT_TRUE(printer.WaitUntilIdle(kPatience));
        if (c.data.size() > MAX_PACKET_DATA) {
            // Read back as the PC's receive side assembles it.
            const Bytes first = ReceivePacket(device.get()).packet;
            const Bytes last = ReceivePacket(device.get()).packet;
            ASSERT_EQ(first.size(), MAX_PACKET_SIZE);
            EXPECT_EQ(first[0], STX_M);
            EXPECT_EQ(last[0], STX);
            Bytes echoed(first.begin() + 3, first.end() - 1);
            echoed.insert(echoed.end(), last.begin() + 2, last.end() - 1);
            EXPECT_EQ(echoed, c.data);
        }
        for (const Bytes& reply : c.replies) EXPECT_EQ(ReceivePacket(device.get()).packet, reply);
        EXPECT_EQ(printer.State().counters.queuedToPc, 0u);
    }
}

TEST(SimulatedPrinterStop, WakesABlockedReceiveAndRefusesEverythingAfter) {
    SimulatedPrinter printer(TestPrinterOptions(std::make_shared<RecordingModel>(), INFINITE));
    DeviceHandle device(printer.Path());
    ASSERT_TRUE(device.valid());
    ReceiveAnswer answer;
    std::thread receiving([&] { answer = ReceivePacket(device.get()); });
    // Stop must find the receive already blocked; if it ran first, the test would only show that a
    // late receive is refused.
    ASSERT_TRUE(printer.WaitForReceivesInProgress(1, kPatience));
    printer.Stop();
    // Joining comes before reading the answer, which the other thread writes.
    receiving.join();
    EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));

    EXPECT_EQ(Control(device.get(), IOCTL_LINK_POWER_ON),
              static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(OpenLinkDevice(printer.Path()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    printer.Stop();  // again: nothing more to do
}

// A plain HANDLE is used so that it stays open past the block. After the printer is destroyed it
// reports a disconnected device instead of an invalid handle, and its owner must still close it.
TEST(SimulatedPrinterStop, HandlesOutliveThePrinterObject) {
    HANDLE device = INVALID_HANDLE_VALUE;
    {
        SimulatedPrinter printer(TestPrinterOptions());
        device = OpenLinkDevice(printer.Path());
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(ReceivePacket(device).error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_TRUE(CloseHandle(device));
}

}  // namespace
}  // namespace simprinter_tests
