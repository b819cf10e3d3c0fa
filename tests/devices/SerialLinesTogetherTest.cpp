// Several serial lines in one process: each opens on its own, whatever another one's connect
// takes, and each keeps its own time-out, trace and capture.

#include "linkdriver/SerialLineDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LinkDeviceCalls.h"
#include "PtyPair.h"

namespace device_tests {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const Bytes kSyn = {0x16, 0x00, 0x00};

Bytes ReadBytes(int fd, size_t count) {
    Bytes bytes;
    const Clock::time_point deadline = Clock::now() + milliseconds(10000);
    while (bytes.size() < count && Clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0) continue;
        BYTE chunk[512];
        const ssize_t got = read(fd, chunk, count - bytes.size());
        if (got <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

Bytes FileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A TCP port whose connects never complete: it listens, never accepts, and its queue is full,
// so the system drops every further connect's SYN and the connect waits out its time.
class BlockedPort {
public:
    BlockedPort() {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
        if (listen(m_listener, 0) != 0) return;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = std::to_string(ntohs(address.sin_port));
        // Fills the queue: connects that complete, and are never accepted.
        for (int& filler : m_fillers) {
            filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        }
        // The queue is full once the fillers' connects have come through.
        for (int filler : m_fillers) {
            pollfd waiting{filler, POLLOUT, 0};
            poll(&waiting, 1, 100);
        }
    }
    ~BlockedPort() {
        for (int filler : m_fillers) close(filler);
        close(m_listener);
    }
    const std::string& Port() const { return m_port; }

private:
    int m_listener = -1;
    int m_fillers[2] = {-1, -1};
    std::string m_port;
};

TEST(SerialLinesTogether, APtyOpensAtOnceWhileATcpConnectElsewhereIsPendingAndTheSamePathSharesIt) {
    linkdriver::RegisterSerialLineDriver();
    BlockedPort blocked;
    ASSERT_FALSE(blocked.Port().empty());
    const std::wstring tcpPath = Wide("tcp:127.0.0.1:" + blocked.Port());
    std::promise<void> connecting;
    std::atomic<int> connects{0};
    linkdriver::SetSerialLineTrace(tcpPath, [&](const std::string& line) {
        if (line.find("connecting to 127.0.0.1") != std::string::npos && connects++ == 0) connecting.set_value();
    });
    std::atomic<int> tcpDone{0};
    DWORD tcpErrors[2] = {ERROR_SUCCESS, ERROR_SUCCESS};
    auto openTcp = [&](int which) {
        const HANDLE handle = OpenLinkDevice(tcpPath);
        tcpErrors[which] = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        ++tcpDone;
    };
    std::thread first(openTcp, 0);
    ASSERT_EQ(connecting.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A second open of the same path waits for the connect under way rather than making another.
    std::thread second(openTcp, 1);

    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    {
        DeviceHandle line(pty.SlaveDevicePath());
        ASSERT_TRUE(line.valid()) << GetLastError();
        EXPECT_EQ(ReadBytes(pty.Master(), 3), kSyn);
        // The pty line is up while the connect still waits for its answer.
        EXPECT_EQ(tcpDone.load(), 0);
    }
    first.join();
    second.join();
    EXPECT_EQ(tcpErrors[0], static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(tcpErrors[1], static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(connects.load(), 1);
    linkdriver::SetSerialLineTrace(tcpPath, nullptr);
}

// Each line's own capture holds that line's bytes only; a line without one goes to the
// process-wide capture, which has nothing of the other.
TEST(SerialLinesTogether, EachLinesCaptureHoldsOnlyItsOwnBytes) {
    linkdriver::RegisterSerialLineDriver();
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("serial-lines-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string files[3] = {(dir / "a.raw").string(), (dir / "b.raw").string(), (dir / "all.raw").string()};
    PtyPair ptys[3];
    for (PtyPair& pty : ptys) ASSERT_TRUE(pty.valid());
    ASSERT_TRUE(linkdriver::SetSerialLineCapture(ptys[0].SlaveDevicePath(), files[0], linkcapture::Format::Raw));
    ASSERT_TRUE(linkdriver::SetSerialLineCapture(ptys[1].SlaveDevicePath(), files[1], linkcapture::Format::Raw));
    ASSERT_TRUE(linkdriver::SetSerialLineCapture(files[2], linkcapture::Format::Raw));
    // A capture that cannot be made leaves the line's own as it was.
    EXPECT_FALSE(linkdriver::SetSerialLineCapture(ptys[0].SlaveDevicePath(), (dir / "no" / "such").string(),
                                                  linkcapture::Format::Raw));
    Bytes sent[3];
    for (int i = 0; i < 3; ++i) {
        DeviceHandle line(ptys[i].SlaveDevicePath());
        ASSERT_TRUE(line.valid());
        ASSERT_EQ(ReadBytes(ptys[i].Master(), 3), kSyn);
        sent[i] = DataPacket(0x7128, {static_cast<BYTE>(0x10 + i), 0x01}, 0x80);
        ASSERT_EQ(SendPacket(line.get(), sent[i]), 0u);
        ASSERT_EQ(ReadBytes(ptys[i].Master(), sent[i].size()), sent[i]);
    }
    linkdriver::SetSerialLineCapture(ptys[0].SlaveDevicePath(), std::string(), linkcapture::Format::Raw);
    linkdriver::SetSerialLineCapture(ptys[1].SlaveDevicePath(), std::string(), linkcapture::Format::Raw);
    linkdriver::SetSerialLineCapture(std::string(), linkcapture::Format::Raw);
    for (int i = 0; i < 3; ++i) {
        Bytes expected = kSyn;
        expected.insert(expected.end(), sent[i].begin(), sent[i].end());
        EXPECT_EQ(FileBytes(files[i]), expected) << files[i];
    }
    std::filesystem::remove_all(dir);
}

// One line's time-out is its own; the others keep the process-wide one.
TEST(SerialLinesTogether, ALinesOwnReceiveTimeOutLeavesTheOthersAtTheDefault) {
    linkdriver::RegisterSerialLineDriver();
    PtyPair slow, quick;
    ASSERT_TRUE(slow.valid() && quick.valid());
    linkdriver::SetSerialLineReceiveTimeout(slow.SlaveDevicePath(), 1000);
    DeviceHandle slowLine(slow.SlaveDevicePath());
    DeviceHandle quickLine(quick.SlaveDevicePath());
    ASSERT_TRUE(slowLine.valid() && quickLine.valid());
    auto timed = [](HANDLE line) {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(ReceivePacket(line).error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
        return Clock::now() - start;
    };
    EXPECT_GE(timed(slowLine.get()), milliseconds(1000));
    // The default 50 ms, far below the other line's.
    EXPECT_LT(timed(quickLine.get()), milliseconds(1000));
    linkdriver::SetSerialLineReceiveTimeout(slow.SlaveDevicePath(), INFINITE);
    EXPECT_LT(timed(slowLine.get()), milliseconds(1000));
}

// An open that shares with none (the link's) holds the line: every other open of the path is
// "in use"; its duplicate is the same open and works the line; sharing opens share it among
// themselves and keep such an open out.
TEST(SerialLinesTogether, AnOpenThatSharesWithNoneHoldsTheLineAndItsDuplicateIsTheSameOpen) {
    linkdriver::RegisterSerialLineDriver();
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    const std::wstring path = pty.SlaveDevicePath();
    const HANDLE alone = OpenLinkDeviceAlone(path);
    ASSERT_NE(alone, INVALID_HANDLE_VALUE);
    ASSERT_EQ(ReadBytes(pty.Master(), 3), kSyn);
    for (HANDLE other : {OpenLinkDeviceAlone(path), OpenLinkDevice(path)}) {
        EXPECT_EQ(other, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    HANDLE duplicate = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), alone, GetCurrentProcess(), &duplicate, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    const Bytes packet = DataPacket(0x7128, {0x28, 0x01}, 0x80);
    EXPECT_EQ(SendPacket(duplicate, packet), 0u);
    EXPECT_EQ(ReadBytes(pty.Master(), packet.size()), packet);
    // Held until its last handle closes.
    CloseHandle(alone);
    EXPECT_EQ(OpenLinkDevice(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(duplicate);
    {
        DeviceHandle sharing(path);
        DeviceHandle alsoSharing(path);
        ASSERT_TRUE(sharing.valid() && alsoSharing.valid());
        EXPECT_EQ(OpenLinkDeviceAlone(path), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    const HANDLE again = OpenLinkDeviceAlone(path);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
}

}  // namespace
}  // namespace device_tests
