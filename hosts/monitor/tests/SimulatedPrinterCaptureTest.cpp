// linkmon on a capture the simulated printer writes: the PC's side of a short conversation is
// played through the link device calls, and linkmon renders what crossed.

#include <gtest/gtest.h>

#include "RunProgram.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "printer/SimulatedPrinter.h"
#include "linkdriver/LinkDevice.h"
#include "linklayer/PacketFormat.h"
#include "win32/Win32.h"

namespace {

typedef std::vector<BYTE> Bytes;

DWORD Send(HANDLE device, const Bytes& packet) {
    DRIVER_PACKET in{};
    std::memcpy(in.ucData, packet.data(), packet.size());
    in.ulReserved = 1;
    in.ulLength = static_cast<DWORD>(packet.size());
    DWORD returned = 0;
    return DeviceIoControl(device, IOCTL_LINK_SEND_PACKET, &in, sizeof(in), nullptr, 0, &returned, nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
}

Bytes Receive(HANDLE device) {
    DRIVER_PACKET in{};
    in.ulReserved = 1;
    in.ulLength = MAX_PACKET_SIZE;
    DRIVER_PACKET out{};
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_LINK_RECEIVE_PACKET, &in, sizeof(in), &out, sizeof(out), &returned,
                         nullptr) ||
        out.ulLength > sizeof(out.ucData)) {
        return Bytes();
    }
    return Bytes(out.ucData, out.ucData + out.ulLength);
}

Bytes Packet(BYTE header, DWORD type, const Bytes& data, BYTE sequenceBit) {
    BYTE buffer[MAX_PACKET_SIZE];
    const unsigned length = BuildDataPacket(buffer, header, type, data.data(), static_cast<unsigned>(data.size()),
                                            sequenceBit);
    return Bytes(buffer, buffer + length);
}

std::string Dump(DWORD type, const Bytes& data) {
    char cell[32];
    std::snprintf(cell, sizeof(cell), "cmdType 0x%x\n", static_cast<unsigned>(type));
    std::string text = cell;
    for (BYTE b : data) {
        std::snprintf(cell, sizeof(cell), "%2x ", b);
        text += cell;
    }
    return text + "\n\n";
}

std::string LinkmonOutput(const std::string& capture) {
    const std::string out = capture + ".txt";
    EXPECT_EQ(RunProgram({LINKMON_PATH, capture}, "", out, ""), 0);
    std::ifstream file(out, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(LinkmonOnTheSimulatedPrinter, RendersTheConversationAPersonExpects) {
    simprinter::SimulatedPrinterOptions options;
    options.path = L"\\\\.\\LinkmonTestPrinter";
    options.receiveTimeoutMs = 5000;
    simprinter::SimulatedPrinter printer(options);
    const std::string capture = ::testing::TempDir() + "linkmon_simulated_" + std::to_string(GetCurrentProcessId()) + ".cap";
    ASSERT_TRUE(printer.StartCapture(capture));
    HANDLE device = CreateFileW(printer.Path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);

    // The PC restarts the numbering and asks for the reply hint; the printer acknowledges
    // both and answers with the hint.
    ASSERT_EQ(Send(device, {SYN, 0x00, 0x00}), ERROR_SUCCESS);
    EXPECT_EQ(Receive(device), Bytes{ACK});
    ASSERT_EQ(Send(device, Packet(STX, 0x7127, {0x27, 0x05}, 0x00)), ERROR_SUCCESS);
    EXPECT_EQ(Receive(device), Bytes{ACK});
    EXPECT_EQ(Receive(device).size(), 6u);
    // The printer sends a message of two packets of its own; the PC's driver acknowledges each
    // packet of the printer's as the receive call takes it.
    Bytes status(300);
    for (size_t i = 0; i < status.size(); ++i) status[i] = static_cast<BYTE>(i);
    status[0] = 0x10;
    printer.SendMessage(0x4C10, status);
    EXPECT_EQ(Receive(device).size(), 258u);
    EXPECT_EQ(Receive(device).size(), 300u - 254u + 3u);
    printer.StopCapture();
    CloseHandle(device);

    // The printer's later packet carries data only; the translator takes its whole payload and
    // then shortens the message by its final byte.
    const Bytes shown(status.begin(), status.end() - 1);
    EXPECT_EQ(LinkmonOutput(capture), "SYN\n\nACK (0x6)\n\n" + Dump(0x7127, {0x27, 0x05}) + "ACK (0x6)\n\n" +
                                          Dump(0x7128, {0x28, 0x01}) + "ACK (0x6)\n\nACK (0x86)\n\n" +
                                          Dump(0x4C10, shown) + "ACK (0x6)\n\n");
    std::remove(capture.c_str());
    std::remove((capture + ".txt").c_str());
}

TEST(LinkmonOnTheSimulatedPrinter, SumsUpEveryPacketOfThePrintersAsAcknowledged) {
    simprinter::SimulatedPrinterOptions options;
    options.path = L"\\\\.\\LinkmonSummaryPrinter";
    options.receiveTimeoutMs = 5000;
    simprinter::SimulatedPrinter printer(options);
    const std::string capture =
        ::testing::TempDir() + "linkmon_summary_" + std::to_string(GetCurrentProcessId()) + ".pcapng";
    ASSERT_TRUE(printer.StartCapture(capture));
    HANDLE device = CreateFileW(printer.Path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // A message each way: the PC's is echoed, the printer's own takes two packets.
    ASSERT_EQ(Send(device, Packet(STX, 0x3101, {0x01, 0x02}, 0x00)), ERROR_SUCCESS);
    EXPECT_EQ(Receive(device), Bytes{ACK});
    EXPECT_EQ(Receive(device).size(), 6u);
    printer.SendMessage(0x4C10, Bytes(300, 0x10));
    EXPECT_EQ(Receive(device).size(), 258u);
    EXPECT_EQ(Receive(device).size(), 49u);
    printer.StopCapture();
    CloseHandle(device);

    const std::string out = capture + ".txt";
    ASSERT_EQ(RunProgram({LINKMON_PATH, "--summary", capture}, "", out, ""), 0);
    std::ifstream file(out, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    const std::string summary = text.str();
    // The PC's side gave 3 ACKs (the driver's), the printer 1.
    EXPECT_NE(summary.find("  ACK                            3           1\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("(all 1 acknowledged)\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("printer\xE2\x86\x92PC data: min "), std::string::npos) << summary;
    EXPECT_NE(summary.find("(all 3 acknowledged)\n"), std::string::npos) << summary;
    std::remove(capture.c_str());
    std::remove(out.c_str());
}

}  // namespace
