// The driver access layer over a scripted device: every call, its trace lines and its errors.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "TraceCapture.h"
#include "driver/Driver_AL.h"
#include "linkdriver/TestDevice.h"
#include "linkdriver/LinkDevice.h"
#include "linklayer/PacketFormat.h"
#include "trace/TraceChannel.h"

namespace {

using linkdriver::DeviceAnswer;
using linkdriver::TestDevice;

// Runs Driver_AL against a TestDevice registered at this path and compares what the device
// recorded, what the caller got back (result, exception or last error) and which trace lines were
// written. A failure is scripted for one control code before the call that is to meet it; a call
// with no script succeeds. Instances come from CreateDriverInstance with a DriverPair, which
// counts them and holds the lock that sending takes, so a test releases its instances before the
// fixture's pair is destroyed.
const wchar_t kPath[] = L"\\\\.\\DriverTestLink";

class DriverTest : public ::testing::Test {
protected:
    explicit DriverTest(const std::string& settings = TraceCapture::TracingOn())
        : trace(settings), channel(L"LLBIN_TRACE"), device(kPath) {}

    // Gives a test one open instance and an empty trace, so the lines of the creation itself
    // cannot satisfy or upset a later comparison. A failed creation is reported but still
    // returned, because a fatal gtest assertion cannot be used in a function that returns a value.
    Driver_AL* Open() {
        Driver_AL* driver = CreateDriverInstance(kPath, &channel, &pair);
        EXPECT_NE(driver, nullptr);
        trace.Clear();
        return driver;
    }

    // Members are built in this order and destroyed in reverse: the trace settings are in place
    // before the channel is built, and the device exists before a test creates an instance.
    TraceCapture trace;
    CTraceChannel channel;
    TestDevice device;
    // Passed by address to the instances, which go on using its lock, so it has to outlive them.
    DriverPair pair;
};

// The byte dumps need a trace level above 2.
class DriverDumpTest : public DriverTest {
protected:
    // The settings have to go through the base constructor, because trace and channel are already
    // built when this constructor's own body runs.
    DriverDumpTest()
        : DriverTest(TraceCapture::TracingOn(
              "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Controler]\r\n\"DebugLevel\"=dword:00000003\r\n")) {}
};

TEST_F(DriverTest, APairCountsItsOwnInstancesAndLocksOnlyThem) {
    // The count covers the whole process, so the test compares with its starting value instead of
    // assuming zero.
    const LONG before = DriverInstancesAlive();
    Driver_AL* first = CreateDriverInstance(kPath, &channel, &pair);
    Driver_AL* second = CreateDriverInstance(kPath, &channel, &pair);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(pair.Instances(), 2);
    // The creation lines are still there because this test creates its instances directly; Open
    // would have cleared them.
    EXPECT_TRUE(trace.InOrder({L"DR: Open \\\\.\\DriverTestLink Success", L"DR: Success CreateDriverInstance"}));
    // Another link's instance: counted by its own pair, and its send does not wait for this
    // pair's lock.
    DriverPair otherPair;
    Driver_AL* other = CreateDriverInstance(kPath, &channel, &otherPair);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(otherPair.Instances(), 1);
    EXPECT_EQ(pair.Instances(), 2);
    EXPECT_EQ(DriverInstancesAlive(), before + 3);
    // The send runs on a second thread because a critical section lets its owner enter again: on
    // this thread it would succeed even if both links shared one lock. If the send did need this
    // lock, the join would wait for ever, since the lock is released after it.
    EnterCriticalSection(&pair.m_csDriver);
    bool sent = false;
    std::thread sending([&] { sent = other->SendPacket(reinterpret_cast<const BYTE*>("\x06"), 1); });
    sending.join();
    LeaveCriticalSection(&pair.m_csDriver);
    EXPECT_TRUE(sent);
    ReleaseDriverInstance(other);
    // Release is given no pair, so the instance itself has to lead back to the one that counted
    // it. Here pair goes from 2 to 1 and then to 0, while otherPair has already dropped from 1 to
    // 0.
    ReleaseDriverInstance(first);
    EXPECT_EQ(pair.Instances(), 1);
    ReleaseDriverInstance(second);
    EXPECT_EQ(pair.Instances(), 0);
    EXPECT_EQ(otherPair.Instances(), 0);
    EXPECT_EQ(DriverInstancesAlive(), before);
    // The pair's lock outlives its instances: a later instance uses it.
    Driver_AL* again = CreateDriverInstance(kPath, &channel, &pair);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->SendPacket(reinterpret_cast<const BYTE*>("\x06"), 1));
    ReleaseDriverInstance(again);
    // Four instances were opened in this test, so zero shows that release closes the device handle
    // as well as lowering the counts.
    EXPECT_EQ(device.OpenHandles(), 0u);
}

TEST_F(DriverTest, ADeviceThatDoesNotOpenGivesNullTwoLinesAndAnUnchangedCount) {
    const LONG before = DriverInstancesAlive();
    EXPECT_EQ(CreateDriverInstance(L"\\\\.\\NoSuchDevice", &channel, &pair), nullptr);
    // Creation also writes its trace lines on this path, and the error code has to survive them
    // for the caller to read it here.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // The second kind of failure: the device exists but refuses the open, so the error is 5 where
    // the unknown path gave 2.
    device.FailOpens(ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateDriverInstance(kPath, &channel, &pair), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(pair.Instances(), 0);
    EXPECT_EQ(DriverInstancesAlive(), before);
    EXPECT_TRUE(trace.InOrder({L"DR: Open \\\\.\\NoSuchDevice Error=2", L"DR: Error CreateDriverInstance",
                               L"DR: Open \\\\.\\DriverTestLink Error=5", L"DR: Error CreateDriverInstance"}));
}

TEST_F(DriverTest, ReleasingNoInstanceLeavesTheCount) {
    const LONG before = DriverInstancesAlive();
    // Null is accepted and must not lower the count, so a caller can release the result of a
    // failed creation.
    ReleaseDriverInstance(nullptr);
    EXPECT_EQ(DriverInstancesAlive(), before);
}

TEST_F(DriverTest, SendPacketHandsTheDeviceOneRecord) {
    Driver_AL* driver = Open();
    const BYTE packet[] = {0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D};
    EXPECT_TRUE(driver->SendPacket(packet, sizeof(packet)));
    const auto calls = device.CallsOf(IOCTL_LINK_SEND_PACKET);
    ASSERT_EQ(calls.size(), 1u);
    // The device gets a whole DRIVER_PACKET however short the packet is; ulLength, here 6, tells
    // it how many bytes of ucData count.
    ASSERT_EQ(calls[0].input.size(), sizeof(DRIVER_PACKET));
    DRIVER_PACKET sent;
    // The recorded input is a plain byte vector, so it is copied into a record before its fields
    // are read.
    std::memcpy(&sent, calls[0].input.data(), sizeof(sent));
    EXPECT_EQ(std::memcmp(sent.ucData, packet, sizeof(packet)), 0);
    EXPECT_EQ(sent.ulReserved, 1u);
    EXPECT_EQ(sent.ulLength, sizeof(packet));
    EXPECT_EQ(calls[0].outputSize, 0u);
    // SeqNo is the packet's byte at index 3, here 0x28. The buffer lines show hex without a
    // leading zero, so 0x0D appears as 0xd.
    EXPECT_TRUE(trace.InOrder({L"DR:\t===> Send Packet(SeqNo=0x28,Type=0x0,Len=6)", L"Driver_AL::PrintBuf: len 6",
                               L"buf[0] = 0xf0", L"buf[5] = 0xd", L"DR:\t<=== Send Packet OK"}));
    EXPECT_FALSE(trace.Contains(L"To Sys:"));  // only above level 2
    ReleaseDriverInstance(driver);
}

TEST_F(DriverTest, SendPacketFirstLineShowsZeroForBytesPastTheEnd) {
    Driver_AL* driver = Open();
    const BYTE ack[] = {0x86};
    EXPECT_TRUE(driver->SendPacket(ack, 1));
    // A packet of one byte has nothing at index 3, so the line shows 0x0 and must not read beyond
    // the caller's buffer.
    EXPECT_TRUE(trace.Contains(L"DR:\t===> Send Packet(SeqNo=0x0,Type=0x0,Len=1)"));
    ReleaseDriverInstance(driver);
}

TEST_F(DriverTest, SendPacketErrorsByKind) {
    // A collision is an ordinary outcome and comes back as false; the other device errors are
    // thrown. The three trace lines differ too, with 87 and 5 being the codes of the two thrown
    // errors.
    struct Case {
        DWORD error;
        bool collision;
        const wchar_t* line;
    } cases[] = {
        {LINK_ERROR_COLLISION, true, L"DR:\t<=== Send Packet: COLLISION tp=0x20"},
        {ERROR_INVALID_PARAMETER, false, L"DR:\t<=== Send Packet: Invalid Parameter Error 87 !!!"},
        {ERROR_ACCESS_DENIED, false, L"DR:\t<=== Send Packet: Error 5 !!!"},
    };
    Driver_AL* driver = Open();
    const BYTE packet[] = {0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D};
    for (const Case& c : cases) {
        trace.Clear();
        // A scripted answer serves one call, so it is set again in each turn, after the trace has
        // been cleared of the previous case's lines.
        device.Script(IOCTL_LINK_SEND_PACKET, DeviceAnswer::Error(c.error));
        if (c.collision) {
            EXPECT_FALSE(driver->SendPacket(packet, sizeof(packet)));
        } else {
            try {
                driver->SendPacket(packet, sizeof(packet));
                ADD_FAILURE() << "no exception for error " << c.error;
            } catch (const DriverException& e) {  // caught as its base, it still carries its text
                // The cast gives null for another exception type, and the assertion then stops the
                // test before the error code is read.
                const DeviceIoException* io = dynamic_cast<const DeviceIoException*>(&e);
                ASSERT_NE(io, nullptr);
                EXPECT_EQ(io->m_dwError, c.error);
                EXPECT_EQ(e.m_strMessage, L"SendPacket - DeviceIoException");
            }
        }
        EXPECT_TRUE(trace.Contains(c.line)) << c.error;
        // The lock is free again: another thread can take it.
        bool taken = false;
        // This needs another thread, because the sending thread could enter again even if
        // SendPacket had kept the lock. Trying instead of waiting turns a lock left held, for
        // instance when an exception leaves SendPacket, into a failed check and not a hang.
        std::thread other([&] {
            if (TryEnterCriticalSection(&pair.m_csDriver)) {
                taken = true;
                LeaveCriticalSection(&pair.m_csDriver);
            }
        });
        other.join();
        EXPECT_TRUE(taken) << c.error;
    }
    ReleaseDriverInstance(driver);
}

TEST_F(DriverTest, APacketTooLongForTheDeviceRecordIsRefused) {
    Driver_AL* driver = Open();
    BYTE packet[300] = {0xF0};
    // The length has to be checked before the bytes are copied into the fixed-size record; the
    // empty call list below shows that the device was not asked at all.
    EXPECT_THROW(driver->SendPacket(packet, sizeof(packet)), DeviceIoException);
    EXPECT_TRUE(device.CallsOf(IOCTL_LINK_SEND_PACKET).empty());
    ReleaseDriverInstance(driver);
}

TEST_F(DriverTest, NotOpenInstanceThrowsOrTracesWithoutCallingTheDevice) {
    // Built directly and not by CreateDriverInstance, so no device is open behind it. It lives on
    // the stack and must not be passed to ReleaseDriverInstance.
    Driver_AL closed(&channel, &pair);
    BYTE buffer[MAX_PACKET_SIZE];
    DWORD length = 0;
    const BYTE packet[] = {0x06};
    EXPECT_THROW(closed.SendPacket(packet, 1), DriverNotOpenException);
    EXPECT_THROW(closed.ReceivePacket(buffer, length), DriverNotOpenException);
    closed.ResetAck();  // never throws
    EXPECT_TRUE(trace.InOrder({L"DR:\t<=== Send Packet: DriverNotOpenException",
                               L"Driver_AL::ReceivePacket: Error(DriverNotOpenException)", L"DR:\t===> ResetAck",
                               L"DR:\t<=== END   ResetAck: <=== Error"}));
    EXPECT_TRUE(device.Calls().empty());
}

TEST_F(DriverDumpTest, ReceiveOfOneBytePacketWithItsDump) {
    Driver_AL* driver = Open();
    device.Script(IOCTL_LINK_RECEIVE_PACKET, DeviceAnswer::Packet({0x86}));
    BYTE buffer[MAX_PACKET_SIZE] = {};
    DWORD length = 0;
    driver->ReceivePacket(buffer, length);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(buffer[0], 0x86);
    const auto calls = device.CallsOf(IOCTL_LINK_RECEIVE_PACKET);
    ASSERT_EQ(calls.size(), 1u);
    DRIVER_PACKET request;
    // The same record type goes in and comes out: on the way in ulLength states the room offered,
    // MAX_PACKET_SIZE, and on the way out the length received, here 1.
    std::memcpy(&request, calls[0].input.data(), sizeof(request));
    EXPECT_EQ(request.ulReserved, 1u);
    EXPECT_EQ(request.ulLength, MAX_PACKET_SIZE);
    EXPECT_EQ(calls[0].outputSize, sizeof(DRIVER_PACKET));
    // BytesReturned is the size of the whole record, 268, so it cannot serve as the packet length;
    // that comes from ulLength. The line with packet[1] is written even for one byte and then
    // shows 0x0.
    EXPECT_TRUE(trace.InOrder({L">>Driver_AL::ReceivePacket:", L"Driver_AL::ReceivePacket: OutBuffer.ulLength 1, BytesReturned 268",
                               L"Driver_AL::PrintBuf: len 1", L"buf[0] = 0x86",
                               L"Driver_AL::ReceivePacket: packet[0]= 0x86, packet[1]= 0x0, BytesReturned 268",
                               L"From Sys:\t 86", L"<<Driver_AL::ReceivePacket:"}));
    EXPECT_FALSE(trace.Contains(L"buf[1]"));
    ReleaseDriverInstance(driver);
}

TEST_F(DriverDumpTest, SendDumpIsThreeCharactersAByte) {
    Driver_AL* driver = Open();
    const BYTE packet[] = {0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D};
    driver->SendPacket(packet, sizeof(packet));
    // A byte is a space and two hex places padded with a blank, not a zero: 0xF0 gives " F0" and
    // 0x03 gives "  3".
    EXPECT_TRUE(trace.Contains(L"To Sys:\t F0  3 71 28  1  D"));
    ReleaseDriverInstance(driver);
}

TEST_F(DriverTest, ReceiveFailuresLeaveTheBufferAsItWas) {
    // A time-out has an exception type of its own, so a caller can tell a quiet line from a fault.
    // The last two answers succeed as device calls but claim more than they hold, 300 bytes with
    // 258 and 200 with three; the driver layer reports them itself as ERROR_INVALID_DATA, 13.
    struct Case {
        DeviceAnswer answer;
        bool timeout;
        DWORD error;
        const wchar_t* line;
    } cases[] = {
        {DeviceAnswer::Error(ERROR_SEM_TIMEOUT), true, 0,
         L"Driver_AL::ReceivePacket: Error(TIMEOUT), ERROR_SEM_TIMEOUT 121"},
        {DeviceAnswer::Error(ERROR_GEN_FAILURE), false, ERROR_GEN_FAILURE,
         L"Driver_AL::ReceivePacket: Error(DeviceIoException)=31"},
        // Answers that break the device contract are device faults, never copied.
        {DeviceAnswer::PacketWithLength(std::vector<BYTE>(258, 0xAA), 300), false, ERROR_INVALID_DATA,
         L"Driver_AL::ReceivePacket: Error(DeviceIoException)=13"},
        {DeviceAnswer::PacketWithLength({0xF0, 0x01, 0x02}, 200, 10), false, ERROR_INVALID_DATA,
         L"Driver_AL::ReceivePacket: Error(DeviceIoException)=13"},
    };
    Driver_AL* driver = Open();
    for (const Case& c : cases) {
        trace.Clear();
        device.Script(IOCTL_LINK_RECEIVE_PACKET, c.answer);
        BYTE buffer[MAX_PACKET_SIZE];
        // The fill 0x5C and the length 77 occur in none of the answers, so a write to either
        // output before the throw shows up in the checks below.
        std::memset(buffer, 0x5C, sizeof(buffer));
        DWORD length = 77;
        if (c.timeout) {
            EXPECT_THROW(driver->ReceivePacket(buffer, length), TimeOutException);
        } else {
            try {
                driver->ReceivePacket(buffer, length);
                ADD_FAILURE() << "no exception";
            } catch (const DeviceIoException& e) {
                EXPECT_EQ(e.m_dwError, c.error);
                EXPECT_EQ(e.m_strMessage, L"ReceivePacket - DeviceIoException");
            }
        }
        EXPECT_TRUE(trace.Contains(c.line)) << c.line;
        EXPECT_EQ(length, 77u);
        for (BYTE b : buffer) ASSERT_EQ(b, 0x5C);
    }
    ReleaseDriverInstance(driver);
}

TEST_F(DriverTest, ResetAckAndPrintBuf) {
    Driver_AL* driver = Open();
    driver->ResetAck();
    device.Script(IOCTL_LINK_RESET_ACK, DeviceAnswer::Error(ERROR_GEN_FAILURE));
    driver->ResetAck();
    // A null buffer is allowed with length 0: the header line is written and no byte is read.
    driver->PrintBuf(nullptr, 0);
    EXPECT_EQ(device.CallsOf(IOCTL_LINK_RESET_ACK).size(), 2u);
    // The whole trace is compared, so an extra line fails too. The failed reset is traced with its
    // error and not thrown, and the count of two calls shows that it is not tried again.
    EXPECT_EQ(trace.Lines(), (std::vector<std::wstring>{L"DR:\t===> ResetAck", L"DR:\t<=== ResetAck",
                                                        L"DR:\t===> ResetAck",
                                                        L"DR:\t<=== END   ResetAck: <=== Error 31",
                                                        L"Driver_AL::PrintBuf: len 0"}));
    ReleaseDriverInstance(driver);
}

TEST_F(DriverTest, RegistersGetLittleEndianWordsAndTheirLines) {
    Driver_AL* driver = Open();
    driver->SendDeskew(0x1A2B3C4D);
    driver->SendRxPattern(0x000000FE);
    driver->SendRxEnd();
    const auto deskew = device.CallsOf(IOCTL_LINK_DESKEW);
    ASSERT_EQ(deskew.size(), 1u);
    // The lowest byte goes first, so 0x1A2B3C4D is sent as 4D 3C 2B 1A. The pattern 0xFE below
    // still takes four bytes, the last three zero.
    EXPECT_EQ(deskew[0].input, (std::vector<BYTE>{0x4D, 0x3C, 0x2B, 0x1A}));
    const auto pattern = device.CallsOf(IOCTL_LINK_RX_PATTERN);
    ASSERT_EQ(pattern.size(), 1u);
    EXPECT_EQ(pattern[0].input, (std::vector<BYTE>{0xFE, 0x00, 0x00, 0x00}));
    EXPECT_EQ(device.CallsOf(IOCTL_LINK_RX_END).size(), 1u);
    EXPECT_EQ(trace.Lines(), (std::vector<std::wstring>{
                                 L"Driver_AL::SendDeskew: written to register - OK, param 0x1a2b3c4d",
                                 L"Driver_AL::SendRxPattern: written to register - OK, pattern 0xfe",
                                 L"Driver_AL::SendRxEnd: - OK"}));
    ReleaseDriverInstance(driver);
}

TEST_F(DriverTest, PowerCallsAndTheirFailures) {
    Driver_AL* driver = Open();
    driver->PowerOff();
    driver->PowerOn();
    // A successful PowerOff leaves no line, so the one line here belongs to PowerOn.
    EXPECT_EQ(trace.Lines(), std::vector<std::wstring>{L"Driver_AL::PowerOn: WakeUp OK"});

    device.Script(IOCTL_LINK_CHECK_POWER, DeviceAnswer::Success({7}));
    EXPECT_EQ(driver->CheckPower(), 7);  // an unknown state comes back unchanged

    trace.Clear();
    // Scripts are kept by control code, so the six failures can be set up together; the order of
    // the trace lines follows the calls below.
    device.Script(IOCTL_LINK_CHECK_POWER, DeviceAnswer::Error(ERROR_NOT_READY));
    device.Script(IOCTL_LINK_POWER_ON, DeviceAnswer::Error(ERROR_NOT_READY));
    device.Script(IOCTL_LINK_POWER_OFF, DeviceAnswer::Error(ERROR_NOT_READY));
    device.Script(IOCTL_LINK_DESKEW, DeviceAnswer::Error(ERROR_NOT_READY));
    device.Script(IOCTL_LINK_RX_PATTERN, DeviceAnswer::Error(ERROR_NOT_READY));
    device.Script(IOCTL_LINK_RX_END, DeviceAnswer::Error(ERROR_NOT_READY));
    // These calls do not throw: CheckPower gives 0 on failure, the others return nothing, and the
    // error 21 appears in the trace alone.
    EXPECT_EQ(driver->CheckPower(), 0);
    driver->PowerOn();
    driver->PowerOff();
    driver->SendDeskew(1);
    driver->SendRxPattern(2);
    driver->SendRxEnd();
    EXPECT_EQ(trace.Lines(),
              (std::vector<std::wstring>{L"Driver_AL::CheckPower:\t Error 21", L"Driver_AL::PowerOn:\t Error 21",
                                         L"Driver_AL::PowerOff:\t Error 21", L"Driver_AL::SendDeskew:\t Error 21",
                                         L"Driver_AL::SendRxPattern:\t Error 21", L"Driver_AL::SendRxEnd:\t Error 21"}));
    const auto checks = device.CallsOf(IOCTL_LINK_CHECK_POWER);
    ASSERT_FALSE(checks.empty());
    // The last recorded check is the failed one, and it too offered the device one byte for the
    // state.
    EXPECT_EQ(checks.back().outputSize, 1u);
    ReleaseDriverInstance(driver);
}

}  // namespace
