// The serial driver over a pty whose master the test holds: what goes on the wire, what it
// does with a bad line, and its errors.

#include "linkdriver/SerialLineDriver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LinkDeviceCalls.h"
#include "PtyPair.h"

namespace device_tests {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const milliseconds kPatience{10000};
const Bytes kSyn = {0x16, 0x00, 0x00};

// Reads from fd until count bytes have come or the patience is spent.
Bytes ReadBytes(int fd, size_t count, milliseconds patience = kPatience) {
    Bytes bytes;
    const Clock::time_point deadline = Clock::now() + patience;
    while (bytes.size() < count && Clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0) continue;
        BYTE chunk[512];
        const ssize_t got = read(fd, chunk, std::min(sizeof(chunk), count - bytes.size()));
        if (got <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

bool WriteBytes(int fd, const Bytes& bytes) {
    return write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

// The driver's trace lines while it lives; the sink goes with it, whatever the test's way out.
class TraceLines {
public:
    TraceLines() {
        linkdriver::SetSerialLineTrace([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.push_back(line);
        });
    }
    ~TraceLines() { linkdriver::SetSerialLineTrace(nullptr); }
    std::string Last() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines.empty() ? std::string() : m_lines.back();
    }
    bool Contains(const std::string& text) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const std::string& line : m_lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

class SerialLineDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        linkdriver::RegisterSerialLineDriver();
        linkdriver::SetSerialLineReceiveTimeout(2000);
        ASSERT_TRUE(m_pty.valid());
    }
    void TearDown() override { linkdriver::SetSerialLineReceiveTimeout(50); }
    linkdriver::SerialLineState Line() {
        linkdriver::SerialLineState state;
        linkdriver::QuerySerialLine(m_pty.SlaveDevicePath(), &state);
        return state;
    }
    PtyPair m_pty;
};

TEST_F(SerialLineDriverTest, AcknowledgesValidDataOnTheWireAndNeverACorruptPacket) {
    DeviceHandle device(m_pty.SlaveDevicePath());
    ASSERT_TRUE(device.valid());
    // The open restarts the far end's numbering.
    ASSERT_EQ(ReadBytes(m_pty.Master(), 3), Bytes({0x16, 0x00, 0x00}));
    Bytes good = DataPacket(0x7128, {0x28, 0x01}, 0x80);
    Bytes corrupt = good;
    corrupt[3] ^= 0x40;
    ASSERT_TRUE(WriteBytes(m_pty.Master(), corrupt));
    ASSERT_TRUE(WriteBytes(m_pty.Master(), good));
    const ReceiveAnswer answer = ReceivePacket(device.get());
    ASSERT_EQ(answer.error, 0u);
    EXPECT_EQ(answer.packet, good);
    // One ACK, for the good one: nothing was said about the corrupt one.
    EXPECT_EQ(ReadBytes(m_pty.Master(), 1), Bytes{0x86});
    EXPECT_TRUE(ReadBytes(m_pty.Master(), 1, milliseconds(100)).empty());
    EXPECT_EQ(Line().counters.badChecksums, 1u);
    EXPECT_EQ(Line().counters.acksSent, 1u);
}

TEST_F(SerialLineDriverTest, ResetAckSendsASynAndTheAnswerNeverReachesTheCaller) {
    DeviceHandle sender(m_pty.SlaveDevicePath());
    DeviceHandle receiver(m_pty.SlaveDevicePath());
    // The open's SYN.
    ASSERT_EQ(ReadBytes(m_pty.Master(), 3), kSyn);
    DWORD reset = ERROR_GEN_FAILURE;
    std::thread resetting([&] { reset = Control(sender.get(), IOCTL_LINK_RESET_ACK); });
    EXPECT_EQ(ReadBytes(m_pty.Master(), 3), kSyn);
    // The printer's ACK of the SYN (the open's is never sent), then an ACK of a data packet.
    ASSERT_TRUE(WriteBytes(m_pty.Master(), {0x06, 0x86}));
    const ReceiveAnswer answer = ReceivePacket(receiver.get());
    resetting.join();
    EXPECT_EQ(reset, 0u);
    EXPECT_EQ(answer.packet, Bytes{0x86});
    EXPECT_EQ(Line().counters.synAcksConsumed, 1u);
}

// A reset's SYN the wire damaged leaves the printer inside the failed message: the next
// message's packets would join it. So no data goes out before a SYN is answered, an unanswered
// SYN is sent again, and a far end that answers none is taken for gone.
TEST_F(SerialLineDriverTest, AResetHoldsDataUntilItsSynIsAnsweredAndSendsAnUnansweredOneAgain) {
    DeviceHandle sender(m_pty.SlaveDevicePath());
    DeviceHandle other(m_pty.SlaveDevicePath());
    ASSERT_EQ(ReadBytes(m_pty.Master(), 3), kSyn);
    DWORD reset = ERROR_GEN_FAILURE;
    std::thread resetting([&] { reset = Control(sender.get(), IOCTL_LINK_RESET_ACK); });
    ASSERT_EQ(ReadBytes(m_pty.Master(), 3), kSyn);  // lost on the way: no answer
    const Bytes packet = DataPacket(0x3101, {0x01, 0x02}, 0x00);
    DWORD sent = ERROR_GEN_FAILURE;
    std::thread sending([&] { sent = SendPacket(other.get(), packet); });
    // Sent again once its answer time has passed; the packet still waits.
    ASSERT_EQ(ReadBytes(m_pty.Master(), 3), kSyn);
    ASSERT_TRUE(WriteBytes(m_pty.Master(), {0x06}));
    resetting.join();
    EXPECT_EQ(reset, 0u);
    EXPECT_EQ(ReadBytes(m_pty.Master(), packet.size()), packet);
    sending.join();
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(Line().counters.resetSynsRepeated, 1u);
    EXPECT_EQ(Line().counters.unansweredSyns, 0u);

    // No answer to any of three SYNs: the reset fails and the line is dropped.
    std::thread unanswered([&] { reset = Control(sender.get(), IOCTL_LINK_RESET_ACK); });
    EXPECT_EQ(ReadBytes(m_pty.Master(), 9), Bytes({0x16, 0, 0, 0x16, 0, 0, 0x16, 0, 0}));
    unanswered.join();
    EXPECT_EQ(reset, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(Line().counters.unansweredSyns, 1u);
}

// A line of nothing but garbage gives no packet and no spin: each call ends in an empty answer
// (bytes came that made no packet: the far end is not quiet), at most one per buffer of them,
// or in the time-out.
TEST_F(SerialLineDriverTest, AFloodOfGarbageIsToldAsDamageAndCountedNeverAPacket) {
    linkdriver::SetSerialLineReceiveTimeout(200);
    DeviceHandle device(m_pty.SlaveDevicePath());
    // Never blocked by a full line: the flood stops when the test says so.
    fcntl(m_pty.Master(), F_SETFL, fcntl(m_pty.Master(), F_GETFL) | O_NONBLOCK);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const Bytes noise(512, 0x55);
        while (flooding) {
            if (!WriteBytes(m_pty.Master(), noise)) std::this_thread::sleep_for(milliseconds(1));
        }
    });
    // A few calls' worth of the flood, however late its thread gets to write.
    const Clock::time_point start = Clock::now();
    unsigned empty = 0;
    unsigned timedOut = 0;
    while ((Clock::now() - start < milliseconds(300) || empty == 0) && Clock::now() - start < kPatience) {
        const ReceiveAnswer answer = ReceivePacket(device.get());
        if (answer.error == ERROR_SUCCESS) {
            EXPECT_EQ(answer.ulLength, 0u) << "a packet read out of garbage";
            ++empty;
        } else {
            EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
            ++timedOut;
        }
    }
    const auto waited = Clock::now() - start;
    flooding = false;
    flood.join();
    EXPECT_GT(empty, 0u);
    const linkdriver::SerialLineCounters counters = Line().counters;
    EXPECT_EQ(counters.damageAnswers, empty);
    EXPECT_EQ(counters.packetsIn, 0u);
    EXPECT_GT(counters.garbageBytes, 0u);
    // No spin: each empty answer stands for the dropped bytes of at least a damaged packet, and
    // a call that has none to tell waits for its time-out.
    EXPECT_LE(std::uint64_t(empty) * 16u, counters.garbageBytes);
    const std::int64_t waitedMs = std::chrono::duration_cast<milliseconds>(waited).count();
    EXPECT_LE(std::int64_t(timedOut), waitedMs / 200 + 1);
}

// The device reached through a symlink of its own, which a new far end takes over when the
// first one has gone (as linksim --link does).
class ReopenTest : public SerialLineDriverTest {
protected:
    void SetUp() override {
        SerialLineDriverTest::SetUp();
        m_link = (std::filesystem::temp_directory_path() / ("serial-line-link-" + std::to_string(getpid()))).string();
        std::filesystem::remove(m_link);
        std::filesystem::create_symlink(m_pty.SlavePath(), m_link);
        linkdriver::SetSerialLineReceiveTimeout(100);
    }
    void TearDown() override {
        std::filesystem::remove(m_link);
        SerialLineDriverTest::TearDown();
    }
    std::wstring Path(const std::string& suffix = "") const {
        const std::string path = m_link + suffix;
        return std::wstring(path.begin(), path.end());
    }
    linkdriver::SerialLineCounters Counters(const std::string& suffix = "") const {
        linkdriver::SerialLineState state;
        linkdriver::QuerySerialLine(Path(suffix), &state);
        return state.counters;
    }
    // The far end goes, the receive side sees it, and the next far end is put behind the link.
    void Break(HANDLE device, const PtyPair& next) {
        m_pty.CloseSlave();
        m_pty.CloseMaster();
        EXPECT_EQ(ReceivePacket(device).error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
        std::filesystem::remove(m_link);
        std::filesystem::create_symlink(next.SlavePath(), m_link);
    }
    // Receives until the driver has reopened the line and handed the caller a SYN.
    static bool ReceiveUntilSyn(HANDLE device) {
        const Clock::time_point deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline) {
            if (ReceivePacket(device).packet == kSyn) return true;
        }
        return false;
    }
    // The packets of a message of five: more to follow (E0) but the last (F0).
    static std::vector<Bytes> Message(WORD type) {
        std::vector<Bytes> packets;
        for (size_t i = 0; i < 5; ++i) {
            packets.push_back(DataPacket(type, MessageData(type, 20 + i), i % 2 ? BYTE{0x80} : BYTE{0x00}, i < 4 ? STX_M : STX));
        }
        return packets;
    }
    // The far end takes a packet and acknowledges it; the receive side hands the ACK on.
    void SendAcknowledged(HANDLE device, int master, const Bytes& packet) {
        ASSERT_EQ(SendPacket(device, packet), 0u);
        ASSERT_EQ(ReadBytes(master, packet.size()), packet);
        const Bytes ack = {BYTE(0x06 | (packet.back() & 0x80))};
        ASSERT_TRUE(WriteBytes(master, ack));
        ASSERT_EQ(ReceivePacket(device).packet, ack);
    }
    std::string m_link;
};

TEST_F(ReopenTest, ANewLineBeginsWithASynAndNeverCarriesTheOldMessagesTail) {
    // At 2400 the answer may take 1.6 s: room for the test's own checks on a loaded machine.
    const std::string rate = "@2400";
    DeviceHandle device(Path(rate));
    ASSERT_TRUE(device.valid());
    ASSERT_EQ(ReadBytes(m_pty.Master(), 3), kSyn);
    ASSERT_TRUE(WriteBytes(m_pty.Master(), {0x06}));  // the far end's answer to the open's SYN
    const std::vector<Bytes> message = Message(0x7128);
    SendAcknowledged(device.get(), m_pty.Master(), message[0]);
    SendAcknowledged(device.get(), m_pty.Master(), message[1]);
    // Power is kept while the line is down, and applied when it is back.
    EXPECT_EQ(Control(device.get(), IOCTL_LINK_POWER_ON), 0u);

    PtyPair next;
    ASSERT_TRUE(next.valid());
    Break(device.get(), next);
    ASSERT_TRUE(ReceiveUntilSyn(device.get()));
    // Written by the receive call that reopened the line, before anything else.
    EXPECT_EQ(ReadBytes(next.Master(), 3), kSyn);

    // The link goes on with its message: the send waits for the far end's answer first.
    DWORD continued = 0;
    std::thread sender([&] { continued = SendPacket(device.get(), message[2]); });
    EXPECT_TRUE(ReadBytes(next.Master(), 1, milliseconds(100)).empty());
    // What the far end sends before its answer is neither taken nor acknowledged.
    const Bytes early = DataPacket(0x7128, {0x28, 0x09}, 0x80);
    Bytes answer = early;
    answer.push_back(0x06);
    ASSERT_TRUE(WriteBytes(next.Master(), answer));
    sender.join();
    EXPECT_EQ(continued, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_TRUE(ReadBytes(next.Master(), 1, milliseconds(100)).empty());

    // The link has failed the message; its next one goes out.
    const Bytes fresh = DataPacket(0x7129, MessageData(0x7129, 4), 0x00);
    ASSERT_EQ(SendPacket(device.get(), fresh), 0u);
    EXPECT_EQ(ReadBytes(next.Master(), fresh.size()), fresh);
    const linkdriver::SerialLineCounters counters = Counters(rate);
    EXPECT_EQ(counters.reconnects, 1u);
    EXPECT_EQ(counters.refusedSends, 1u);
    EXPECT_EQ(counters.droppedBeforeAnswer, 1u);
    EXPECT_EQ(counters.acksSent, 0u);
    linkdriver::SerialLineState state;
    ASSERT_TRUE(linkdriver::QuerySerialLine(Path(rate), &state));
    EXPECT_EQ(state.powerState, 1);
}

TEST_F(ReopenTest, AResendOfAnUnacknowledgedPacketIsRefusedOnceBySendThatReopens) {
    DeviceHandle device(Path());
    ASSERT_TRUE(device.valid());
    ASSERT_EQ(ReadBytes(m_pty.Master(), 3), kSyn);
    const Bytes packet = DataPacket(0x7128, MessageData(0x7128, 8), 0x80);
    ASSERT_EQ(SendPacket(device.get(), packet), 0u);
    ASSERT_EQ(ReadBytes(m_pty.Master(), packet.size()), packet);

    PtyPair next;
    ASSERT_TRUE(next.valid());
    Break(device.get(), next);
    // Past the 250 ms between reopen tries, so that the send's call is the one that reopens.
    std::this_thread::sleep_for(milliseconds(300));
    std::thread farEnd([&] {
        if (ReadBytes(next.Master(), 3) == kSyn) WriteBytes(next.Master(), {0x06});
    });
    EXPECT_EQ(SendPacket(device.get(), packet), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    farEnd.join();
    // The same bytes again are a new message of the link's (the failed one ended): they go.
    ASSERT_EQ(SendPacket(device.get(), packet), 0u);
    EXPECT_EQ(ReadBytes(next.Master(), packet.size()), packet);
    EXPECT_EQ(ReceivePacket(device.get()).packet, kSyn);
    EXPECT_EQ(Counters().refusedSends, 1u);
}

TEST_F(ReopenTest, AFarEndThatNeverAnswersGetsOnlySynsAndTheCallsKeepFailing) {
    DeviceHandle device(Path());
    ASSERT_TRUE(device.valid());
    ASSERT_EQ(ReadBytes(m_pty.Master(), 3), kSyn);
    PtyPair next;  // holds the pty, says nothing but a packet now and then
    ASSERT_TRUE(next.valid());
    Break(device.get(), next);
    const Bytes packet = DataPacket(0x7128, MessageData(0x7128, 8), 0x00);
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (Counters().unansweredSyns < 2 && Clock::now() < deadline) {
        ASSERT_TRUE(WriteBytes(next.Master(), DataPacket(0x7128, {0x28, 0x05}, 0x80)));
        const ReceiveAnswer received = ReceivePacket(device.get());
        EXPECT_TRUE(received.error != 0 || received.packet == kSyn);
        EXPECT_NE(SendPacket(device.get(), packet), 0u);
    }
    EXPECT_GE(Counters().unansweredSyns, 2u);
    // Everything the far end got: SYNs, each of a reopen.
    fcntl(next.Master(), F_SETFL, fcntl(next.Master(), F_GETFL) | O_NONBLOCK);
    BYTE got[4096];
    const ssize_t n = read(next.Master(), got, sizeof(got));
    ASSERT_GE(n, 6);
    EXPECT_EQ(n % 3, 0);
    for (ssize_t i = 0; i < n; i += 3) EXPECT_EQ(Bytes(got + i, got + i + 3), kSyn) << i;
    EXPECT_EQ(Counters().acksSent, 0u);
}

TEST_F(ReopenTest, AFarEndThatAnswersNoSynIsSentToAtOnceWithTheOption) {
    DeviceHandle device(Path(";nosynanswer"));
    ASSERT_TRUE(device.valid());
    ASSERT_EQ(ReadBytes(m_pty.Master(), 3), kSyn);
    PtyPair next;
    ASSERT_TRUE(next.valid());
    Break(device.get(), next);
    ASSERT_TRUE(ReceiveUntilSyn(device.get()));
    const Bytes packet = DataPacket(0x7128, MessageData(0x7128, 8), 0x00);
    ASSERT_EQ(SendPacket(device.get(), packet), 0u);
    Bytes expected = kSyn;
    expected.insert(expected.end(), packet.begin(), packet.end());
    EXPECT_EQ(ReadBytes(next.Master(), expected.size()), expected);
    // And a packet from it is taken without an answer ever having come.
    const Bytes incoming = DataPacket(0x7128, {0x28, 0x01}, 0x80);
    ASSERT_TRUE(WriteBytes(next.Master(), incoming));
    EXPECT_EQ(ReceivePacket(device.get()).packet, incoming);
}

// The low seven bits of the 8-bit sum, with the sequence bit: the checksum byte of bytes.
BYTE ChecksumOf(const Bytes& bytes, BYTE bit) {
    unsigned sum = 0;
    for (BYTE b : bytes) sum += b;
    return static_cast<BYTE>((sum & 0x7F) | bit);
}

TEST_F(SerialLineDriverTest, NothingInsideADamagedPacketReachesTheCallerOrIsAcknowledged) {
    DeviceHandle device(m_pty.SlaveDevicePath());
    ASSERT_EQ(ReadBytes(m_pty.Master(), 3), Bytes({0x16, 0x00, 0x00}));
    // Its payload holds an ACK-like byte, 16 41 41 and a short packet whose sum checks.
    Bytes data = MessageData(0x7128, 60);
    const Bytes inner = {0xF2, 0x71, 0x28, ChecksumOf({0xF2, 0x71, 0x28}, 0x80)};
    std::copy(inner.begin(), inner.end(), data.begin() + 10);
    data[20] = 0x86;
    data[30] = 0x16;
    data[31] = 0x41;
    data[32] = 0x41;
    Bytes damaged = DataPacket(0x7128, data, 0x80);
    damaged[6] ^= 0x01;
    // The far end's next packet right behind it, at its declared end, is taken.
    const Bytes next = DataPacket(0x7128, {0x28, 0x02}, 0x00);
    Bytes stream = damaged;
    stream.insert(stream.end(), next.begin(), next.end());
    ASSERT_TRUE(WriteBytes(m_pty.Master(), stream));
    const ReceiveAnswer answer = ReceivePacket(device.get());
    ASSERT_EQ(answer.error, 0u);
    EXPECT_EQ(answer.packet, next);
    EXPECT_EQ(ReadBytes(m_pty.Master(), 1), Bytes{0x06});
    EXPECT_TRUE(ReadBytes(m_pty.Master(), 1, milliseconds(100)).empty());
    const linkdriver::SerialLineCounters counters = Line().counters;
    EXPECT_EQ(counters.badChecksums, 1u);
    EXPECT_EQ(counters.resyncDropped, damaged.size());
    EXPECT_EQ(counters.acksSent, 1u);
}

// What a call that dropped bytes ends in: a damaged packet is the far end talking (a printer
// resending a packet the line damages), told by an empty answer so that the caller does not
// take the line for quiet; a few bytes of noise are not, and the call times out.
TEST_F(SerialLineDriverTest, ADroppedDamagedPacketIsToldByAnEmptyAnswerAndNoiseIsNot) {
    linkdriver::SetSerialLineReceiveTimeout(50);
    DeviceHandle device(m_pty.SlaveDevicePath());
    ASSERT_EQ(ReadBytes(m_pty.Master(), 3), Bytes({0x16, 0x00, 0x00}));
    Bytes damaged = DataPacket(0x7128, MessageData(0x7128, 200), 0x80);
    damaged[40] ^= 0x01;
    const struct {
        const char* what;
        Bytes bytes;
        bool told;
    } cases[] = {
        {"a damaged packet", damaged, true},
        {"a damaged short packet", {0xF4, 0x71, 0x28, 0x28, 0x01, 0x00}, false},
        {"noise", {0x55, 0x13, 0xE3, 0x00, 0x41}, false},
    };
    std::uint64_t answersBefore = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteBytes(m_pty.Master(), c.bytes)) << c.what;
        const ReceiveAnswer answer = ReceivePacket(device.get());
        const linkdriver::SerialLineCounters counters = Line().counters;
        if (c.told) {
            EXPECT_EQ(answer.error, 0u) << c.what;
            EXPECT_EQ(answer.ulLength, 0u) << c.what;
            EXPECT_EQ(counters.damageAnswers, answersBefore + 1) << c.what;
        } else {
            EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT)) << c.what;
            EXPECT_EQ(counters.damageAnswers, answersBefore) << c.what;
        }
        answersBefore = counters.damageAnswers;
        // Nothing of it is acknowledged, and the next call has nothing more to tell.
        EXPECT_EQ(counters.acksSent, 0u) << c.what;
        EXPECT_EQ(ReceivePacket(device.get()).error, static_cast<DWORD>(ERROR_SEM_TIMEOUT)) << c.what;
    }
}

TEST_F(SerialLineDriverTest, APacketAndAnAckBehindAStrayStartByteAreTakenPromptly) {
    // Well under the 200 ms a stray start byte used to blind the receive side for.
    linkdriver::SetSerialLineReceiveTimeout(100);
    DeviceHandle device(m_pty.SlaveDevicePath());
    ASSERT_EQ(ReadBytes(m_pty.Master(), 3), Bytes({0x16, 0x00, 0x00}));
    const Bytes packet = DataPacket(0x7128, {0x28, 0x01}, 0x80);
    for (BYTE stray : {BYTE(0xEE), BYTE(0xF0)}) {
        SCOPED_TRACE(int(stray));
        Bytes stream = {stray};
        stream.insert(stream.end(), packet.begin(), packet.end());
        stream.push_back(0x86);
        ASSERT_TRUE(WriteBytes(m_pty.Master(), stream));
        EXPECT_EQ(ReceivePacket(device.get()).packet, packet);
        EXPECT_EQ(ReceivePacket(device.get()).packet, Bytes{0x86});
        EXPECT_EQ(ReadBytes(m_pty.Master(), 1), Bytes{0x86});
    }
}

TEST_F(SerialLineDriverTest, AFullPacketAt1200BaudComingByteByByteArrivesWhole) {
    linkdriver::SetSerialLineReceiveTimeout(10000);
    const std::wstring path = m_pty.SlaveDevicePath() + L"@1200";
    DeviceHandle device(path);
    ASSERT_TRUE(device.valid());
    const Bytes packet = DataPacket(0x7128, MessageData(0x7128, 254), 0x80);
    ASSERT_EQ(packet.size(), 258u);
    std::thread farEnd([&] {
        // At the line's rate: 10 bits a byte, 8.3 ms.
        const Clock::time_point start = Clock::now();
        for (size_t i = 0; i < packet.size(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(8334) * long(i));
            if (!WriteBytes(m_pty.Master(), {packet[i]})) return;
        }
    });
    const ReceiveAnswer answer = ReceivePacket(device.get());
    farEnd.join();
    EXPECT_EQ(answer.packet, packet);
    linkdriver::SerialLineState state;
    ASSERT_TRUE(linkdriver::QuerySerialLine(path, &state));
    EXPECT_EQ(state.counters.garbageBytes, 0u);
}

class LineTimeTest : public SerialLineDriverTest {
protected:
    std::wstring Path(unsigned baud) const { return m_pty.SlaveDevicePath() + L"@" + std::to_wstring(baud); }
    // 8N1: 10 bits a byte.
    static std::chrono::microseconds WireTime(size_t bytes, unsigned baud) {
        return std::chrono::microseconds(bytes * 10 * 1000000 / baud);
    }
    linkdriver::SerialLineCounters Counters(unsigned baud) const {
        linkdriver::SerialLineState state;
        linkdriver::QuerySerialLine(Path(baud), &state);
        return state.counters;
    }
};

TEST_F(LineTimeTest, ASendReturnsNoSoonerThanItsPacketHasLeftTheLine) {
    DeviceHandle device(Path(9600));
    ASSERT_EQ(ReadBytes(m_pty.Master(), 3), Bytes({0x16, 0x00, 0x00}));
    const Bytes packet = DataPacket(0x7128, MessageData(0x7128, 254), 0x80);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(SendPacket(device.get(), packet), 0u);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, WireTime(packet.size(), 9600));
    EXPECT_LT(took, kPatience);
    EXPECT_EQ(ReadBytes(m_pty.Master(), packet.size()), packet);
}

TEST_F(LineTimeTest, ASendWaitsForThePacketTheFarEndIsSendingMeanwhile) {
    // 2400 baud: the far end's 258-byte packet takes 1.07 s, written in pieces at the rate.
    const unsigned baud = 2400;
    linkdriver::SetSerialLineReceiveTimeout(5000);
    DeviceHandle device(Path(baud));
    ASSERT_EQ(ReadBytes(m_pty.Master(), 3), Bytes({0x16, 0x00, 0x00}));
    const Bytes incoming = DataPacket(0x7128, MessageData(0x7128, 254), 0x80);
    const size_t piece = 8;
    ReceiveAnswer answer;
    std::thread receiver([&] { answer = ReceivePacket(device.get()); });
    const Clock::time_point start = Clock::now();
    std::thread farEnd([&] {
        for (size_t at = 0; at < incoming.size(); at += piece) {
            std::this_thread::sleep_until(start + WireTime(at, baud));
            const size_t n = std::min(piece, incoming.size() - at);
            if (!WriteBytes(m_pty.Master(), Bytes(incoming.begin() + long(at), incoming.begin() + long(at + n)))) return;
        }
    });
    // The receive side has seen the length byte.
    const Clock::time_point patience = Clock::now() + kPatience;
    while (Counters(baud).bytesIn < piece && Clock::now() < patience) std::this_thread::sleep_for(milliseconds(1));
    const Bytes packet = DataPacket(0x7128, {0x28, 0x01}, 0x00);
    EXPECT_EQ(SendPacket(device.get(), packet), 0u);
    const auto took = Clock::now() - start;
    farEnd.join();
    receiver.join();
    // Known from the last piece's arrival: no sooner than the packet's end less a piece.
    EXPECT_GE(took, WireTime(incoming.size() - piece, baud));
    EXPECT_LT(took, kPatience);
    EXPECT_EQ(ReadBytes(m_pty.Master(), packet.size()), packet);
    EXPECT_EQ(answer.packet, incoming);
}

TEST_F(SerialLineDriverTest, RatesAreCheckedAndABadOneNamedInTheError) {
    TraceLines trace;
    const std::wstring slave = m_pty.SlaveDevicePath();
    for (const std::wstring rate : {L"0", L"abc", L"99999999"}) {
        const std::string named(rate.begin(), rate.end());
        SCOPED_TRACE(named);
        linkdriver::LineSettings settings;
        std::string error;
        EXPECT_FALSE(linkdriver::ParseLinePath(slave + L"@" + rate, &settings, &error));
        EXPECT_NE(error.find(named), std::string::npos) << error;
        EXPECT_FALSE(linkdriver::ParseLinePath(L"tcp:printer:7000@" + rate, &settings, &error));
        EXPECT_NE(error.find(named), std::string::npos) << error;
        EXPECT_EQ(OpenLinkDevice(slave + L"@" + rate), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_NE(trace.Last().find(named), std::string::npos) << trace.Last();
    }
    // A rate termios does not name.
    DeviceHandle device(slave + L"@250000");
    EXPECT_TRUE(device.valid());
}

TEST_F(SerialLineDriverTest, ALineOpensAgainAfterItsCloseAndALockedOneIsRefused) {
    TraceLines trace;
    const std::wstring slave = m_pty.SlaveDevicePath();
    // Nothing the first open leaves on the tty keeps the next one out.
    for (int i = 0; i < 3; ++i) {
        DeviceHandle device(slave);
        ASSERT_TRUE(device.valid()) << "open " << i << ": error " << GetLastError();
    }
    {
        // Two sharing handles share one line; the same tty under another name is a second
        // open of it, refused.
        DeviceHandle sender(slave);
        DeviceHandle receiver(slave);
        ASSERT_TRUE(sender.valid() && receiver.valid());
        EXPECT_EQ(OpenLinkDevice(slave + L"@115200"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    // Another process's lock (another open of the tty, as a terminal program holds it).
    const int other = open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(OpenLinkDevice(slave), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_NE(trace.Last().find(m_pty.SlavePath() + " is locked by another process"), std::string::npos)
        << trace.Last();
    close(other);
    DeviceHandle device(slave);
    EXPECT_TRUE(device.valid());
}

TEST_F(SerialLineDriverTest, ATtyOfSomeoneElseIsRefusedWithAccessDenied) {
    TraceLines trace;
    ASSERT_EQ(chmod(m_pty.SlavePath().c_str(), 0600), 0);
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(m_pty.SlavePath().c_str(), 0), 0);
        EXPECT_EQ(OpenLinkDevice(m_pty.SlaveDevicePath()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_NE(trace.Last().find("no permission to open"), std::string::npos) << trace.Last();
        return;
    }
    // Root opens every tty: the open is made by a child that has become nobody.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const HANDLE handle = OpenLinkDevice(m_pty.SlaveDevicePath());
        const bool denied = handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED &&
                            trace.Last().find("no permission to open") != std::string::npos;
        _exit(denied ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SerialLineOverTcp, ASendIsPacedAtTheSerialRateBehindTheServer) {
    linkdriver::RegisterSerialLineDriver();
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string port = std::to_string(ntohs(address.sin_port));
    const Bytes packet = DataPacket(0x7128, MessageData(0x7128, 254), 0x80);
    const std::string path = "tcp:127.0.0.1:" + port + "@9600";
    DeviceHandle device(std::wstring(path.begin(), path.end()));
    ASSERT_TRUE(device.valid());
    const int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    EXPECT_EQ(ReadBytes(server, 3), Bytes({0x16, 0x00, 0x00}));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(SendPacket(device.get(), packet), 0u);
    const auto took = Clock::now() - start;
    // 258 bytes at 9600 8N1: 268 ms.
    EXPECT_GE(took, milliseconds(268));
    EXPECT_LT(took, kPatience);
    EXPECT_EQ(ReadBytes(server, packet.size()), packet);
    close(server);
    close(listener);
}

TEST(SerialLinePaths, BadPathsFailWithClearErrors) {
    linkdriver::RegisterSerialLineDriver();
    TraceLines trace;
    // A port nobody listens on: bound, then closed.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    close(probe);
    const std::string refused = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("serial-line-paths-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string regular = (dir / "not-a-tty").string();
    std::FILE* file = std::fopen(regular.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    const std::string loop = (dir / "loop-a").string();
    std::filesystem::create_symlink(dir / "loop-b", loop);
    std::filesystem::create_symlink(loop, dir / "loop-b");

    struct Case {
        std::string path;
        DWORD error;
        std::string traced;  // what the trace line names; empty: nothing asked of it
    };
    const Case cases[] = {
        {"/dev/ttyNoSuchLine9", ERROR_FILE_NOT_FOUND, ""},
        {regular, ERROR_NOT_SUPPORTED, "is not a serial line"},
        {"/dev/ttyS0@96x0", ERROR_INVALID_PARAMETER, "the rate '96x0'"},
        {"/dev/ttyS0@9600,9Q1", ERROR_INVALID_PARAMETER, "the frame '9Q1'"},
        {"/dev/ttyS0@9600n91", ERROR_INVALID_PARAMETER, "the frame 'n91'"},
        {"/dev/ttyS0@9600;fast", ERROR_INVALID_PARAMETER, "the option 'fast'"},
        {"tcp:127.0.0.1", ERROR_INVALID_PARAMETER, "the port is missing in 'tcp:127.0.0.1'"},
        {"socket://host", ERROR_INVALID_PARAMETER, "the port is missing in 'socket://host'"},
        {"socket://[::1]@9600", ERROR_INVALID_PARAMETER, "the port is missing in 'socket://[::1]'"},
        {"TCP::7000", ERROR_INVALID_PARAMETER, "the host is missing"},
        {"tcp:127.0.0.1:70000", ERROR_INVALID_PARAMETER, "the port '70000'"},
        {"tcp:" + refused, ERROR_CONNECTION_REFUSED, ""},
        {"Socket://" + refused + "@9600n81", ERROR_CONNECTION_REFUSED, ""},
        {"tcp:no-such-host.invalid:7000", ERROR_BAD_NETPATH, ""},
        {loop, ERROR_INVALID_PARAMETER, "loop of symbolic links"},
        {"/" + std::string(10000, 'a'), ERROR_INVALID_PARAMETER, "10001 characters long"},
        {std::string(10000, 'a'), ERROR_INVALID_PARAMETER, "10000 characters long"},
        // Not the driver's: other devices' names, and a word that names nothing here.
        {"\\\\.\\NoSuchDevice", ERROR_FILE_NOT_FOUND, ""},
        {"no-such-line-here", ERROR_FILE_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        const Clock::time_point start = Clock::now();
        const HANDLE handle = OpenLinkDevice(std::wstring(c.path.begin(), c.path.end()));
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_LT(Clock::now() - start, kPatience);
        if (!c.traced.empty()) {
            EXPECT_NE(trace.Last().find(c.traced), std::string::npos) << trace.Last();
        }
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    std::filesystem::remove_all(dir);
}

TEST(SerialLinePaths, LineSettingsAreRead) {
    struct Case {
        std::wstring path;
        linkdriver::LineKind kind;
        std::string where;  // the tty's path, or HOST:PORT
        unsigned baud;
        const char* frame;  // data bits, parity, stop bits
        bool synAnswer;
    };
    using linkdriver::LineKind;
    const Case cases[] = {
        {L"/dev/ttyS1", LineKind::Tty, "/dev/ttyS1", 115200, "8N1", true},
        {L"/dev/ttyUSB0@9600,7E2", LineKind::Tty, "/dev/ttyUSB0", 9600, "7E2", true},
        {L"/dev/ttyUSB0@115200n81", LineKind::Tty, "/dev/ttyUSB0", 115200, "8N1", true},
        {L"/dev/ttyUSB0@9600,8N1;nosynanswer", LineKind::Tty, "/dev/ttyUSB0", 9600, "8N1", false},
        {L"/dev/ttyUSB0;NoSynAnswer", LineKind::Tty, "/dev/ttyUSB0", 115200, "8N1", false},
        {L"tcp:[::1]:7000", LineKind::Tcp, "::1:7000", 115200, "8N1", true},
        {L"TCP:printer.local:7000@9600,7E1", LineKind::Tcp, "printer.local:7000", 9600, "7E1", true},
        {L"Tcp:host:2000@9600e71", LineKind::Tcp, "host:2000", 9600, "7E1", true},
        {L"socket://host:2000", LineKind::Tcp, "host:2000", 115200, "8N1", true},
        {L"SOCKET://10.0.0.7:4001@19200O82;nosynanswer", LineKind::Tcp, "10.0.0.7:4001", 19200, "8O2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        linkdriver::LineSettings settings;
        std::string error;
        ASSERT_TRUE(linkdriver::ParseLinePath(c.path, &settings, &error)) << error;
        EXPECT_EQ(settings.kind, c.kind);
        EXPECT_EQ(c.kind == LineKind::Tty ? settings.path : settings.host + ":" + settings.port, c.where);
        EXPECT_EQ(settings.baud, c.baud);
        EXPECT_EQ(settings.baudGiven, c.path.find(L'@') != std::wstring::npos);
        EXPECT_EQ(std::string({char('0' + settings.dataBits), settings.parity, char('0' + settings.stopBits)}),
                  c.frame);
        EXPECT_EQ(settings.synAnswer, c.synAnswer);
    }
}

TEST_F(SerialLineDriverTest, ARelativePathIsTheWorkingDirectorysAtTheOpen) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("serial-line-cwd-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(m_pty.SlavePath(), dir / "printer");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    linkdriver::LineSettings settings;
    std::string error;
    const bool parsed = linkdriver::ParseLinePath(L"printer@9600", &settings, &error);
    DeviceHandle device(L"printer@9600");
    std::filesystem::current_path(before);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(settings.path, (dir / "printer").string());
    ASSERT_TRUE(device.valid()) << GetLastError();
    EXPECT_EQ(ReadBytes(m_pty.Master(), 3), Bytes({0x16, 0x00, 0x00}));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace device_tests
