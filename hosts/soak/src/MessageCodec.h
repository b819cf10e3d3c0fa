#pragma once
// The soak's messages: each carries its own id and a CRC-32, so that whoever receives it can
// tell which message it is and whether it came whole.
//
// A message of id k (1, 2, ...) in one direction has the type (tag << 8) | LowByte(k), the tag
// naming the direction, and a size drawn from the seed. Its data:
//   byte 0      the type's low byte (the system's convention: data byte 0 repeats it)
//   bytes 1-4   the id, little-endian
//   bytes 5-8   CRC-32 (zlib's) of the type, the size, the whole id and the content, little-endian
//   bytes 9-    content drawn from the seed and the id
// A message shorter than 9 bytes carries what fits of this, in this order: the id's low bytes,
// then the CRC's low bytes. The type's low byte is the id modulo 255 (0x16 skipped: a one-packet
// message whose first byte is 0x16 goes out as a SYN), so even a message of one byte narrows its
// id down to one in 255; it is placed by order (see Ledger.h).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "message/MessageSL.h"

namespace soak {

enum class Direction : std::uint8_t { ToPrinter = 0, ToController = 1 };

const std::uint8_t kTagToPrinter = 0x5C;
const std::uint8_t kTagToController = 0x6D;
// The printer's last message of a run, sent with its faults off: once the controller has it,
// every message the printer sent before it has been dealt with by the link.
const std::uint16_t kEndMarkerType = 0x6EEE;

const std::size_t kMaxMessageSize = MESSAGE_DATA_SIZE;
const std::size_t kIdOffset = 1;
const std::size_t kCrcOffset = 5;
const std::size_t kContentOffset = 9;

std::uint8_t LowByte(std::uint32_t id);
std::uint16_t TypeOf(Direction direction, std::uint32_t id);

class MessageCodec {
public:
    MessageCodec(std::uint32_t seed, std::size_t minSize, std::size_t maxSize);

    // Uniform in minSize..maxSize, from the seed, the direction and the id.
    std::size_t SizeOf(Direction direction, std::uint32_t id) const;
    std::vector<std::uint8_t> Encode(Direction direction, std::uint32_t id) const;

    // True when (type, data) is message id of direction exactly: its type and size, the id
    // bytes it carries and the CRC bytes it carries over what it holds.
    bool Matches(Direction direction, std::uint32_t id, std::uint16_t type, const std::uint8_t* data,
                 std::size_t size) const;
    // The id a message of direction says it is, when it carries its whole id; 0 otherwise
    // (another tag, or too short: place it with Matches).
    static std::uint32_t CarriedId(Direction direction, std::uint16_t type, const std::uint8_t* data,
                                   std::size_t size);

    static std::uint32_t Crc(std::uint16_t type, std::size_t size, std::uint32_t id, const std::uint8_t* content,
                             std::size_t contentSize);

private:
    std::uint64_t Key(Direction direction, std::uint32_t id) const;
    std::uint64_t m_seed;
    std::size_t m_minSize;
    std::size_t m_maxSize;
};

}  // namespace soak
