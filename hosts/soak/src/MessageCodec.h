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
//
// Several links in one run: each link's messages are marked with its index, so that a message
// delivered on another link is told from a corrupt one. The id bytes then carry a word whose
// high byte is the link's index and whose low three bytes are the id (ids below 2^24), and the
// CRC covers that word. A run of one link keeps the whole word for the id. Link K's sizes and
// contents come from the seed of link K (the run's seed + K).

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
// With several links: at most this many links, each at most kMaxMarkedId messages each way.
const std::uint32_t kMaxLinks = 256;
const std::uint32_t kMaxMarkedId = 0xFFFFFF;

std::uint8_t LowByte(std::uint32_t id);
std::uint16_t TypeOf(Direction direction, std::uint32_t id);

class MessageCodec {
public:
    // The codec of a run of one link.
    MessageCodec(std::uint32_t seed, std::size_t minSize, std::size_t maxSize);
    // The codec of link (0 .. links - 1) of a run of links; seed is that link's own.
    MessageCodec(std::uint32_t seed, std::size_t minSize, std::size_t maxSize, std::uint32_t link, std::uint32_t links);

    // The codec of another link of the same run.
    MessageCodec OfLink(std::uint32_t link) const;
    std::uint32_t Link() const { return m_link; }

    // Uniform in minSize..maxSize, from the seed, the direction and the id.
    std::size_t SizeOf(Direction direction, std::uint32_t id) const;
    std::vector<std::uint8_t> Encode(Direction direction, std::uint32_t id) const;

    // True when (type, data) is message id of direction exactly: its type and size, the id
    // bytes it carries and the CRC bytes it carries over what it holds.
    bool Matches(Direction direction, std::uint32_t id, std::uint16_t type, const std::uint8_t* data,
                 std::size_t size) const;
    // The id a message of direction says it is, when it carries its whole id word and that
    // names this codec's link; 0 otherwise (another tag, another link, or too short: place it
    // with Matches).
    std::uint32_t CarriedId(Direction direction, std::uint16_t type, const std::uint8_t* data, std::size_t size) const;
    // True with link and id when (type, data) is exactly message id of direction of another link
    // of the run: delivered on the wrong link.
    bool OfAnotherLink(Direction direction, std::uint16_t type, const std::uint8_t* data, std::size_t size,
                       std::uint32_t* link, std::uint32_t* id) const;

    // word: the id bytes as carried (see above).
    static std::uint32_t Crc(std::uint16_t type, std::size_t size, std::uint32_t word, const std::uint8_t* content,
                             std::size_t contentSize);

private:
    std::uint64_t Key(Direction direction, std::uint32_t id) const;
    std::uint32_t Word(std::uint32_t id) const;
    // The whole id word carried; false when the message is too short or of another tag.
    static bool CarriedWord(Direction direction, std::uint16_t type, const std::uint8_t* data, std::size_t size,
                            std::uint32_t* word);
    std::uint32_t m_rawSeed;
    std::uint64_t m_seed;
    std::size_t m_minSize;
    std::size_t m_maxSize;
    std::uint32_t m_link = 0;
    std::uint32_t m_links = 1;
};

}  // namespace soak
