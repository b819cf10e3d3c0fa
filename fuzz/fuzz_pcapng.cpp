// The pcapng reader on any bytes, fed in pieces whose sizes the input chooses: it hands out
// packets, warnings or a PcapngError, and never reads outside what it was given or holds more
// than its bound; and its packets joined (NextJoined) are the bytes, warnings and error of its
// packets one by one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/PcapngReader.h"

namespace {

struct Outcome {
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> warnings;
    std::string error;
};

// limit 0: packet by packet with Next.
Outcome ReadAll(const std::uint8_t* data, size_t size, size_t piece, size_t limit) {
    linkcapture::PcapngReader reader;
    linkcapture::CapturedPacket packet;
    std::string warning;
    Outcome out;
    std::vector<std::uint8_t> joined(limit + linkcapture::PcapngReader::kJoinSlack);
    size_t fill = 0;
    try {
        for (size_t at = 0; at < size; at += piece) {
            reader.Feed(data + at, size - at < piece ? size - at : piece);
            for (;;) {
                const linkcapture::PcapngReader::Result result =
                    limit == 0 ? reader.Next(&packet, &warning) : reader.NextJoined(joined.data(), &fill, limit, &warning);
                if (result == linkcapture::PcapngReader::Result::Warning) {
                    out.warnings.push_back(warning);
                    continue;
                }
                if (limit == 0 && result == linkcapture::PcapngReader::Result::Packet) {
                    // Every byte handed out must be readable.
                    if (packet.count > packet.originalLength) __builtin_trap();
                    out.bytes.insert(out.bytes.end(), packet.bytes, packet.bytes + packet.count);
                    continue;
                }
                out.bytes.insert(out.bytes.end(), joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(fill));
                fill = 0;
                if (result == linkcapture::PcapngReader::Result::NeedMore) break;
            }
        }
        reader.Finish();
    } catch (const linkcapture::PcapngError& e) {
        // A clear refusal is a right answer to a damaged file.
        out.bytes.insert(out.bytes.end(), joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(fill));
        out.error = e.what();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte sets the piece size, so that blocks arrive cut at every place; the second
    // how many bytes are joined at most at a time.
    const size_t piece = 1 + data[0] % 64;
    const size_t limit = 1 + data[1] % 128;
    data += 2;
    size -= 2;
    const Outcome one = ReadAll(data, size, piece, 0);
    const Outcome joined = ReadAll(data, size, piece, limit);
    if (one.bytes != joined.bytes || one.warnings != joined.warnings || one.error != joined.error) __builtin_trap();
    return 0;
}
