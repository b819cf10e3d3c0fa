// The fields a dissector of the printer link must show, packet by packet, for a capture:
//   capture_fields write FILE   writes a capture of every kind of packet and prints its fields
//   capture_fields dump FILE    prints the fields of the packets of a pcapng capture
// One line per packet, tab-separated as tshark -T fields prints them: direction, kind, payload
// length, message type, sequence bit, checksum status, ACK's sequence bit, comment.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/CaptureFile.h"
#include "capture/PcapngReader.h"

namespace {

using linkcapture::Direction;
typedef std::vector<std::uint8_t> Bytes;

// Builds one output line from the raw bytes alone, without trusting the length they claim. A
// column stays empty when the packet's kind has no such field or too few bytes are present to
// tell. The order of the tests matters: an empty packet is caught first because the later ones
// read p[0].
std::string Fields(Direction direction, const std::uint8_t* p, size_t n, const std::string& comment) {
    const char* name = direction == Direction::ToPrinter ? "PC\xE2\x86\x92printer"
                       : direction == Direction::ToPc    ? "printer\xE2\x86\x92PC"
                                                         : "?";
    std::string kind, length, type, seq, status, ackSeq;
    if (n == 0) {
        kind = "never crossed";
    } else if ((p[0] == 0x06 || p[0] == 0x86) && n == 1) {
        // Only a lone byte counts as an ACK; 0x06 followed by more bytes falls through to garbage.
        kind = "ACK";
        ackSeq = p[0] & 0x80 ? "1" : "0";
    } else if (p[0] == 0x16) {
        kind = "SYN";
    } else if (p[0] < 0xE0) {
        kind = "garbage";
    } else {
        kind = "data";
        // First bytes 0xE0 to 0xF0 carry the length in a second byte; 0xF1 to 0xFF carry it in
        // their low four bits. The overhead counts these header bytes plus the checksum byte.
        const bool longForm = p[0] <= 0xEF || p[0] == 0xF0;
        const size_t overhead = longForm ? 3 : 2;
        if (!longForm || n >= 2) {
            const size_t msgLen = longForm ? p[1] : (p[0] & 0x0F);
            length = std::to_string(msgLen);
            // Limited to the bytes present. F0 09 71 28 01 0D claims 9 but has 6 - 3 = 3 payload
            // bytes, so the length column shows 9 while the last byte is still read as the
            // checksum.
            const size_t payload = std::min(msgLen, n > overhead ? n - overhead : 0);
            const size_t at = overhead - 1;
            if (payload >= 2) {
                char text[16];
                // High byte first: 71 28 prints as 0x7128.
                std::snprintf(text, sizeof(text), "0x%04x", p[at] << 8 | p[at + 1]);
                type = text;
            }
            // Fails only when the packet is shorter than its header plus checksum; sequence bit
            // and status then stay empty.
            if (at + payload < n) {
                unsigned sum = 0;
                for (size_t i = 0; i < at + payload; ++i) sum += p[i];
                const std::uint8_t c = p[at + payload];
                seq = c & 0x80 ? "1" : "0";
                // The top bit is the sequence bit, so only seven bits are compared. F0 03 71 28 01
                // adds up to 0x18D, whose low seven bits are 0x0D: a final 0x0D is good, 0x0E is
                // bad.
                status = (c & 0x7F) == (sum & 0x7F) ? "good" : "bad";
            }
        }
    }
    return std::string(name) + "\t" + kind + "\t" + length + "\t" + type + "\t" + seq + "\t" + status + "\t" + ackSeq +
           "\t" + comment;
}

int Write(const std::string& path) {
    std::unique_ptr<linkcapture::CaptureWriter> writer = linkcapture::CaptureWriter::Open(path, linkcapture::Format::Pcapng);
    if (!writer) return 1;
    struct Row {
        Direction direction;
        Bytes bytes;
        size_t notCrossed;
        const char* comment;
    };
    // The longest packet the length byte allows: 0x2A and the 254 bytes added below make 255
    // payload bytes, 258 in all with header and checksum. The sum must be taken before the
    // checksum is appended; it is 0x7F9C, so the last byte becomes 0x9C, with the sequence bit
    // set.
    Bytes full = {0xF0, 0xFF, 0x2A};
    for (int i = 0; i < 254; ++i) full.push_back(static_cast<std::uint8_t>(i));
    unsigned sum = 0;
    for (std::uint8_t b : full) sum += b;
    full.push_back(static_cast<std::uint8_t>((sum & 0x7F) | 0x80));
    const Row rows[] = {
        {Direction::ToPrinter, {0x16, 0x00, 0x00}, 0, nullptr},
        {Direction::ToPc, {0x06}, 0, nullptr},
        {Direction::ToPrinter, {0xF0, 0x03, 0x71, 0x28, 0x01, 0x0D}, 0, nullptr},
        {Direction::ToPc, {0x86}, 0, "fault late-ack: held back"},
        {Direction::ToPc, {0xE0, 0x03, 0x71, 0x28, 0x01, 0x7D}, 0, nullptr},
        {Direction::ToPc, {0xF2, 0x71, 0x28, 0x0B}, 0, nullptr},
        {Direction::ToPrinter, {0xF0, 0x03, 0x71, 0x28, 0x01, 0x0E}, 0, "fault corrupt-packet: a byte was changed"},
        {Direction::ToPc, {0xF0, 0x09, 0x71, 0x28, 0x01, 0x0D}, 0, "fault garbage: bytes that fail the length check"},
        {Direction::ToPc, {0x45, 0x00, 0x13}, 0, nullptr},
        {Direction::ToPrinter, {}, 6, "collision: the send call failed; nothing crossed"},
        {Direction::ToPrinter, full, 0, nullptr},
        {Direction::Unknown, {0x86}, 0, nullptr},
    };
    std::uint64_t time = linkcapture::CaptureClockNow();
    for (const Row& row : rows) {
        time += 1000;
        // Such a row has no bytes, only the count that failed to cross, so Fields sees length 0
        // and prints "never crossed".
        if (row.notCrossed != 0) {
            writer->NotCrossed(row.direction, time, row.notCrossed, row.comment);
        } else {
            writer->Packet(row.direction, time, row.bytes.data(), row.bytes.size(), row.comment);
        }
        // A null comment becomes "" here, because a std::string cannot be built from a null
        // pointer.
        std::printf("%s\n", Fields(row.direction, row.bytes.data(), row.bytes.size(), row.comment ? row.comment : "").c_str());
    }
    return 0;
}

int Dump(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    linkcapture::PcapngReader reader;
    reader.Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    linkcapture::CapturedPacket packet;
    std::string warning;
    try {
        for (;;) {
            const auto result = reader.Next(&packet, &warning);
            // The whole file was fed at once, so a request for more means that no further packet
            // can be read.
            if (result == linkcapture::PcapngReader::Result::NeedMore) break;
            if (result == linkcapture::PcapngReader::Result::Packet) {
                std::printf("%s\n", Fields(packet.direction, packet.bytes, packet.count, packet.comment).c_str());
            }
        }
        // Inside the try, so that an error raised at the end of the data also gives exit code 1.
        // Packets read before an error have already been printed.
        reader.Finish();
    } catch (const linkcapture::PcapngError& e) {
        std::fprintf(stderr, "capture_fields: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "write") return Write(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "dump") return Dump(argv[2]);
    std::fprintf(stderr, "usage: capture_fields write|dump FILE\n");
    return 2;
}
