// linkmon as a person runs it: a capture in, the plug-in's text out, clear errors otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linklayer/PacketFormat.h"

namespace {

struct RunResult {
    int exitCode;
    std::string out;
    std::string err;
};

std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

// Unique to this process, so that two test runs at once do not share files.
std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "linkmon_test_" + std::to_string(getpid()) + "_" + name;
}

// Runs linkmon with args, standard input from stdinBytes.
RunResult Linkmon(const std::vector<std::string>& args, const std::string& stdinBytes = std::string()) {
    const std::string in = TempPath("stdin"), out = TempPath("stdout"), err = TempPath("stderr");
    WriteAll(in, stdinBytes);
    std::vector<std::string> argv = {LINKMON_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t child = fork();
    if (child == 0) {
        const int fdIn = open(in.c_str(), O_RDONLY);
        const int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int fdErr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fdIn, 0);
        dup2(fdOut, 1);
        dup2(fdErr, 2);
        std::vector<char*> cargs;
        for (std::string& a : argv) cargs.push_back(&a[0]);
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const RunResult result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
    for (const std::string& path : {in, out, err}) std::remove(path.c_str());
    return result;
}

std::string Packet(DWORD type, const std::vector<BYTE>& data, BYTE sequenceBit) {
    BYTE buffer[MAX_PACKET_SIZE];
    const unsigned length = BuildDataPacket(buffer, STX, type, data.data(), static_cast<unsigned>(data.size()),
                                            sequenceBit);
    return std::string(reinterpret_cast<char*>(buffer), length);
}

// The link as the simulated printer captures it, both directions in order: the PC restarts
// the numbering and sends a message, the printer acknowledges it and answers with a message of
// two packets, a stray byte, the PC sends a full-size message, the printer acknowledges.
struct Capture {
    std::string bytes;
    std::string text;        // what linkmon prints in mode 1
    std::string decodedText; // and in mode 2
};

Capture TheCapture() {
    std::vector<BYTE> full(MAX_PACKET_DATA);
    for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<BYTE>(0x80 + i);
    std::string fullDump = "cmdType 0x2a80\n";
    for (BYTE b : full) {
        char cell[4];
        std::snprintf(cell, sizeof(cell), "%2x ", b);
        fullDump += cell;
    }

    Capture c;
    c.bytes = std::string("\x16\x00\x00", 3) + Packet(0x7128, {0x28, 0x01}, 0) + "\x06" +
              std::string("\xE0\x03\x71\x28\x01\x7D\xF0\x02\x71\x05\xE8", 11) + "\x41" +
              Packet(0x2A80, full, SEQUENCE_BIT) + "\x86";
    c.text = "SYN\n\n"
             "cmdType 0x7128\n28  1 \n\n"
             "ACK (0x6)\n\n"
             "cmdType 0x7128\n28  1 71 \n\n" +
             fullDump + "\n\n" +
             "ACK (0x86)\n\n";
    c.decodedText = "SYN\n\n"
                    "Message type 0x7128, 2 bytes\n  0000  28 01" + std::string(14 * 3 + 2, ' ') + "(.\n\n" +
                    "ACK (0x6)\n\n"
                    "Message type 0x7128, 3 bytes\n  0000  28 01 71" + std::string(13 * 3 + 2, ' ') + "(.q\n\n";
    return c;
}

std::string AsHex(const std::string& bytes) {
    std::string hex;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02X", static_cast<unsigned char>(bytes[i]));
        hex += digits;
        hex += (i % 16 == 15) ? "\r\n" : (i % 2 ? "  " : "\t");
    }
    return hex;
}

TEST(Linkmon, RendersACaptureWhateverTheChunks) {
    const Capture c = TheCapture();
    const std::string path = TempPath("capture.bin");
    WriteAll(path, c.bytes);
    for (const char* chunk : {"64", "1", "7", "255"}) {
        SCOPED_TRACE(chunk);
        const RunResult run = Linkmon({path, "--chunk", chunk});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.text);
        EXPECT_EQ(run.err, "");
    }
    const RunResult byDefault = Linkmon({path});
    EXPECT_EQ(byDefault.out, c.text);
    std::remove(path.c_str());
}

TEST(Linkmon, ReadsHexTextAndStandardInput) {
    const Capture c = TheCapture();
    const std::string hexPath = TempPath("capture.hex");
    WriteAll(hexPath, AsHex(c.bytes));
    EXPECT_EQ(Linkmon({"--hex", hexPath}).out, c.text);
    EXPECT_EQ(Linkmon({"-"}, c.bytes).out, c.text);
    EXPECT_EQ(Linkmon({"--hex", "-"}, AsHex(c.bytes)).out, c.text);
    std::remove(hexPath.c_str());
}

TEST(Linkmon, ModeTwoDecodesMessages) {
    const Capture c = TheCapture();
    const RunResult run = Linkmon({"--mode", "2", "-"}, c.bytes);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_GE(run.out.size(), c.decodedText.size());
    EXPECT_EQ(run.out.substr(0, c.decodedText.size()), c.decodedText);
    EXPECT_NE(run.out.find("Message type 0x2a80, 254 bytes\n  0000  80 81 82"), std::string::npos);
}

TEST(Linkmon, PrintsEachPieceOfASmallBufferAsHandedOut) {
    const RunResult run = Linkmon({"--size", "10", "-"}, std::string("\x16\x00\x00\xF0\x03\x71\x28\x01\x0D", 9));
    EXPECT_EQ(run.out, "SYN\n\ncmdType\n\n 0x7128\n\n\n28  1 \n\n");
}

TEST(Linkmon, TheOtherPluginGivenByPathIsLoaded) {
    const RunResult run = Linkmon({"--plugin", FRAMESCRIBE_PATH, "-"}, "\x86");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "ACK (0x86)\n\n");
}

TEST(Linkmon, FailsClearly) {
    const std::string capture = TempPath("small.bin");
    WriteAll(capture, "\x06");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {{TempPath("missing.bin")}, "", 1, "cannot open capture"},
        {{"--hex", "-"}, "F0 03 7G", 1, "bad hex in standard input at line 1, column 8: 'G' is no hex digit"},
        {{"--hex", "-"}, "F0\n0x03", 1, "at line 2, column 2: 'x'"},
        {{"--hex", "-"}, "F0 0", 1, "an odd number of digits"},
        {{"--plugin", TempPath("missing.so"), capture}, "", 3, "cannot load plug-in"},
        {{"--plugin", OTHER_LIBRARY_PATH, capture}, "", 3, "lacks the export CreateDataTranslatorObj"},
        {{}, "", 2, "capture is required"},
        {{"--chunk", "0", capture}, "", 2, "--chunk"},
        {{"--chunk", "256", capture}, "", 2, "--chunk"},
        {{"--size", "3", capture}, "", 2, "--size"},
        {{"--mode", "two", capture}, "", 2, "--mode"},
        {{"--frobnicate", capture}, "", 2, "--frobnicate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult run = Linkmon(c.args, c.input);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    std::remove(capture.c_str());
}

TEST(Linkmon, HelpSaysHowToRunIt) {
    const RunResult run = Linkmon({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* word : {"--hex", "--chunk", "--size", "--mode", "--plugin", "Exit status"}) {
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    }
}

}  // namespace
