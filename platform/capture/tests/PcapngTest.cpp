// The pcapng writer and reader: what one writes the other reads back, fed in pieces of any
// size; and damaged files are refused with the offset of the block, in bounded memory.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/CaptureFile.h"
#include "capture/LineTap.h"
#include "capture/PcapngReader.h"

namespace {

using linkcapture::CaptureWriter;
using linkcapture::CapturedPacket;
using linkcapture::Direction;
using linkcapture::Format;
using linkcapture::PcapngError;
using linkcapture::PcapngReader;
// Checks the capture code from both ends: files made by CaptureWriter are read back, and files
// built by hand from Section, Interface, Packet and Block reach cases the writer does not produce.
// ReadAll and JoinAll feed a file to PcapngReader in pieces of a chosen size and drain it after
// each piece, so a result that depends on where the input is split shows up. NextJoined is
// compared with what Next gives for the same file. The last test runs LineTap over a writer and
// reads its packets back.
typedef std::vector<std::uint8_t> Bytes;

std::string TempPath(const std::string& name) { return ::testing::TempDir() + "pcapng_test_" + name; }

// A file that cannot be opened gives empty bytes, which the comparisons after it then report.
Bytes ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    const std::string s = text.str();
    return Bytes(s.begin(), s.end());
}

// Owns a copy of the bytes, because those of a CapturedPacket are valid only until the next Feed
// or Next.
struct Read {
    Direction direction;
    std::uint64_t time;
    Bytes bytes;
    size_t originalLength;
    std::string comment;
};

// Feeds the file piece by piece; collects packets and warnings. Throws PcapngError.
std::vector<Read> ReadAll(const Bytes& file, size_t piece, std::vector<std::string>* warnings = nullptr) {
    PcapngReader reader;
    std::vector<Read> out;
    // piece must be above 0, or the loop would not advance. An empty file skips it and goes
    // straight to Finish.
    for (size_t at = 0; at < file.size(); at += piece) {
        reader.Feed(file.data() + at, std::min(piece, file.size() - at));
        CapturedPacket packet;
        std::string warning;
        for (;;) {
            const PcapngReader::Result result = reader.Next(&packet, &warning);
            // One piece can complete several packets, so the reader is drained before it is fed
            // again.
            if (result == PcapngReader::Result::NeedMore) break;
            if (result == PcapngReader::Result::Warning) {
                if (warnings) warnings->push_back(warning);
                continue;
            }
            out.push_back(Read{packet.direction, packet.time, Bytes(packet.bytes, packet.bytes + packet.count),
                               packet.originalLength, packet.comment});
        }
    }
    // Without this a file that ends inside a block would look like a good one with fewer packets.
    reader.Finish();
    return out;
}

void PutU32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The 12 bytes are the type and the two copies of the length. The body is not padded here, so
// callers pass a multiple of four. Section comes to 16 + 12 = 28 bytes and Interface to 8 + 12 =
// 20, which puts the block after them at offset 48, the number the damage tests use.
Bytes Block(std::uint32_t type, const Bytes& body) {
    Bytes b;
    PutU32(b, type);
    PutU32(b, static_cast<std::uint32_t>(body.size() + 12));
    b.insert(b.end(), body.begin(), body.end());
    PutU32(b, static_cast<std::uint32_t>(body.size() + 12));
    return b;
}

// The byte-order magic in little-endian order, version 1.0, and a section length of all ones,
// which means not given.
Bytes Section() { return Block(0x0A0D0D0A, {0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}); }
// It carries no options, so times on this interface count in microseconds.
Bytes Interface(std::uint16_t linkType) {
    return Block(1, {static_cast<std::uint8_t>(linkType), static_cast<std::uint8_t>(linkType >> 8), 0, 0, 0, 0, 0, 0});
}
// The fixed fields take 20 bytes and the data is padded: one byte of data makes a body of 24 and a
// block of 36. Within the block the captured length is at offset 20, the packet length at 24 and
// the data at 28. There are no options, not even an end marker.
Bytes Packet(std::uint32_t interface, const Bytes& data) {
    Bytes body;
    PutU32(body, interface);
    PutU32(body, 0);
    PutU32(body, 1000);
    PutU32(body, static_cast<std::uint32_t>(data.size()));
    PutU32(body, static_cast<std::uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    while (body.size() % 4) body.push_back(0);
    return Block(6, body);
}
// Takes the left side by value, so a chain of blocks builds up without changing the named ones.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Pcapng, WhatTheWriterWritesIsReadBackInPiecesOfAnySize) {
    const std::string path = TempPath("round_trip.pcapng");
    {
        // The scope ends the writer, and so closes the file, before it is read back.
        std::unique_ptr<CaptureWriter> writer = CaptureWriter::Open(path, Format::Pcapng);
        ASSERT_TRUE(writer);
        const std::uint8_t data[] = {0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D};
        const std::uint8_t ack[] = {0x06};
        // The last digits are below a microsecond, so they survive only if the file's time unit is
        // nanoseconds.
        EXPECT_TRUE(writer->Packet(Direction::ToPrinter, 1700000000123456789ULL, data, sizeof(data)));
        EXPECT_TRUE(writer->Packet(Direction::ToPc, 1700000000123500000ULL, ack, 1, "fault late-ack: held back"));
        EXPECT_TRUE(writer->NotCrossed(Direction::ToPrinter, 1700000000200000000ULL, 6, "collision"));
    }
    const Bytes file = ReadFile(path);
    // Blocks and their fields are laid out in fours, so pieces of 1, 3 and 7 bytes split fields
    // between two calls of Feed; the last size gives the whole file at once.
    for (size_t piece : {size_t(1), size_t(3), size_t(7), file.size()}) {
        SCOPED_TRACE(piece);
        const std::vector<Read> packets = ReadAll(file, piece);
        ASSERT_EQ(packets.size(), 3u);
        EXPECT_EQ(packets[0].direction, Direction::ToPrinter);
        EXPECT_EQ(packets[0].time, 1700000000123456789ULL);
        EXPECT_EQ(packets[0].bytes, (Bytes{0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D}));
        EXPECT_EQ(packets[0].comment, "");
        EXPECT_EQ(packets[1].direction, Direction::ToPc);
        EXPECT_EQ(packets[1].bytes, Bytes{0x06});
        EXPECT_EQ(packets[1].comment, "fault late-ack: held back");
        // The packet that never crossed comes back without bytes but with the length it would have
        // had.
        EXPECT_EQ(packets[2].bytes, Bytes{});
        EXPECT_EQ(packets[2].originalLength, 6u);
        EXPECT_EQ(packets[2].comment, "collision");
    }
    std::remove(path.c_str());
}

TEST(Pcapng, RawCapturesHoldTheBytesThatCrossedAndNothingElse) {
    const std::string path = TempPath("raw.bin");
    {
        std::unique_ptr<CaptureWriter> writer = CaptureWriter::Open(path, Format::Raw);
        const std::uint8_t ack[] = {0x86};
        writer->Packet(Direction::ToPc, 1, ack, 1, "a comment");
        writer->NotCrossed(Direction::ToPrinter, 2, 6, "collision");
        writer->Packet(Direction::ToPc, 3, ack, 1);
    }
    // Just the two acknowledge bytes: a raw file has no place for the comment, the times or the
    // packet that never crossed.
    EXPECT_EQ(ReadFile(path), (Bytes{0x86, 0x86}));
    std::remove(path.c_str());
    // The extension decides, whatever its case; the word elsewhere in the name does not count.
    EXPECT_EQ(linkcapture::FormatForPath("a/b.PCAPNG"), Format::Pcapng);
    EXPECT_EQ(linkcapture::FormatForPath("a/pcapng.cap"), Format::Raw);
}

TEST(Pcapng, ReadsTheOtherByteOrderSeveralInterfacesAndSkipsUnknownBlocks) {
    // Big-endian: every field swapped, the block type of the section header reads the same.
    const Bytes bigEndian = {0x0A, 0x0D, 0x0D, 0x0A, 0, 0, 0, 28, 0x1A, 0x2B, 0x3C, 0x4D, 0, 1, 0, 0,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 28,
                             0, 0, 0, 1, 0, 0, 0, 20, 0, 147, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20,
                             0, 0, 0, 6, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 1,
                             0x86, 0, 0, 0, 0, 0, 0, 36};
    std::vector<Read> packets = ReadAll(bigEndian, 5);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes, Bytes{0x86});
    // The stamp 5 in microseconds is 5 * 1000 = 5000 nanoseconds.
    EXPECT_EQ(packets[0].time, 5000u);  // microseconds without if_tsresol

    std::vector<std::string> warnings;
    // Interface 0 has a foreign link type and interface 1 the printer link's. Of the four packets
    // the two on interface 0 are dropped, and the block of unknown type between them and the
    // descriptions must not upset the count.
    const Bytes mixed = Section() + Interface(1) + Interface(147) + Block(0x0BAD, Bytes(4000, 0xEE)) +
                        Packet(0, {0x45, 0x00}) + Packet(1, {0x06}) + Packet(0, {0x45}) + Packet(1, {0x16, 0, 0});
    packets = ReadAll(mixed, 13, &warnings);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[1].bytes, (Bytes{0x16, 0, 0}));
    ASSERT_EQ(warnings.size(), 1u);  // once per interface
    EXPECT_NE(warnings[0].find("interface 0 has link type 1, not 147"), std::string::npos) << warnings[0];
}

TEST(Pcapng, DamagedFilesAreRefusedWithTheOffsetOfTheBlock) {
    Bytes wrongTrailer = Section() + Interface(147) + Packet(0, {0x06});
    // The low byte of the trailing length: 36 becomes 32, while the leading one still says 36.
    wrongTrailer[wrongTrailer.size() - 4] ^= 4;
    Bytes badMagic = Section();
    // The first byte of the magic, after the type and the length; in neither byte order does the
    // result read as the magic.
    badMagic[8] = 0x11;
    Bytes tooLong = Section() + Interface(147) + Packet(0, {0x06});
    // none
    tooLong[48 + 20] = 200;  // captured length past the block
    const Bytes truncated = Section() + Interface(147) + Packet(0, {0xF0, 3, 0x71, 0x28, 1, 0x0D});
    struct Case {
        const char* name;
        Bytes file;
        std::string message;
    } cases[] = {
        {"trailing length", wrongTrailer, "block at offset 48: its trailing length"},
        {"byte order", badMagic, "block at offset 0: section header with an unknown byte-order magic"},
        {"captured length", tooLong, "block at offset 48: captured length 200 runs past"},
        {"truncated", Bytes(truncated.begin(), truncated.end() - 3), "block at offset 48: the capture ends inside this block"},
        {"no section", Packet(0, {0x06}), "block at offset 0: no section header block"},
        {"no interface", Section() + Packet(0, {0x06}), "block at offset 28: packet of interface 0, which no block describes"},
        {"zeros", Section() + Bytes(64, 0), "block at offset 28: block length 0 is below"},
        {"huge block", Section() + Interface(147) + Block(6, Bytes(2 << 20, 0)), "is above the 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Pieces of 64 bytes end inside blocks, so the offset in the message has to be that of
            // the block and not of the piece.
            ReadAll(c.file, 64);
            ADD_FAILURE() << "no error";
        } catch (const PcapngError& e) {
            // Looks for a part of the message, so the wording around it may change.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// What a reader hands out for a file fed in pieces, as bytes one after another: by Next, or by
// NextJoined up to limit bytes at a time (0: by Next); its warnings, and the error it ends with.
struct Joined {
    // Packet boundaries are lost here on purpose, since NextJoined does not report them.
    Bytes bytes;
    std::vector<std::string> warnings;
    std::string error;
};
// With limit 0 fill stays 0, so the lines that copy from block add nothing and the bytes come from
// Next alone.
Joined JoinAll(const Bytes& file, size_t piece, size_t limit) {
    PcapngReader reader;
    Joined out;
    // NextJoined stops after the packet that reaches the limit and may write past it, hence the
    // slack.
    std::vector<std::uint8_t> block(limit + PcapngReader::kJoinSlack);
    size_t fill = 0;
    try {
        for (size_t at = 0; at < file.size(); at += piece) {
            reader.Feed(file.data() + at, std::min(piece, file.size() - at));
            CapturedPacket packet;
            std::string warning;
            for (;;) {
                const PcapngReader::Result result =
                    limit == 0 ? reader.Next(&packet, &warning) : reader.NextJoined(block.data(), &fill, limit, &warning);
                if (result == PcapngReader::Result::Warning) {
                    out.warnings.push_back(warning);
                    // fill is kept: the next call goes on behind the bytes already joined.
                    continue;
                }
                if (limit == 0 && result == PcapngReader::Result::Packet) {
                    out.bytes.insert(out.bytes.end(), packet.bytes, packet.bytes + packet.count);
                    continue;
                }
                // Reached by NeedMore, and by Packet when the limit is met. The block is emptied
                // either way; after Packet the same piece may hold more, so the loop goes on.
                out.bytes.insert(out.bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(fill));
                fill = 0;
                if (result == PcapngReader::Result::NeedMore) break;
            }
        }
        reader.Finish();
    } catch (const PcapngError& e) {
        // Bytes joined before the error count as handed out, as they would with Next. When Finish
        // is what throws, fill is already 0 and nothing is added twice.
        out.bytes.insert(out.bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(fill));
        out.error = e.what();
    }
    return out;
}

TEST(Pcapng, JoinedPacketsAreWhatNextHandsOutWithItsWarningsAndErrors) {
    const std::string path = TempPath("join.pcapng");
    {
        // Packets with flags and comments, one that never crossed, long and short ones.
        std::unique_ptr<CaptureWriter> writer = CaptureWriter::Open(path, Format::Pcapng);
        Bytes data(300);
        // The values follow the position, so a copy from a wrong offset changes the bytes.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
        // The lengths lie around 64, which is also one of the limits below, and go past 256. Odd
        // ones go to the PC and even ones to the printer; the one of 63 bytes alone carries a
        // comment, as empty text writes no option.
        for (size_t n : {1u, 6u, 63u, 64u, 65u, 258u, 2u, 300u}) {
            writer->Packet(n % 2 ? Direction::ToPc : Direction::ToPrinter, 1000 + n, data.data(), n,
                           n == 63 ? "a comment" : "");
        }
        // Its block has no data, so it must add nothing to the joined bytes.
        writer->NotCrossed(Direction::ToPrinter, 5000, 6, "collision");
        writer->Packet(Direction::ToPc, 6000, data.data() + 9, 7);
    }
    const Bytes written = ReadFile(path);
    std::remove(path.c_str());
    const Bytes good = Section() + Interface(147) + Packet(0, {0x06}) + Packet(0, Bytes(61, 0x45));
    Bytes wrongTrailer = good;
    wrongTrailer[good.size() - 8] = 0x44;  // the trailing length no longer matches
    Bytes optionPastEnd = Section() + Interface(147);
    {
        Bytes body;
        PutU32(body, 0);
        PutU32(body, 0);
        PutU32(body, 0);
        PutU32(body, 1);
        PutU32(body, 1);
        body.insert(body.end(), {0x06, 0, 0, 0, 2, 0, 8, 0, 1, 0, 0, 0});  // epb_flags of 8 bytes in 4
        // The good packet after the bad block must not come out, because the error ends the
        // reading.
        optionPastEnd = optionPastEnd + Block(6, body) + Packet(0, {0x86});
    }
    Bytes aboveOriginal = good;
    // Offset 24 in the block is the packet length: it becomes 0 while the captured length stays 1.
    aboveOriginal[48 + 24] = 0;  // its packet length below the captured one
    // A simple packet block names no interface and belongs to the first, which has the foreign
    // link type here. The last packet names interface 2 where just 0 and 1 are described, so the
    // case ends in an error after warnings and packets.
    const Bytes mixed = Section() + Interface(1) + Interface(147) + Block(0x0BAD, Bytes(4000, 0xEE)) +
                        Packet(0, {0x45, 0x00}) + Packet(1, {0x06}) + Block(3, {2, 0, 0, 0, 0x86, 0, 0, 0}) +
                        Packet(0, {0x45}) + Packet(1, {0x16, 0, 0}) + Packet(2, {0x06});
    // A new section starts without interfaces, so the last packet's interface 0 is unknown even
    // though the first section described one.
    const Bytes twoSections = good + Section() + Packet(0, {0x06});
    struct Case {
        const char* name;
        Bytes file;
    } cases[] = {
        {"written", written},
        {"good", good},
        {"trailing length", wrongTrailer},
        {"option past its block", optionPastEnd},
        {"captured above the packet length", aboveOriginal},
        {"other link type, unknown and simple blocks", mixed},
        {"interfaces are per section", twoSections},
        {"truncated", Bytes(good.begin(), good.end() - 3)},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t(1), size_t(13), size_t(256), c.file.size()}) {
            // Next, fed with the same pieces, sets the expected result, so the cases need no
            // results written out by hand.
            const Joined expected = JoinAll(c.file, piece, 0);
            // A limit of 1 is reached by any packet that has bytes, 64 falls between and inside
            // packets, and 1 << 18 is more than these files hold, so there NeedMore alone ends a
            // run.
            for (size_t limit : {size_t(1), size_t(64), size_t(1) << 18}) {
                SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) + ", joined up to " +
                             std::to_string(limit));
                const Joined joined = JoinAll(c.file, piece, limit);
                EXPECT_EQ(joined.bytes, expected.bytes);
                EXPECT_EQ(joined.warnings, expected.warnings);
                EXPECT_EQ(joined.error, expected.error);
            }
        }
    }
    // The cases do reach what they are for.
    EXPECT_EQ(JoinAll(mixed, 13, 0).warnings.size(), 1u);
    EXPECT_NE(JoinAll(optionPastEnd, 13, 0).error.find("runs past the end of the block"), std::string::npos);
    EXPECT_NE(JoinAll(aboveOriginal, 13, 0).error.find("is above the packet length"), std::string::npos);
    EXPECT_NE(JoinAll(twoSections, 13, 0).error.find("which no block describes"), std::string::npos);
    // The sum is 766; the packet that never crossed adds nothing.
    EXPECT_EQ(JoinAll(written, 13, 0).bytes.size(), 1u + 6 + 63 + 64 + 65 + 258 + 2 + 300 + 7);
}

TEST(Pcapng, AnUnknownBlockIsSkippedWithoutHoldingIt) {
    // A gigabyte-long block of another type streams past in pieces: nothing of it is held.
    PcapngReader reader;
    const Bytes start = Section() + Interface(147);
    reader.Feed(start.data(), start.size());
    Bytes head;
    PutU32(head, 0x0BAD);
    // Far above kMaxBlockBytes, yet accepted, because that limit applies to blocks the reader has
    // to hold whole.
    PutU32(head, 1u << 30);
    reader.Feed(head.data(), head.size());
    CapturedPacket packet;
    std::string warning;
    EXPECT_EQ(reader.Next(&packet, &warning), PcapngReader::Result::NeedMore);
    const Bytes zeros(1 << 20, 0);
    // fed starts at 8 for the type and length already given and stops short of the trailing
    // length. That makes 1023 pieces of 1 MiB, all inside the block.
    for (size_t fed = 8; fed + zeros.size() <= (1u << 30) - 4; fed += zeros.size()) {
        reader.Feed(zeros.data(), zeros.size());
        ASSERT_EQ(reader.Next(&packet, &warning), PcapngReader::Result::NeedMore);
    }
    // The block is still open, so the end of the input here is an error.
    EXPECT_THROW(reader.Finish(), PcapngError);
}

}  // namespace

namespace {

TEST(LineTap, CutsEachDirectionIntoPacketsAndGarbageRunsWhateverThePieces) {
    const std::string path = TempPath("tap.pcapng");
    // In order: a SYN with its two bytes, a long form of 6 bytes with length 3, two bytes that
    // begin no packet, and a short form of 4 bytes.
    const Bytes toPrinter = {0x16, 0x00, 0x00, 0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D, 0x41, 0x42, 0xF2, 0x71, 0x28, 0x0B};
    {
        // The tap's destructor flushes what is held, so the scope has to end before the file is
        // read.
        linkcapture::LineTap tap(CaptureWriter::Open(path, Format::Pcapng));
        // Pieces of two cut across the packets: the second, 0x00 0xF0, ends the SYN and starts the
        // long form.
        for (size_t at = 0; at < toPrinter.size(); at += 2) {
            tap.Bytes(Direction::ToPrinter, toPrinter.data() + at, std::min<size_t>(2, toPrinter.size() - at));
            // The other direction's bytes in between do not mix with these.
            const std::uint8_t ack = at == 2 ? 0x06 : 0x45;
            // At 2 the acknowledge arrives while the long form is unfinished, so it is written
            // before it. At 8 a garbage byte arrives and is held, as more of the run may follow.
            if (at == 2 || at == 8) tap.Bytes(Direction::ToPc, &ack, 1);
        }
        // Two bytes of a long form's start and one more, too few for the length it gives, so it is
        // still unfinished when the tap ends.
        const std::uint8_t cut[] = {0xE0, 0x05, 0x71};
        tap.Bytes(Direction::ToPc, cut, sizeof(cut));
    }
    const std::vector<Read> packets = ReadAll(ReadFile(path), 1000);
    std::vector<std::pair<Direction, Bytes>> seen;
    for (const Read& r : packets) seen.push_back({r.direction, r.bytes});
    // The order is that in which packets were completed, not begun: 0x45 crossed before the 0xF2
    // packet but comes after it.
    const std::vector<std::pair<Direction, Bytes>> expected = {
        {Direction::ToPrinter, {0x16, 0x00, 0x00}},
        {Direction::ToPc, {0x06}},
        {Direction::ToPrinter, {0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D}},
        {Direction::ToPrinter, {0x41, 0x42}},
        {Direction::ToPrinter, {0xF2, 0x71, 0x28, 0x0B}},
        // At the end: what each direction held, the garbage byte and the packet cut short.
        {Direction::ToPc, {0x45}},
        {Direction::ToPc, {0xE0, 0x05, 0x71}},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(packets.back().comment, "the line stopped inside this packet");
    std::remove(path.c_str());
}

}  // namespace
