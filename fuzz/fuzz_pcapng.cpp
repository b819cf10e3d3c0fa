// The pcapng reader on any bytes, fed in pieces whose sizes the input chooses: it hands out
// packets, warnings or a PcapngError, and never reads outside what it was given or holds more
// than its bound.

#include <cstddef>
#include <cstdint>
#include <string>

#include "capture/PcapngReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the piece size, so that blocks arrive cut at every place.
    const size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    linkcapture::PcapngReader reader;
    linkcapture::CapturedPacket packet;
    std::string warning;
    try {
        for (size_t at = 0; at < size; at += piece) {
            reader.Feed(data + at, size - at < piece ? size - at : piece);
            for (;;) {
                const linkcapture::PcapngReader::Result result = reader.Next(&packet, &warning);
                if (result == linkcapture::PcapngReader::Result::NeedMore) break;
                if (result == linkcapture::PcapngReader::Result::Packet && packet.count != 0) {
                    // Every byte handed out must be readable.
                    volatile std::uint8_t sum = 0;
                    for (size_t i = 0; i < packet.count; ++i) sum = static_cast<std::uint8_t>(sum + packet.bytes[i]);
                    if (packet.count > packet.originalLength) __builtin_trap();
                }
            }
        }
        reader.Finish();
    } catch (const linkcapture::PcapngError&) {
        // A clear refusal is a right answer to a damaged file.
    }
    return 0;
}
