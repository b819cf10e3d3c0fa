// The link device's contract over the device calls; instantiated per device elsewhere.

#include "DeviceContractSuite.h"

#include <chrono>
#include <thread>

#include "LinkDeviceCalls.h"
#include "linklayer/PacketFormat.h"

namespace device_tests {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Long enough for a loaded machine; only reached when something is wrong.
const milliseconds kPatience{10000};
// As long as kPatience, but as the DWORD of milliseconds that SetReceiveTimeout is given. Where a
// packet is due, a receive that runs this long has failed; where the request brings its own wait,
// this is the time-out that must not end the call.
const DWORD kPatientReceiveMs = 10000;

// Sends on one handle and receives on the other, so the ACK must reach a handle that did not send
// the packet. The ACK is 06 with the packet's sequence bit put in: 06 | 80 = 86.
TEST_P(LinkDeviceContract, EachDataPacketIsAcknowledgedWithItsSequenceBit) {
    Device().SetReceiveTimeout(kPatientReceiveMs);
    DeviceHandle sender(Device().DevicePath());
    DeviceHandle receiver(Device().DevicePath());
    ASSERT_TRUE(sender.valid());
    ASSERT_TRUE(receiver.valid());

    struct Case {
        WORD type;
        size_t dataBytes;
        BYTE sequenceBit;
        BYTE ack;
    };
    // The sequence bits alternate as the PC's packetizer sends them; the last is a full
    // 258-byte packet.
    const Case cases[] = {{0x7128, 2, 0x00, 0x06}, {0x7128, 2, 0x80, 0x86}, {0x1234, 254, 0x00, 0x06}};
    for (const Case& c : cases) {
        const Bytes packet = DataPacket(c.type, MessageData(c.type, c.dataBytes), c.sequenceBit);
        // The receive is issued after the send has returned, on the same thread. An ACK that is
        // ready earlier must therefore be kept for it, or the receive would end in its time-out.
        ASSERT_EQ(SendPacket(sender.get(), packet), static_cast<DWORD>(ERROR_SUCCESS));
        const ReceiveAnswer answer = ReceivePacket(receiver.get());
        ASSERT_EQ(answer.error, static_cast<DWORD>(ERROR_SUCCESS));
        // The call returns the whole structure even for an ACK of one byte; how much of it counts
        // shows in the packet, which is cut to that one byte.
        EXPECT_EQ(answer.returned, sizeof(DRIVER_PACKET));
        EXPECT_EQ(answer.packet, Bytes{c.ack});
    }
    // The ACKs show that the packets were taken; this shows what the printer made of them. The
    // full packet's 254 data bytes must come out whole, with the framing gone.
    const std::vector<simprinter::PcMessage> messages = Device().PcMessages(3, kPatience);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].type, 0x7128);
    EXPECT_EQ(messages[0].data, MessageData(0x7128, 2));
    EXPECT_EQ(messages[2].type, 0x1234);
    EXPECT_EQ(messages[2].data, MessageData(0x1234, 254));
}

// 300 data bytes do not fit one packet: 254 go out under STX_M, which leaves the message open, and
// the other 46 under STX, which ends it.
TEST_P(LinkDeviceContract, StxMAndStxFromThePcAreOneMessage) {
    Device().SetReceiveTimeout(kPatientReceiveMs);
    DeviceHandle device(Device().DevicePath());
    ASSERT_TRUE(device.valid());
    const Bytes data = MessageData(0x4321, 300);
    const Bytes first(data.begin(), data.begin() + MAX_PACKET_DATA);
    const Bytes rest(data.begin() + MAX_PACKET_DATA, data.end());
    ASSERT_EQ(SendPacket(device.get(), DataPacket(0x4321, first, 0x00, STX_M)), 0u);
    EXPECT_EQ(ReceivePacket(device.get()).packet, Bytes{0x06});
    // Goes out once the first packet's ACK has been read, and with the other bit: the same bit
    // again would mark it as a repeat of the first.
    ASSERT_EQ(SendPacket(device.get(), DataPacket(0x4321, rest, 0x80, STX)), 0u);
    EXPECT_EQ(ReceivePacket(device.get()).packet, Bytes{0x86});

    const std::vector<simprinter::PcMessage> messages = Device().PcMessages(1, kPatience);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, 0x4321);
    // Equality with all 300 bytes proves the join: a message handed over at the STX_M packet would
    // hold 254.
    EXPECT_EQ(messages[0].data, data);
    // One entry for each packet of the message, in the order they were sent.
    EXPECT_EQ(messages[0].sequenceBits, Bytes({0x00, 0x80}));
}

// The way back: the printer's side does the splitting, and the test takes the two packets apart by
// hand. It sends nothing between the two receives, so the second packet has to come without an ACK
// from the test.
TEST_P(LinkDeviceContract, A300BytePrinterMessageArrivesAsStxMThenStx) {
    Device().SetReceiveTimeout(kPatientReceiveMs);
    DeviceHandle device(Device().DevicePath());
    ASSERT_TRUE(device.valid());
    const Bytes data = MessageData(0x1234, 300);
    Device().PrinterSends(0x1234, data);

    const ReceiveAnswer first = ReceivePacket(device.get());
    const ReceiveAnswer last = ReceivePacket(device.get());
    ASSERT_EQ(first.error, 0u);
    ASSERT_EQ(last.error, 0u);
    ASSERT_EQ(first.packet.size(), MAX_PACKET_SIZE);
    // 300 - 254 = 46 data bytes and three of framing (STX, length, checksum), 49 in all. There is
    // no type byte to count here.
    ASSERT_EQ(last.packet.size(), 300u - MAX_PACKET_DATA + 3);

    // Framed as the PC's receive side reads it: the type byte in the first packet only.
    EXPECT_EQ(first.packet[0], STX_M);
    // The length byte counts the type byte and the data: 1 + 254 = 255. STX, the length itself and
    // the checksum are not in it.
    EXPECT_EQ(first.packet[1], 0xFF);
    EXPECT_EQ(first.packet[2], 0x12);
    EXPECT_EQ(Bytes(first.packet.begin() + 3, first.packet.end() - 1),
              Bytes(data.begin(), data.begin() + MAX_PACKET_DATA));
    EXPECT_EQ(last.packet[0], STX);
    // 46 data bytes and no type byte, which is why the data below starts at index 2 and not at 3.
    EXPECT_EQ(last.packet[1], 300 - MAX_PACKET_DATA);
    EXPECT_EQ(Bytes(last.packet.begin() + 2, last.packet.end() - 1),
              Bytes(data.begin() + MAX_PACKET_DATA, data.end()));
    for (const Bytes* packet : {&first.packet, &last.packet}) {
        const DWORD length = static_cast<DWORD>(packet->size());
        EXPECT_EQ(CheckDataPacketLength(ReceivedDataFrame(packet->data(), length), length), PACKET_OK);
        const BYTE sum = PacketChecksum(packet->data(), length - 1);
        // The last byte holds two things: the low seven bits are the sum of the bytes before it,
        // the top bit is the sequence bit. Both sides are masked so that the sequence bit does not
        // upset the comparison.
        EXPECT_EQ(packet->back() & 0x7F, sum & 0x7F);
    }
    // Consecutive packets must differ in their bit; which of the two values comes first is left
    // open.
    EXPECT_NE(first.packet.back() & SEQUENCE_BIT, last.packet.back() & SEQUENCE_BIT);
}

TEST_P(LinkDeviceContract, AQuietLineTimesOutWithSemTimeout) {
    const DWORD timeoutMs = 60;
    Device().SetReceiveTimeout(timeoutMs);
    DeviceHandle device(Device().DevicePath());
    ASSERT_TRUE(device.valid());
    const steady_clock::time_point start = steady_clock::now();
    const ReceiveAnswer answer = ReceivePacket(device.get());
    const milliseconds waited =
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    // The cast to milliseconds cuts off fractions, so a wait of 59.9 ms counts as 59 and fails:
    // the device may not end the call even slightly early.
    EXPECT_GE(waited.count(), timeoutMs);
    EXPECT_LT(waited, kPatience);
}

TEST_P(LinkDeviceContract, AReceiveWaitsAsLongAsItsRequestAsks) {
    // The device's own time-out is far off: the request's wait ends the call.
    const DWORD waitMs = 60;
    Device().SetReceiveTimeout(kPatientReceiveMs);
    DeviceHandle device(Device().DevicePath());
    ASSERT_TRUE(device.valid());
    const steady_clock::time_point start = steady_clock::now();
    const ReceiveAnswer answer = ReceivePacket(device.get(), waitMs);
    const milliseconds waited = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_GE(waited.count(), waitMs);
    // A device that ignored the request's wait would end with the same error, but after its own
    // 10000 ms. This bound tells the two apart.
    EXPECT_LT(waited, kPatience);
}

namespace {
// Carries the request into the receiving thread and its answer back out. It lives on the test's
// stack, and the test reads the answer after it has seen the thread end.
struct CancelledReceive {
    HANDLE device;
    DWORD wait;
    ReceiveAnswer answer;
};
// CancelSynchronousIo is aimed at a thread, not at a handle, so the receive that is to be
// cancelled needs a thread of its own.
DWORD WINAPI ReceiveToBeCancelled(LPVOID parameter) {
    CancelledReceive* call = static_cast<CancelledReceive*>(parameter);
    call->answer = ReceivePacket(call->device, call->wait);
    return 0;
}
}  // namespace

TEST_P(LinkDeviceContract, AReceiveWithoutEndIsEndedByCancelSynchronousIo) {
    // The device's own time-out is short: a receive that kept it would end in ERROR_SEM_TIMEOUT
    // long before the cancel.
    const DWORD deviceTimeoutMs = 20;
    Device().SetReceiveTimeout(deviceTimeoutMs);
    DeviceHandle device(Device().DevicePath());
    ASSERT_TRUE(device.valid());
    CancelledReceive call{device.get(), INFINITE, {}};
    HANDLE thread = CreateThread(nullptr, 0, &ReceiveToBeCancelled, &call, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Outlasts the device's time-out several times over before the cancel.
    EXPECT_EQ(WaitForSingleObject(thread, 5 * deviceTimeoutMs), static_cast<DWORD>(WAIT_TIMEOUT));
    // A cancel before the call has begun ends nothing: repeated until the thread has ended.
    const steady_clock::time_point start = steady_clock::now();
    // The cancel's result is ignored because it fails as long as the thread has no call pending.
    // Each turn gives the thread 10 ms to end before the next cancel.
    do {
        CancelSynchronousIo(thread);
    } while (WaitForSingleObject(thread, 10) == WAIT_TIMEOUT && steady_clock::now() - start < kPatience);
    // The loop also ends when patience runs out, so the thread's end is checked once more, without
    // waiting.
    ASSERT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(thread);
    EXPECT_EQ(call.answer.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    // The handle goes on working: the cancel was for that call only.
    Device().SetReceiveTimeout(kPatientReceiveMs);
    // Sent after the cancelled call has ended: the packet must go to the new receive. Its six
    // bytes are STX, length, type byte, two data bytes and checksum.
    Device().PrinterSends(0x7128, {0x28, 0x01});
    const ReceiveAnswer next = ReceivePacket(device.get(), INFINITE);
    EXPECT_EQ(next.error, 0u);
    EXPECT_EQ(next.packet.size(), 6u);
}

// Each change is made through one handle and looked at through the other or on the device itself,
// so state kept per handle would fail here.
TEST_P(LinkDeviceContract, PowerAndRegistersTakeEffectOnEveryHandle) {
    DeviceHandle first(Device().DevicePath());
    DeviceHandle second(Device().DevicePath());
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(second.valid());
    // The counts are compared with where they stood at the start, so the test does not need them
    // to begin at zero.
    const unsigned rxEnds = Device().RxEndCount();
    const unsigned resets = Device().ResetAckCount();

    Bytes power;
    ASSERT_EQ(Control(first.get(), IOCTL_LINK_POWER_OFF), 0u);
    ASSERT_EQ(Control(second.get(), IOCTL_LINK_CHECK_POWER, {}, &power, 1), 0u);
    EXPECT_EQ(power, Bytes{0});
    ASSERT_EQ(Control(first.get(), IOCTL_LINK_POWER_ON), 0u);
    ASSERT_EQ(Control(second.get(), IOCTL_LINK_CHECK_POWER, {}, &power, 1), 0u);
    EXPECT_EQ(power, Bytes{1});
    EXPECT_EQ(Device().PowerState(), 1);

    // The register words arrive as four little-endian bytes.
    ASSERT_EQ(Control(first.get(), IOCTL_LINK_RX_PATTERN, {0x78, 0x56, 0x34, 0x12}), 0u);
    ASSERT_EQ(Control(second.get(), IOCTL_LINK_DESKEW, Word(0xDEADBEEF)), 0u);
    ASSERT_EQ(Control(first.get(), IOCTL_LINK_RX_END), 0u);
    ASSERT_EQ(Control(second.get(), IOCTL_LINK_RX_END), 0u);
    ASSERT_EQ(Control(first.get(), IOCTL_LINK_RESET_ACK), 0u);
    EXPECT_EQ(Device().RxPattern(), 0x12345678u);
    EXPECT_EQ(Device().Deskew(), 0xDEADBEEFu);
    // One RX_END came from each handle, and both must land in the same count.
    EXPECT_EQ(Device().RxEndCount(), rxEnds + 2);
    EXPECT_EQ(Device().ResetAckCount(), resets + 1);
}

TEST_P(LinkDeviceContract, CallsOutsideTheContractAreRefused) {
    DeviceHandle device(Device().DevicePath());
    ASSERT_TRUE(device.valid());
    DRIVER_PACKET packet{};
    packet.ulReserved = 1;
    // Builds an input of the full structure size in which the length field alone is varied, so a
    // refusal of the send cases is due to that field and not to a short buffer.
    auto withLength = [&](DWORD length) {
        packet.ulLength = length;
        Bytes bytes(sizeof(packet));
        std::memcpy(bytes.data(), &packet, sizeof(packet));
        return bytes;
    };
    struct Case {
        const char* what;
        DWORD code;
        Bytes in;
        DWORD outSize;
        DWORD error;
    };
    const Case cases[] = {
        {"send, short input", IOCTL_LINK_SEND_PACKET, Bytes(10, 0xF0), 0, ERROR_INVALID_PARAMETER},
        {"send, length 0", IOCTL_LINK_SEND_PACKET, withLength(0), 0, ERROR_INVALID_PARAMETER},
        {"send, length past ucData", IOCTL_LINK_SEND_PACKET, withLength(261), 0,
         ERROR_INVALID_PARAMETER},
        {"receive, short output", IOCTL_LINK_RECEIVE_PACKET, withLength(258), 100,
         ERROR_INSUFFICIENT_BUFFER},
        {"check power, no output", IOCTL_LINK_CHECK_POWER, {}, 0, ERROR_INSUFFICIENT_BUFFER},
        {"rx pattern, two bytes", IOCTL_LINK_RX_PATTERN, {1, 2}, 0, ERROR_INVALID_PARAMETER},
        {"deskew, no input", IOCTL_LINK_DESKEW, {}, 0, ERROR_INVALID_PARAMETER},
        {"unknown code", CTL_CODE(LINK_DEVICE_TYPE, 0x8FF, METHOD_BUFFERED, FILE_ANY_ACCESS), {},
         0, ERROR_INVALID_FUNCTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same handle serves every case, so a refused call must also leave it fit for the next
        // one.
        EXPECT_EQ(Control(device.get(), c.code, c.in, nullptr, c.outSize), c.error);
    }
    // The two-byte pattern must not have been written in part. The check relies on the register
    // being 0 when the test starts, so no pattern from another test may carry over.
    EXPECT_EQ(Device().RxPattern(), 0u);
}

TEST_P(LinkDeviceContract, ABlockedReceiveDoesNotHoldUpASendOnTheOtherHandle) {
    // Were the send held up behind the receive, the receive would end in its time-out with
    // nothing instead of the ACK.
    Device().SetReceiveTimeout(kPatientReceiveMs);
    DeviceHandle sender(Device().DevicePath());
    DeviceHandle receiver(Device().DevicePath());
    ASSERT_TRUE(sender.valid());
    ASSERT_TRUE(receiver.valid());
    ReceiveAnswer answer;
    // Either call may get to the device first. If the receive does, it blocks while the send comes
    // in on the other handle; if the send does, its ACK waits for the receive. The expected answer
    // is the same.
    std::thread receiving([&] { answer = ReceivePacket(receiver.get()); });
    const DWORD sent = SendPacket(sender.get(), DataPacket(0x7128, {0x28, 0x01}, 0x80));
    // The answer is written on the other thread, so it may be read only after the join.
    receiving.join();
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(answer.error, 0u);
    EXPECT_EQ(answer.packet, Bytes{0x86});
}

TEST_P(LinkDeviceContract, ClosingOneHandleLeavesTheOtherWorking) {
    Device().SetReceiveTimeout(kPatientReceiveMs);
    DeviceHandle kept(Device().DevicePath());
    ASSERT_TRUE(kept.valid());
    // Opened as a bare handle because the test closes it itself and then goes on using its value.
    HANDLE closed = OpenLinkDevice(Device().DevicePath());
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(closed));
    // No handle may be opened between the close and this call: Windows can give out a closed
    // handle's value again, and the call would then reach something else.
    EXPECT_EQ(Control(closed, IOCTL_LINK_POWER_ON), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Sent after the other handle has closed, so it arrives only if that close did not shut down
    // the device's link to the printer.
    Device().PrinterSends(0x7128, {0x28, 0x01});
    const ReceiveAnswer answer = ReceivePacket(kept.get());
    EXPECT_EQ(answer.error, 0u);
    EXPECT_EQ(answer.packet.size(), 6u);
}

}  // namespace
}  // namespace device_tests
