/*
 * Makes test messages from a seed, a direction and an id, and recognises them on arrival by
 * working the same values out again. Encode and Matches share SizeOf, TypeOf, Word and Crc, so a
 * change to one of these alters sender and checker together. CarriedId and OfAnotherLink work the
 * other way, from the received bytes to the id; OfAnotherLink then confirms its reading with
 * Matches on the other link's codec.
 */
#include "MessageCodec.h"

#include <cstring>

#include <zlib.h>

namespace soak {
namespace {

// splitmix64: one step gives a well-mixed value of a key, so a message's size and content
// depend on its id alone and need not be stored.
std::uint64_t Mix(std::uint64_t x) {
    // Without this addition a zero key would stay zero, since the shifts, xors and multiplications
    // below all keep zero.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::uint8_t TagOf(Direction direction) {
    return direction == Direction::ToPrinter ? kTagToPrinter : kTagToController;
}

// Writes the low count bytes of value, lowest first; higher bytes are dropped, so a count of 2
// keeps value modulo 65536.
void PutLe32(std::uint32_t value, std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = std::uint8_t(value >> (8 * i));
}

}  // namespace

std::uint8_t LowByte(std::uint32_t id) {
    // The residue is 0..254, and moving those from 0x16 up by one leaves a gap at 0x16 while still
    // fitting a byte: id 21 gives 0x15, id 22 gives 0x17, id 254 gives 0xFF and id 255 starts over
    // at 0.
    const std::uint32_t residue = id % 255;
    return std::uint8_t(residue >= 0x16 ? residue + 1 : residue);
}

std::uint16_t TypeOf(Direction direction, std::uint32_t id) {
    return std::uint16_t(TagOf(direction) << 8 | LowByte(id));
}

MessageCodec::MessageCodec(std::uint32_t seed, std::size_t minSize, std::size_t maxSize)
    : m_rawSeed(seed), m_seed(Mix(seed)), m_minSize(minSize), m_maxSize(maxSize) {}

MessageCodec::MessageCodec(std::uint32_t seed, std::size_t minSize, std::size_t maxSize, std::uint32_t link,
                           std::uint32_t links)
    : m_rawSeed(seed), m_seed(Mix(seed)), m_minSize(minSize), m_maxSize(maxSize), m_link(link), m_links(links) {}

MessageCodec MessageCodec::OfLink(std::uint32_t link) const {
    // Taking off this link's index gives back the run's seed: a codec of link 2 with seed 102
    // makes link 5's with seed 105. The arithmetic is unsigned, so a wrap on the way cancels out.
    return MessageCodec(m_rawSeed - m_link + link, m_minSize, m_maxSize, link, m_links);
}

std::uint32_t MessageCodec::Word(std::uint32_t id) const {
    // Link 3's id 5 becomes 0x03000005. The mask keeps a larger id from spilling into the link's
    // byte.
    return m_links > 1 ? (m_link << 24 | (id & kMaxMarkedId)) : id;
}

std::uint64_t MessageCodec::Key(Direction direction, std::uint32_t id) const {
    // Bit 40 lies above the 32-bit id, so the direction cannot cancel against id bits and the same
    // id gets a different key each way.
    return Mix(m_seed ^ (std::uint64_t(direction) << 40) ^ id);
}

std::size_t MessageCodec::SizeOf(Direction direction, std::uint32_t id) const {
    // The + 1 makes maxSize reachable: sizes 1..4 take the key modulo 4 and add 0..3 to 1. minSize
    // must not exceed maxSize; a maxSize one below minSize would divide by zero.
    return m_minSize + std::size_t(Key(direction, id) % (m_maxSize - m_minSize + 1));
}

std::uint32_t MessageCodec::Crc(std::uint16_t type, std::size_t size, std::uint32_t word, const std::uint8_t* content,
                                std::size_t contentSize) {
    std::uint8_t head[8];
    PutLe32(type, head, 2);
    PutLe32(std::uint32_t(size), head + 2, 2);
    PutLe32(word, head + 4, 4);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, head, sizeof(head));
    // zlib's crc32 returns its initial value when given a null buffer, which would discard the
    // header's part of the sum, so empty content skips the call.
    if (contentSize > 0) crc = crc32(crc, content, uInt(contentSize));
    return std::uint32_t(crc);
}

std::vector<std::uint8_t> MessageCodec::Encode(Direction direction, std::uint32_t id) const {
    const std::size_t size = SizeOf(direction, id);
    const std::uint16_t type = TypeOf(direction, id);
    std::vector<std::uint8_t> content(size > kContentOffset ? size - kContentOffset : 0);
    // The constant starts the content from a different state than the key that chose the size.
    std::uint64_t state = Key(direction, id) ^ 0xC0FFEEull;
    for (std::size_t i = 0; i < content.size(); i += 8) {
        state = Mix(state);
        // Each state yields eight bytes, low byte first; the second condition cuts the last group
        // short when the content is not a multiple of 8.
        for (std::size_t j = 0; j < 8 && i + j < content.size(); ++j) content[i + j] = std::uint8_t(state >> (8 * j));
    }
    std::uint8_t head[kContentOffset];
    const std::uint32_t word = Word(id);
    head[0] = std::uint8_t(type & 0xFF);
    PutLe32(word, head + kIdOffset, 4);
    PutLe32(Crc(type, size, word, content.data(), content.size()), head + kCrcOffset, 4);
    std::vector<std::uint8_t> data(size);
    // The head is built whole and then cut to the message: size 7 keeps the type byte, the four id
    // bytes and the two low CRC bytes.
    std::memcpy(data.data(), head, size < kContentOffset ? size : kContentOffset);
    if (!content.empty()) std::memcpy(data.data() + kContentOffset, content.data(), content.size());
    return data;
}

bool MessageCodec::Matches(Direction direction, std::uint32_t id, std::uint16_t type, const std::uint8_t* data,
                           std::size_t size) const {
    // Size 0 is refused here because data[0] is read next.
    if (type != TypeOf(direction, id) || size == 0 || size != SizeOf(direction, id)) return false;
    if (data[0] != std::uint8_t(type & 0xFF)) return false;
    const std::uint32_t word = Word(id);
    for (std::size_t i = kIdOffset; i < kCrcOffset && i < size; ++i) {
        if (data[i] != std::uint8_t(word >> (8 * (i - kIdOffset)))) return false;
    }
    // Up to five bytes hold no CRC byte, so type, size and id bytes decide alone.
    if (size <= kCrcOffset) return true;
    const std::uint8_t* content = size > kContentOffset ? data + kContentOffset : nullptr;
    // The sum runs over the content received, not over content generated again, so damage there
    // shows as a CRC mismatch.
    const std::uint32_t crc = Crc(type, size, word, content, content ? size - kContentOffset : 0);
    for (std::size_t i = kCrcOffset; i < kContentOffset && i < size; ++i) {
        if (data[i] != std::uint8_t(crc >> (8 * (i - kCrcOffset)))) return false;
    }
    return true;
}

bool MessageCodec::CarriedWord(Direction direction, std::uint16_t type, const std::uint8_t* data, std::size_t size,
                               std::uint32_t* word) {
    // Five bytes are needed to hold the whole word. On false, word is left untouched.
    if ((type >> 8) != TagOf(direction) || size < kCrcOffset) return false;
    *word = std::uint32_t(data[1]) | std::uint32_t(data[2]) << 8 | std::uint32_t(data[3]) << 16 |
            std::uint32_t(data[4]) << 24;
    return true;
}

std::uint32_t MessageCodec::CarriedId(Direction direction, std::uint16_t type, const std::uint8_t* data,
                                      std::size_t size) const {
    std::uint32_t word = 0;
    if (!CarriedWord(direction, type, data, size, &word)) return 0;
    if (m_links <= 1) return word;
    // Zero doubles as the answer for no id, which works because ids start at 1.
    return word >> 24 == m_link ? word & kMaxMarkedId : 0;
}

bool MessageCodec::OfAnotherLink(Direction direction, std::uint16_t type, const std::uint8_t* data, std::size_t size,
                                 std::uint32_t* link, std::uint32_t* id) const {
    std::uint32_t word = 0;
    if (m_links <= 1 || !CarriedWord(direction, type, data, size, &word)) return false;
    const std::uint32_t other = word >> 24;
    const std::uint32_t carried = word & kMaxMarkedId;
    // Cheap refusals first; they also keep OfLink to indexes that exist in the run.
    if (other == m_link || other >= m_links || carried == 0) return false;
    // A damaged link byte could name another link by chance, so the whole message must match that
    // link's seed, size and CRC before it counts as misdelivered.
    if (!OfLink(other).Matches(direction, carried, type, data, size)) return false;
    *link = other;
    *id = carried;
    return true;
}

}  // namespace soak
