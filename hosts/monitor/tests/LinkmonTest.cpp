// linkmon as a person runs it: a capture in, the plug-in's text out, clear errors otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture/CaptureFile.h"
#include "RunProgram.h"
#include "TextWidth.h"
#include "linklayer/PacketFormat.h"

namespace {

// Runs the built linkmon as a process of its own, with its three standard streams bound to
// temporary files, and compares exit code, output and error text with expectations written out
// here. Most of the tests share one byte stream, TheCapture, which is fed in as raw bytes, hex
// text, xxd output or pcapng and must give the same text whatever its form or chunk size. Pcapng
// files come from CaptureWriter; blocks it is not asked to write are put together by hand. Files
// are named after the process and removed by the test that made them.
struct RunResult {
    int exitCode;
    std::string out;
    std::string err;
};

// Binary mode keeps line ends as the program wrote them. A file that cannot be opened reads as an
// empty string, so it shows up as a failed comparison and not as an exception.
std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces what the file held, which the large-capture test relies on when it writes several
// captures to one path.
void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

// Unique to this process, so that two test runs at once do not share files.
std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "linkmon_test_" + std::to_string(GetCurrentProcessId()) + "_" + name;
}

// Runs linkmon with args, standard input from stdinBytes.
RunResult Linkmon(const std::vector<std::string>& args, const std::string& stdinBytes = std::string()) {
    // These names are the same for each call in a process, so two calls must not overlap.
    const std::string in = TempPath("stdin"), out = TempPath("stdout"), err = TempPath("stderr");
    WriteAll(in, stdinBytes);
    std::vector<std::string> argv = {LINKMON_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const int code = RunProgram(argv, in, out, err);
    // The files are read into the result before the loop below removes them.
    const RunResult result{code, ReadAll(out), ReadAll(err)};
    for (const std::string& path : {in, out, err}) std::remove(path.c_str());
    return result;
}

// Returns the packet as it crosses the link, four bytes longer than its data: 2 bytes give 6, the
// full 254 give 258. In the calls here the low byte of type is also the first data byte, as in
// 0x2A80 with data starting at 0x80.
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
    // The cast wraps: values run from 0x80 to 0xFF and go on from 0x00 to 0x7D for the last of the
    // 254 bytes.
    for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<BYTE>(0x80 + i);
    std::string fullDump = "cmdType 0x2a80\n";
    for (BYTE b : full) {
        char cell[4];
        // Pads with a blank, not a zero, so 1 becomes " 1 " and 0x28 becomes "28 ". The cell has
        // room for two digits, the blank and the terminator.
        std::snprintf(cell, sizeof(cell), "%2x ", b);
        fullDump += cell;
    }

    Capture c;
    // The literals that hold zero bytes or a whole packet carry their length, as a plain C string
    // would end at the first zero. The stray 0x41 has no counterpart in the text, and the E0 and
    // F0 packets show up as one message.
    c.bytes = std::string("\x16\x00\x00", 3) + Packet(0x7128, {0x28, 0x01}, 0) + "\x06" +
              std::string("\xE0\x03\x71\x28\x01\x7D\xF0\x02\x71\x05\xE8", 11) + "\x41" +
              Packet(0x2A80, full, SEQUENCE_BIT) + "\x86";
    c.text = "SYN\n\n"
             "cmdType 0x7128\n28  1 \n\n"
             "ACK (0x6)\n\n"
             "cmdType 0x7128\n28  1 71 \n\n" +
             fullDump + "\n\n" +
             "ACK (0x86)\n\n";
    // The character column starts at the same place whatever the byte count: "28 01" is 5
    // characters plus 44 blanks, "28 01 71" is 8 plus 41, 49 both times. This text stops before
    // the full-size message, so it can only be compared with the start of the output.
    c.decodedText = "SYN\n\n"
                    "Message type 0x7128, 2 bytes\n  0000  28 01" + std::string(14 * 3 + 2, ' ') + "(.\n\n" +
                    "ACK (0x6)\n\n"
                    "Message type 0x7128, 3 bytes\n  0000  28 01 71" + std::string(13 * 3 + 2, ' ') + "(.q\n\n";
    return c;
}

// Separates the bytes with tabs, double blanks and "\r\n" in turn, to try the hex reader on mixed
// white space. The two digits of a byte stay together, because digits pair only within a run.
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
    // Chunks of 1 split every longer packet at each byte; even 255 is less than the 258-byte
    // packet, so that one spans chunks in all four runs.
    for (const char* chunk : {"64", "1", "7", "255"}) {
        SCOPED_TRACE(chunk);
        const RunResult run = Linkmon({path, "--chunk", chunk});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.text);
        EXPECT_EQ(run.err, "");
    }
    // Without --chunk the program's own default applies, and it must not change the text either.
    const RunResult byDefault = Linkmon({path});
    EXPECT_EQ(byDefault.out, c.text);
    std::remove(path.c_str());
}

// Covers hex from a file, raw bytes from standard input and hex from standard input; the bytes are
// the same, so the text must be too.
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
    // The full-size message is checked by the start of its dump only.
    EXPECT_NE(run.out.find("Message type 0x2a80, 254 bytes\n  0000  80 81 82"), std::string::npos);
}

// A 10-byte buffer holds 7 characters of text, two line feeds and the terminator. The 21
// characters of "cmdType 0x7128\n28  1 " therefore come out as three pieces of 7, each with its
// own two line feeds, and linkmon must not join them.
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
    // One ACK is a complete capture, so the cases that use this file fail for their option or
    // plug-in and not for their input.
    WriteAll(capture, "\x06");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string message;
    };
    // Columns count from 1. A wrong character is reported at its own place, as the G in "F0 03 7G"
    // at column 8; a run of odd length is reported where it starts, as "0d0" after "712801 " at
    // column 8. In the pcapng case the first block is 16 + 8 + 4 = 28 bytes long, so the zeros
    // behind it are a block of length 0 at offset 28.
    const Case cases[] = {
        {{TempPath("missing.bin")}, "", 1, "cannot open capture"},
        {{"--hex", "-"}, "F0 03 7G", 1, "bad hex in standard input at line 1, column 8: 'G' is no hex digit"},
        {{"--hex", "-"}, "F0\n0x03", 1, "at line 2, column 2: 'x'"},
        {{"--hex", "-"}, "F0 0", 1, "an odd number of digits"},
        {{"--hex", "-"}, "02 0 3", 1, "at line 1, column 4: a run of an odd number of digits"},
        {{"--hex", "-"}, "f003\n712801 0d0\n", 1, "at line 2, column 8: a run of an odd number"},
        {{"--summary", capture}, "", 1, "--summary and --plot need a pcapng capture"},
        {{"-"}, std::string("\x0a\x0d\x0d\x0a\x1c\0\0\0\x4d\x3c\x2b\x1a\1\0\0\0", 16) + std::string(8, '\xff') +
                    std::string("\x1c\0\0\0", 4) + std::string(64, '\0'),
         1, "bad pcapng in standard input: block at offset 28: block length 0"},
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
        // Only part of the message is compared, so its remaining words may change without breaking
        // the test.
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    std::remove(capture.c_str());
}

// TheCapture's packets as the simulated printer writes them in pcapng: both directions, a
// millisecond apart, a collision that never crossed, a comment on the last ACK.
std::string PcapngOfTheCapture(const std::string& path) {
    using linkcapture::Direction;
    // The writer lives only inside this function, so callers open the file after it has been
    // destroyed.
    std::unique_ptr<linkcapture::CaptureWriter> writer = linkcapture::CaptureWriter::Open(path, linkcapture::Format::Pcapng);
    // A named copy is needed: b points into it until the last packet is written.
    const std::string bytes = TheCapture().bytes;
    const BYTE* b = reinterpret_cast<const BYTE*>(bytes.data());
    // SYN, data, ACK, E0 packet, F0 packet, stray byte, full-size packet, ACK.
    const struct {
        // These lengths cut TheCapture's bytes in order and add up to 281. A change to that stream
        // needs the same change here and in the lengths of the large-capture test.
        size_t length;
        Direction direction;
        const char* comment;
    } packets[] = {{3, Direction::ToPrinter, nullptr}, {6, Direction::ToPrinter, nullptr}, {1, Direction::ToPc, nullptr},
                   {6, Direction::ToPc, nullptr},      {5, Direction::ToPc, nullptr},      {1, Direction::ToPc, nullptr},
                   {258, Direction::ToPrinter, nullptr}, {1, Direction::ToPc, "fault late-ack: held back"}};
    std::uint64_t time = 1700000000000000000ULL;
    size_t at = 0;
    for (const auto& p : packets) {
        // Puts the collision half a millisecond before the full-size packet: that one is sent at 6
        // ms, so this entry is at 5.5 ms. It takes no bytes from the stream, and at stays where it
        // is.
        if (p.length == 258) writer->NotCrossed(Direction::ToPrinter, time - 500000, 258, "collision");
        writer->Packet(p.direction, time, b + at, p.length, p.comment);
        at += p.length;
        time += 1000000;
    }
    return path;
}

TEST(Linkmon, ShowsAPcapngCaptureByDirectionWithTimes) {
    const std::string path = PcapngOfTheCapture(TempPath("capture.pcapng"));
    const RunResult run = Linkmon({path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The width of time, direction and gaps in characters: 10 + 1 + 10 + 2 = 23. The arrow counts
    // as one, though it takes three bytes in UTF-8.
    const std::string indent(23, ' ');
    // A text carries the time of the packet that completed it: the printer's message begins at 3
    // ms but is shown at 4 ms. The stray byte at 5 ms leaves no row.
    const std::string expectedStart =
        "  0.000000 PC\xE2\x86\x92printer  SYN\n"
        "  0.001000 PC\xE2\x86\x92printer  cmdType 0x7128\n" + indent + "28  1 \n"
        "  0.002000 printer\xE2\x86\x92PC  ACK (0x6)\n"
        // The printer's two packets come to its own translator: nothing of the PC's between them.
        "  0.004000 printer\xE2\x86\x92PC  cmdType 0x7128\n" + indent + "28  1 71 \n"
        "  0.005500 PC\xE2\x86\x92printer  # never crossed (0 of 258 bytes): collision\n"
        "  0.006000 PC\xE2\x86\x92printer  cmdType 0x2a80\n";
    EXPECT_EQ(run.out.substr(0, expectedStart.size()), expectedStart);
    const std::string expectedEnd = "  0.007000 printer\xE2\x86\x92PC  ACK (0x86)\n"
                                    "  0.007000 printer\xE2\x86\x92PC  # fault late-ack: held back\n";
    // Must stop the test when the output is too short, as the subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(run.out.size(), expectedEnd.size());
    EXPECT_EQ(run.out.substr(run.out.size() - expectedEnd.size()), expectedEnd);

    const RunResult absolute = Linkmon({"--time", "absolute", path});
    // 36 counts bytes, not characters: 17 for the time, 1 blank, 12 for the direction with its
    // three-byte arrow, 2 blanks and "SYN\n".
    EXPECT_EQ(absolute.out.substr(0, 36), "1700000000.000000 PC\xE2\x86\x92printer  SYN\n");
    // Plain: what linkmon has always printed, also for the same packets read from pcapng.
    EXPECT_EQ(Linkmon({"--plain", path}).out, TheCapture().text);
    EXPECT_EQ(Linkmon({"--plain", "--chunk", "1", "-"}, ReadAll(path)).out, TheCapture().text);
    std::remove(path.c_str());
}

// Lowest byte first, so 28 becomes 1C 00 00 00.
std::string U32(std::uint32_t v) {
    return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)};
}
// A pcapng block, little-endian: type, length, body, length again.
std::string PcapngBlock(std::uint32_t type, const std::string& body) {
    // The 12 bytes are the type and the two copies of the length. The body is not padded here;
    // callers pass one that is a multiple of four bytes.
    const std::uint32_t length = static_cast<std::uint32_t>(12 + body.size());
    return U32(type) + U32(length) + body + U32(length);
}
// An enhanced packet block without options.
std::string PacketBlock(std::uint32_t interfaceId, const std::string& bytes) {
    // The count of the bytes without padding goes in twice, as captured and as original length.
    // Zeros then fill up to a multiple of four: 3 bytes get 1, 258 get 2, and the outer % 4 gives
    // none, not four, when n is already a multiple. The time is left at zero, which the plain text
    // does not show.
    const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
    return PcapngBlock(6, U32(interfaceId) + U32(0) + U32(0) + U32(n) + U32(n) + bytes +
                              std::string((4 - n % 4) % 4, '\0'));
}

TEST(Linkmon, ALargeCaptureKeepsItsWarningsAndErrorsWhereTheyAre) {
    // Files of several read blocks: the later parts are read while the first are rendered.
    const std::string bytes = TheCapture().bytes;
    // The same split as in PcapngOfTheCapture, each piece in a block of its own.
    const size_t lengths[] = {3, 6, 1, 6, 5, 1, 258, 1};
    std::string packets;
    size_t at = 0;
    for (const size_t length : lengths) {
        packets += PacketBlock(0, bytes.substr(at, length));
        at += length;
    }
    // Makes each half just larger than 1 MiB. The eight blocks take 556 bytes, so this gives 1885
    // + 1 = 1886 copies, or 1,048,616 bytes against 1,048,576.
    const size_t half = (1u << 20) / packets.size() + 1;
    std::string text;
    for (size_t i = 0; i < 2 * half; ++i) text += TheCapture().text;

    const std::string path = TempPath("large.pcapng");
    // The writer is a temporary and is destroyed at the end of this statement, before the file is
    // read back.
    linkcapture::CaptureWriter::Open(path, linkcapture::Format::Pcapng);  // the section and its interface
    std::string pcapng = ReadAll(path);
    for (size_t i = 0; i < half; ++i) pcapng += packets;
    // An interface of another link type, and a packet of it, which is warned of.
    pcapng += PcapngBlock(1, std::string("\1\0\0\0\0\0\0\0", 8));
    // The offset the warning has to name: that of the packet block, not of the interface block
    // before it.
    const size_t otherAt = pcapng.size();
    // Holds an ACK that must not show up in the text, which the comparison with exactly 2 * half
    // copies would reveal.
    pcapng += PacketBlock(1, "\x06");
    for (size_t i = 0; i < half; ++i) pcapng += packets;
    // Standard error is text on Windows: its line ends are "\r\n" there.
    auto errorLines = [](std::string err) {
        err.erase(std::remove(err.begin(), err.end(), '\r'), err.end());
        return err;
    };
    const std::string warning = "linkmon: warning: block at offset " + std::to_string(otherAt) +
                                ": interface 1 has link type 1, not 147 (the printer link): its packets are skipped\n";
    WriteAll(path, pcapng);
    // Both ways in must give the same text and the same single warning, in spite of the two
    // megabytes around it.
    for (const bool viaStdin : {false, true}) {
        SCOPED_TRACE(viaStdin ? "standard input" : "file");
        const RunResult run = viaStdin ? Linkmon({"--plain", "-"}, pcapng) : Linkmon({"--plain", path});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(errorLines(run.err), warning);
        // EXPECT_TRUE with the sizes, because EXPECT_EQ would print megabytes of text on a
        // failure.
        EXPECT_TRUE(run.out == text) << run.out.size() << " bytes of " << text.size();
    }
    // Damaged at the end: all that comes before, then the error.
    WriteAll(path, pcapng + std::string("\x06\0\0\0\x07\0\0\0", 8) + std::string(24, '\0'));
    RunResult run = Linkmon({"--plain", path});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(errorLines(run.err), warning + "linkmon: bad pcapng in " + path + ": block at offset " +
                           std::to_string(pcapng.size()) + ": block length 7 is below the 12 bytes of an empty block\n");
    EXPECT_TRUE(run.out == text) << run.out.size() << " bytes of " << text.size();
    // Cut inside its last block.
    WriteAll(path, pcapng.substr(0, pcapng.size() - 3));
    run = Linkmon({"--plain", path});
    EXPECT_EQ(run.exitCode, 1);
    // The text is not compared here, since the last ACK sits in the block that is cut.
    EXPECT_NE(run.err.find(": the capture ends inside this block"), std::string::npos) << run.err;
    EXPECT_EQ(errorLines(run.err).substr(0, warning.size()), warning);

    // The same packets raw, cut inside one more.
    std::string raw;
    for (size_t i = 0; i < 2 * half; ++i) raw += bytes;
    // The length byte 3 announces 3 + 3 = 6 bytes, of which 3 are there.
    WriteAll(path, raw + std::string("\xF0\x03\x71", 3));
    run = Linkmon({path});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("the capture ends inside a packet: 3 of its 6 bytes came"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out == text) << run.out.size() << " bytes of " << text.size();
    std::remove(path.c_str());
}

TEST(Linkmon, TheTimeColumnAcrossWholeSecondsAndBackwards) {
    // A packet's time is written from the whole seconds of the packet before when they are
    // the same: each row's column must read as if written afresh.
    const std::string path = TempPath("times.pcapng");
    // The rows below keep within a second, cross into the next, go back before the first packet
    // and jump far ahead. Nanoseconds are cut off and not rounded (1000000999 reads 1.000000),
    // times before the first packet turn negative, and a number too wide for the column, such as
    // 12345.000000, widens it.
    const std::uint64_t start = 1700000000000000000ULL;
    const struct {
        std::int64_t offset;  // nanoseconds after the first packet
        const char* relative;
        const char* absolute;
    } rows[] = {{0, "  0.000000", "1700000000.000000"},
                {999999000, "  0.999999", "1700000000.999999"},
                {1000000000, "  1.000000", "1700000001.000000"},
                {1000000999, "  1.000000", "1700000001.000000"},
                {1500000000, "  1.500000", "1700000001.500000"},
                {-250000000, " -0.250000", "1699999999.750000"},
                {-1250000000, " -1.250000", "1699999998.750000"},
                {1500000000, "  1.500000", "1700000001.500000"},
                {123000001000, "123.000001", "1700000123.000001"},
                {12345000000000, "12345.000000", "1700012345.000000"},
                {2000000000, "  2.000000", "1700000002.000000"}};
    {
        // The inner block destroys the writer before linkmon is run on the file.
        auto writer = linkcapture::CaptureWriter::Open(path, linkcapture::Format::Pcapng);
        const BYTE ack = ACK;
        for (const auto& row : rows) {
            // The sum is made in signed numbers because some offsets are negative, then turned
            // back into the unsigned time the writer takes.
            writer->Packet(linkcapture::Direction::ToPc, static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + row.offset),
                           &ack, 1);
        }
    }
    std::string relative, absolute;
    // Each packet is a single ACK, so it gives exactly one line and the lines differ in the time
    // column alone.
    for (const auto& row : rows) {
        relative += std::string(row.relative) + " printer\xE2\x86\x92PC  ACK (0x6)\n";
        absolute += std::string(row.absolute) + " printer\xE2\x86\x92PC  ACK (0x6)\n";
    }
    EXPECT_EQ(Linkmon({path}).out, relative);
    EXPECT_EQ(Linkmon({"--time", "absolute", path}).out, absolute);
    std::remove(path.c_str());
}

TEST(Linkmon, SumsUpACaptureAndDrawsIt) {
    const std::string path = PcapngOfTheCapture(TempPath("summary.pcapng"));
    const std::string plot = TempPath("plot.svg");
    const RunResult run = Linkmon({"--summary", "--plot", plot, path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const char* line : {"9 packets in 0.007000 s\n",
                             "packets                          4           5\n",
                             "  data                           2           2\n",
                             "  SYN                            1           0\n",
                             "  ACK                            0           2\n",
                             "  garbage                        0           1\n",
                             "  never crossed                  1           0\n",
                             "messages                         2           1\n",
                             "resends                          0           0\n",
                             "PC\xE2\x86\x92printer data: min 1.000 / median 1.000 / max 1.000  (all 2 acknowledged)",
                             "printer\xE2\x86\x92PC data: no ACK came (2 data packets)",
                             "  1 - 2 ms            2 ####"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
    const std::string svg = ReadAll(plot);
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_NE(svg.find("ACK latency of the PC\xE2\x86\x92printer data packets (2)"), std::string::npos);
    std::remove(path.c_str());
    std::remove(plot.c_str());
}

// What a text element of the plot takes, by the plot's own estimate (an entity is one
// character).
double EstimatedWidth(std::string text, double size) {
    return TextWidth(std::regex_replace(text, std::regex("&[a-z#0-9]+;"), "#"), size);
}

TEST(Linkmon, PlotsABusyMillisecondWideWithRoundTicksAndEveryLabelInside) {
    // 40 packets in the first millisecond, then one exchange every 50 ms for a quarter second,
    // a name too long for the picture's width.
    const std::string path = TempPath(std::string(120, 'n') + ".pcapng");
    {
        auto writer = linkcapture::CaptureWriter::Open(path, linkcapture::Format::Pcapng);
        const std::string data[] = {Packet(0x3101, {0x01, 0x05}, 0), Packet(0x3101, {0x01, 0x05}, SEQUENCE_BIT)};
        const BYTE acks[] = {ACK, ACK | SEQUENCE_BIT};
        const std::uint64_t start = 1700000000000000000ULL;
        int bit = 0;
        auto exchange = [&](std::uint64_t at) {
            writer->Packet(linkcapture::Direction::ToPrinter, at, reinterpret_cast<const BYTE*>(data[bit].data()), data[bit].size());
            writer->Packet(linkcapture::Direction::ToPc, at + 10000, &acks[bit], 1);
            bit ^= 1;
        };
        for (std::uint64_t i = 0; i < 20; ++i) exchange(start + i * 50000);
        for (std::uint64_t i = 1; i <= 5; ++i) exchange(start + i * 50000000);
    }
    const std::string plot = TempPath("busy.svg");
    ASSERT_EQ(Linkmon({"--plot", plot, path}).exitCode, 0);
    const std::string svg = ReadAll(plot);
    std::remove(path.c_str());
    std::remove(plot.c_str());

    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, std::regex("<svg [^>]*width=\"([0-9.]+)\" height=\"([0-9.]+)\"")));
    const double width = std::stod(m[1]), height = std::stod(m[2]);
    // Every text inside the picture.
    const std::regex text("<text x=\"([-0-9.]+)\" y=\"([-0-9.]+)\"( text-anchor=\"([a-z]+)\")?( font-size=\"([0-9.]+)\")?[^>]*>([^<]*)</text>");
    size_t texts = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text); it != std::sregex_iterator(); ++it, ++texts) {
        const std::smatch& t = *it;
        const double x = std::stod(t[1]), y = std::stod(t[2]);
        const double size = t[6].matched ? std::stod(t[6]) : 12;
        const double wide = EstimatedWidth(t[7], size);
        const std::string anchor = t[4].matched ? t[4].str() : "start";
        const double left = anchor == "middle" ? x - wide / 2 : anchor == "end" ? x - wide : x;
        EXPECT_GE(left, 0) << t[0];
        EXPECT_LE(left + wide, width) << t[0];
        EXPECT_GE(y - size, 0) << t[0];
        EXPECT_LE(y, height) << t[0];
    }
    EXPECT_GT(texts, 30u);

    // Round ticks: each span's step is 1, 2 or 5 times a power of ten, and each label a multiple
    // of a step (the labels are in ms).
    std::set<double> steps;
    const std::regex group("<g class=\"ticks\" data-step=\"([0-9.e-]+)\">");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), group); it != std::sregex_iterator(); ++it) {
        const double step = std::stod((*it)[1]);
        const double mantissa = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
        EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-6 || std::fabs(mantissa - 2) < 1e-6 || std::fabs(mantissa - 5) < 1e-6) << step;
        steps.insert(step * 1e3);
    }
    EXPECT_GE(steps.size(), 2u);  // the axis breaks: the busy millisecond has a scale of its own
    const std::regex tick("<text [^>]*class=\"tick\">([-0-9.]+)</text>");
    size_t ticks = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tick); it != std::sregex_iterator(); ++it, ++ticks) {
        const double value = std::stod((*it)[1]);
        EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [&](double step) {
            return std::fabs(value / step - std::round(value / step)) < 1e-6;
        })) << (*it)[0];
    }
    EXPECT_GE(ticks, 6u);

    // The busy millisecond is drawn wide: its 40 packets spread over more than a third of the axis.
    const std::regex mark("<rect class=\"mark\" x=\"([0-9.]+)\"");
    std::vector<double> xs;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), mark); it != std::sregex_iterator(); ++it) {
        xs.push_back(std::stod((*it)[1]));
    }
    ASSERT_EQ(xs.size(), 50u);
    const auto [low, high] = std::minmax_element(xs.begin(), xs.begin() + 40);
    EXPECT_GT(*high - *low, width / 3);
    // The histogram says whose data packets it counts.
    EXPECT_NE(svg.find("ACK latency of the PC\xE2\x86\x92printer data packets (25)"), std::string::npos);
    EXPECT_EQ(svg.find("ACK latency of the printer"), std::string::npos);
}

TEST(Linkmon, CountsAResendOnlyWhereAPacketRepeats) {
    const std::string path = TempPath("resends.pcapng");
    {
        auto writer = linkcapture::CaptureWriter::Open(path, linkcapture::Format::Pcapng);
        // Both packets carry the same sequence bit, so the bit alone cannot tell a resend from a
        // new message.
        const std::string a = Packet(0x3101, {0x01, 0x05}, 0), b = Packet(0x3202, {0x02, 0x06}, 0);
        const std::string syn("\x16\x00\x00", 3);
        // A, A again (a resend), B with the same bit (a new message after a failure), a SYN,
        // then A with the same bit (the numbering started again).
        std::uint64_t time = 1;
        for (const std::string* p : {&a, &a, &b, &syn, &a}) {
            writer->Packet(linkcapture::Direction::ToPrinter, time++, reinterpret_cast<const BYTE*>(p->data()), p->size());
        }
    }
    const RunResult run = Linkmon({"--summary", path});
    // Only the second A counts: B differs in its bytes, and the last A follows a SYN.
    EXPECT_NE(run.out.find("resends                          1           0\n"), std::string::npos) << run.out;
    std::remove(path.c_str());
}

TEST(Linkmon, PairsEachAckWithThePacketsOfItsSequenceBit) {
    using linkcapture::Direction;
    const std::string a = Packet(0x3101, {0x01, 0x05}, 0), b = Packet(0x3202, {0x02, 0x06}, SEQUENCE_BIT);
    const std::string c = Packet(0x3303, {0x03, 0x07}, 0), ack0("\x06", 1), ack1("\x86", 1);
    struct Step {
        Direction direction;
        const std::string* bytes;
    };
    const Direction out = Direction::ToPrinter, in = Direction::ToPc;
    const struct {
        const char* what;
        std::vector<Step> steps;  // one a millisecond
        const char* line;         // what the summary says of the PC's data
    } cases[] = {
        // A, its ACK 2 ms late after a resend; B, whose only ACK is a doubled one of A's bit.
        {"a late and a doubled ACK", {{out, &a}, {out, &a}, {in, &ack0}, {out, &b}, {in, &ack0}},
         "min 1.000 / median 1.500 / max 2.000  (2 acknowledged, 1 waiting at the end)"},
        // A is tried twice and given up; C goes next and is acknowledged.
        {"a packet given up", {{out, &a}, {out, &a}, {out, &c}, {in, &ack0}},
         "min 1.000 / median 1.000 / max 1.000  (1 acknowledged, 2 never acknowledged, 0 waiting at the end)"},
        {"every packet acknowledged", {{out, &a}, {in, &ack0}, {out, &b}, {in, &ack1}},
         "min 1.000 / median 1.000 / max 1.000  (all 2 acknowledged)"},
        // The PC's side of the line, as the link layer itself captures it: the printer's ACKs,
        // none of the driver's.
        {"no ACK of the PC's side in the capture", {{out, &a}, {in, &ack0}, {in, &b}, {in, &c}},
         "min 1.000 / median 1.000 / max 1.000  (all 1 acknowledged)\n  printer\xE2\x86\x92PC data: no ACK came (2 data packets, none sent again): the capture "
         "holds no ACK PC\xE2\x86\x92printer at all"},
    };
    const std::string path = TempPath("acks.pcapng");
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        {
            auto writer = linkcapture::CaptureWriter::Open(path, linkcapture::Format::Pcapng);
            std::uint64_t time = 1000000;
            for (const Step& step : row.steps) {
                writer->Packet(step.direction, time, reinterpret_cast<const BYTE*>(step.bytes->data()), step.bytes->size());
                time += 1000000;
            }
        }
        const RunResult run = Linkmon({"--summary", path});
        EXPECT_NE(run.out.find(std::string("PC\xE2\x86\x92printer data: ") + row.line), std::string::npos) << run.out;
    }
    std::remove(path.c_str());
}

TEST(Linkmon, ReadsXxdOutputAndToldByContent) {
#if defined(_WIN32)
    GTEST_SKIP() << "xxd, which writes the input here, is a tool of the build machine";
#endif
    const Capture c = TheCapture();
    // What xxd writes: offsets, groups of two bytes, the text column after two blanks; and xxd -p.
    const std::string bytes = TempPath("xxd.bin");
    WriteAll(bytes, c.bytes);
    // ASSERT, as the rest of the test needs both files; && makes a failure of either xxd call show
    // in the result.
    ASSERT_EQ(std::system(("xxd " + bytes + " > " + bytes + ".xxd && xxd -p " + bytes + " > " + bytes + ".p").c_str()), 0);
    const std::string xxd = ReadAll(bytes + ".xxd");
    EXPECT_EQ(Linkmon({"--hex", bytes + ".p"}).out, c.text);
    // The files can go already, as the remaining runs are fed from memory through standard input.
    for (const std::string& path : {bytes, bytes + ".xxd", bytes + ".p"}) std::remove(path.c_str());
    EXPECT_EQ(Linkmon({"--hex", "-"}, xxd).out, c.text);
    EXPECT_EQ(Linkmon({"-"}, xxd).out, c.text);  // text, so hex
    EXPECT_EQ(Linkmon({"-"}, AsHex(c.bytes)).out, c.text);
}

TEST(Linkmon, ReportsACaptureThatEndsInsideAPacket) {
    // A whole ACK, then 3 bytes of a packet whose length byte announces 6. The ACK must still be
    // printed although the run fails.
    const std::string cut = std::string("\x06\xF0\x03\x71", 4);
    const RunResult run = Linkmon({"-"}, cut);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "ACK (0x6)\n\n");
    EXPECT_NE(run.err.find("the capture ends inside a packet: 3 of its 6 bytes came"), std::string::npos) << run.err;

    const std::string path = PcapngOfTheCapture(TempPath("cut.pcapng"));
    std::string bytes = ReadAll(path);
    // Ten bytes are less than the last block, so the cut falls inside it and the blocks before it
    // stay whole.
    bytes.resize(bytes.size() - 10);
    const RunResult damaged = Linkmon({"-"}, bytes);
    EXPECT_EQ(damaged.exitCode, 1);
    EXPECT_NE(damaged.out.find("SYN"), std::string::npos);  // what came before is shown
    EXPECT_NE(damaged.err.find("the capture ends inside this block"), std::string::npos) << damaged.err;
    std::remove(path.c_str());
}

// Where the packets of a stream end, walked packet by packet with the plug-in's reading of
// first bytes: the report for a stream cut after its first length bytes, or "" when it ends
// between packets.
std::string ExpectedCutReport(const std::string& bytes, size_t length) {
    size_t at = 0;
    while (at < length) {
        const BYTE b = static_cast<BYTE>(bytes[at]);
        const bool longForm = b == 0xE0 || b == 0xF0;
        // SYN takes 3 bytes; the short form takes 2 plus its low four bits, so F2 is 4 bytes long.
        // 0 stands for a byte that is complete by itself, an ACK or a stray one, and for the long
        // form, whose size is set below.
        size_t size = b == 0x16 ? 3 : b > 0xF0 ? 2u + (b & 0x0F) : 0;
        if (longForm) {
            // The size of a long form is in its second byte, so a cut right behind the first
            // leaves it unknown and needs a report of its own.
            if (at + 1 >= length) return "the capture ends inside a packet: 1 bytes, its length byte missing";
            size = 3u + static_cast<BYTE>(bytes[at + 1]);
        }
        if (size == 0) {
            ++at;
            continue;
        }
        if (at + size > length) {
            return "the capture ends inside a packet: " + std::to_string(length - at) + " of its " +
                   std::to_string(size) + " bytes";
        }
        at += size;
    }
    return "";
}

TEST(Linkmon, ReportsWhereACapturesLastPacketIsCutWhateverTheChunks) {
    // SYN, long form, ACK, short form, long form with more to come, a stray byte, ACK.
    const std::string bytes("\x16\x00\x00\xF0\x03\x71\x28\x01\x55\x06\xF2\x71\x28\x33"
                            "\xE0\x02\x71\x28\x44\x41\x86",
                            21);
    // Tries a cut behind every byte. The packets end after 3, 9, 10, 14, 19, 20 and 21 bytes, and
    // only those lengths may exit with 0. At 19 the message still has more to come, but its packet
    // is whole, so nothing is reported.
    for (size_t length = 1; length <= bytes.size(); ++length) {
        const std::string expected = ExpectedCutReport(bytes, length);
        for (const char* chunk : {"1", "2", "255"}) {
            SCOPED_TRACE(std::to_string(length) + " bytes in chunks of " + chunk);
            // --raw keeps the content of a very short piece from deciding how it is read.
            const RunResult run = Linkmon({"--raw", "--chunk", chunk, "-"}, bytes.substr(0, length));
            EXPECT_EQ(run.exitCode, expected.empty() ? 0 : 1);
            if (expected.empty()) {
                EXPECT_EQ(run.err, "");
            } else {
                EXPECT_NE(run.err.find(expected + " came; the translator"), std::string::npos) << run.err;
            }
        }
    }
}

TEST(Linkmon, HelpSaysHowToRunIt) {
    const RunResult run = Linkmon({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* word : {"--hex", "--chunk", "--size", "--mode", "--plugin", "Exit codes"}) {
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    }
}

}  // namespace

namespace {

// A link's traffic as a line carries it, messages and their ACKs both ways, one packet in each
// hundred damaged by the line: a byte changed, dropped or a stray one put in front.
std::string DamagedLine(int messages, int* damaged) {
    std::string bytes;
    *damaged = 0;
    for (int i = 0; i < messages; ++i) {
        const DWORD type = 0x3100u + static_cast<DWORD>(i % 200);
        std::vector<BYTE> data(1 + static_cast<size_t>(i % 40), static_cast<BYTE>(i));
        data[0] = static_cast<BYTE>(type & 0xFF);
        const BYTE bit = (i % 2) != 0 ? BYTE(SEQUENCE_BIT) : BYTE(0);
        std::string packet = Packet(type, data, bit);
        if (i % 100 == 37) {
            ++*damaged;
            switch (i / 100 % 3) {
                case 0: packet[packet.size() / 2] = static_cast<char>(packet[packet.size() / 2] ^ 0x10); break;
                case 1: packet.erase(packet.size() / 2, 1); break;
                default: packet.insert(0, "\x41"); break;
            }
        }
        bytes += packet + (bit != 0 ? "\x86" : "\x06");
    }
    return bytes;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Random bytes, or text, are refused as no link traffic before a text of theirs goes out;
// a line that damaged 1 % of its packets is rendered whole, every packet the damage left alone.
TEST(Linkmon, RefusesInputThatIsPlainlyNoLinkTrafficButNotADamagedLine) {
    std::string noise(20000, '\0');
    unsigned state = 12345;
    for (char& byte : noise) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    std::string prose;
    while (prose.size() < 3000) prose += "The printer link carries messages between the PC and the printer.\n";
    const std::string path = TempPath("notraffic.bin");
    for (const std::string& input : {noise, prose}) {
        WriteAll(path, input);
        const RunResult run = Linkmon({"--raw", path});
        EXPECT_EQ(run.exitCode, 1) << input.size();
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("plainly no link traffic"), std::string::npos) << run.err;
    }

    int damaged = 0;
    const int messages = 1000;
    WriteAll(path, DamagedLine(messages, &damaged));
    ASSERT_EQ(damaged, 10);
    const RunResult run = Linkmon({path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("no link traffic"), std::string::npos) << run.err;
    // Each damaged packet may take the next with it (a dropped byte reads into it), no more.
    EXPECT_GE(Count(run.out, "cmdType 0x"), size_t(messages - 2 * damaged));
    EXPECT_GE(Count(run.out, "ACK (0x"), size_t(messages - 2 * damaged));
    std::remove(path.c_str());
}
