// The serial driver on Windows through the device calls: which paths are COM ports and which
// stay the system's, and a TCP line over Winsock against a loopback listener the test holds
// (the far end: it reads the driver's SYN, sends a packet and reads its ACK). The COM port
// itself is tested with linkctl under wine over a pty (tests/com_line).

#include "linkdriver/SerialLineDriver.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>

#include "LinkDeviceCalls.h"

namespace device_tests {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(SerialLineComPaths, ComPortsAreTheDriversWithTheirSettings) {
    struct Case {
        std::wstring path;
        std::string port;
        unsigned baud;
        const char* frame;
        bool synAnswer;
    };
    const Case cases[] = {
        {L"COM3", "\\\\.\\COM3", 115200, "8N1", true},
        {L"com3", "\\\\.\\COM3", 115200, "8N1", true},
        {L"\\\\.\\COM12", "\\\\.\\COM12", 115200, "8N1", true},
        {L"COM3@9600", "\\\\.\\COM3", 9600, "8N1", true},
        {L"COM3@9600,7E2", "\\\\.\\COM3", 9600, "7E2", true},
        {L"\\\\.\\COM255@19200o81;nosynanswer", "\\\\.\\COM255", 19200, "8O1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        linkdriver::LineSettings settings;
        std::string error;
        ASSERT_TRUE(linkdriver::ParseLinePath(c.path, &settings, &error)) << error;
        EXPECT_EQ(settings.kind, linkdriver::LineKind::Tty);
        EXPECT_EQ(settings.path, c.port);
        EXPECT_EQ(settings.baud, c.baud);
        EXPECT_EQ(std::string({char('0' + settings.dataBits), settings.parity, char('0' + settings.stopBits)}),
                  c.frame);
        EXPECT_EQ(settings.synAnswer, c.synAnswer);
    }
    // Not the driver's: a vendor's link driver, other names; they go to the system as ever.
    for (const wchar_t* other : {L"\\\\.\\SomeVendorLink", L"\\\\.\\COM3x", L"COM0", L"COM256", L"COM", L"COM03",
                                 L"C:\\printer-link", L"printer-link", L"\\\\?\\COM3"}) {
        SCOPED_TRACE(std::string(other, other + wcslen(other)));
        linkdriver::LineSettings settings;
        std::string error;
        EXPECT_FALSE(linkdriver::ParseLinePath(other, &settings, &error));
        EXPECT_TRUE(error.empty()) << error;
    }
}

TEST(SerialLineComPaths, BadSettingsAndMissingPortsFailClearly) {
    linkdriver::RegisterSerialLineDriver();
    struct Case {
        std::wstring path;
        DWORD error;
    };
    const Case cases[] = {
        {L"COM3@96x0", ERROR_INVALID_PARAMETER},
        {L"COM3@9600,9Q1", ERROR_INVALID_PARAMETER},
        {L"COM3;fast", ERROR_INVALID_PARAMETER},
        // A port the machine does not have (wine maps none this high unless told).
        {L"\\\\.\\COM249", ERROR_FILE_NOT_FOUND},
        // The system's answer for a device nobody serves.
        {L"\\\\.\\NoSuchLinkDevice", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        const HANDLE handle = OpenLinkDevice(c.path);
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
}

// A loopback listener, and the one connection it takes.
class Listener {
public:
    Listener() {
        WSADATA data{};
        m_started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof(address);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(m_listener, 1) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
    }
    ~Listener() {
        if (m_peer != INVALID_SOCKET) closesocket(m_peer);
        if (m_listener != INVALID_SOCKET) closesocket(m_listener);
        if (m_started) WSACleanup();
    }
    std::wstring Path() const { return L"tcp:127.0.0.1:" + std::to_wstring(m_port); }
    bool Accept() {
        m_peer = accept(m_listener, nullptr, nullptr);
        return m_peer != INVALID_SOCKET;
    }
    Bytes Read(size_t count) {
        Bytes bytes;
        const Clock::time_point deadline = Clock::now() + milliseconds(10000);
        while (bytes.size() < count && Clock::now() < deadline) {
            BYTE chunk[512];
            const int got = recv(m_peer, reinterpret_cast<char*>(chunk), static_cast<int>(count - bytes.size()), 0);
            if (got <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }
    bool Write(const Bytes& bytes) {
        return send(m_peer, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0) ==
               static_cast<int>(bytes.size());
    }
    void ClosePeer() {
        closesocket(m_peer);
        m_peer = INVALID_SOCKET;
    }
    bool valid() const { return m_port != 0; }

private:
    bool m_started = false;
    SOCKET m_listener = INVALID_SOCKET;
    SOCKET m_peer = INVALID_SOCKET;
    unsigned short m_port = 0;
};

TEST(SerialLineOverWinsock, ASynFirstThenPacketsBothWaysAndThePeersEndBreaksTheLine) {
    linkdriver::RegisterSerialLineDriver();
    linkdriver::SetSerialLineReceiveTimeout(2000);
    Listener farEnd;
    ASSERT_TRUE(farEnd.valid());
    DeviceHandle device(farEnd.Path());
    ASSERT_TRUE(device.valid());
    ASSERT_TRUE(farEnd.Accept());
    EXPECT_EQ(farEnd.Read(3), Bytes({0x16, 0x00, 0x00}));

    const Bytes packet = DataPacket(0x7128, {0x28, 0x01}, 0x80);
    ASSERT_TRUE(farEnd.Write(packet));
    const ReceiveAnswer answer = ReceivePacket(device.get());
    ASSERT_EQ(answer.error, 0u);
    EXPECT_EQ(answer.packet, packet);
    EXPECT_EQ(farEnd.Read(1), Bytes{0x86});

    const Bytes sent = DataPacket(0x3101, MessageData(0x3101, 200), 0x00);
    EXPECT_EQ(SendPacket(device.get(), sent), 0u);
    EXPECT_EQ(farEnd.Read(sent.size()), sent);

    // The peer goes: the line is broken, and says so rather than timing out.
    farEnd.ClosePeer();
    EXPECT_EQ(ReceivePacket(device.get()).error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    linkdriver::SetSerialLineReceiveTimeout(50);
}

}  // namespace
}  // namespace device_tests
