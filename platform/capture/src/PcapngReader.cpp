/*
 * Turns a pcapng byte stream fed in pieces into packets with direction, time and comment. Feed, or
 * Room followed by Fed, appends input to m_buffer; Next parses blocks from m_pos on and answers
 * NeedMore when the input runs out. Section headers set the byte order and clear the interfaces,
 * interface descriptions add to them, and packets look up their link type and time resolution
 * there. NextJoined gathers packet bytes only, taking runs of ordinary blocks by a faster path and
 * leaving the rest to Next. Finish belongs at the end of the input, once NeedMore has come back.
 */
#include "capture/PcapngReader.h"

#include <cstring>

#include "capture/PcapngBlocks.h"

namespace linkcapture {
namespace {

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(value));
    return text;
}

// Rounds up to the 4-byte boundary on which pcapng puts data and options: 5 gives 8, 8 stays 8.
size_t Padded(size_t n) { return (n + 3) & ~size_t(3); }

}  // namespace

PcapngError::PcapngError(std::uint64_t offset, const std::string& what)
    : std::runtime_error("block at offset " + std::to_string(offset) + ": " + what), m_offset(offset) {}

bool PcapngReader::LooksLikePcapng(const std::uint8_t* bytes, size_t count) {
    const std::uint8_t magic[4] = {0x0A, 0x0D, 0x0D, 0x0A};
    // No bytes at all give false, although nothing speaks against them yet.
    return count > 0 && std::memcmp(bytes, magic, count < 4 ? count : 4) == 0;
}

// Only Room calls this, so the bytes of a packet handed out do not move while Next is running.
void PcapngReader::Compact() {
    // What was consumed goes once it is all of the buffer or a good part of it: moving the
    // rest for every packet would cost a copy of the buffer each.
    if (m_pos != 0 && (m_pos == m_fill || m_pos > (1u << 16))) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_pos, m_fill - m_pos);
        m_fill -= m_pos;
        m_pos = 0;
    }
}

std::uint8_t* PcapngReader::Room(size_t count) {
    Compact();
    // Growing may move the buffer, which the object survives because it keeps indexes, not
    // pointers. The pointer returned here holds only until the next Room or Feed.
    if (m_buffer.size() < m_fill + count) m_buffer.resize(m_fill + count);
    return m_buffer.data() + m_fill;
}

void PcapngReader::Fed(size_t count) {
    // The bytes already lie in the buffer behind m_fill, where Room pointed. With 100 bytes left
    // to skip and 160 arrived, the first 100 are counted off and the last 60 move down to m_fill.
    if (m_bSkipping && m_skipLeft != 0 && Available() == 0) {
        // Dropped as it streams past, never held.
        const size_t dropped = count < m_skipLeft ? count : static_cast<size_t>(m_skipLeft);
        m_skipLeft -= dropped;
        m_offset += dropped;
        std::memmove(m_buffer.data() + m_fill, m_buffer.data() + m_fill + dropped, count - dropped);
        count -= dropped;
    }
    m_fill += count;
}

void PcapngReader::Feed(const std::uint8_t* bytes, size_t count) {
    if (count == 0) return;
    // The same dropping as in Fed, but done before the copy, so skipped bytes never enter the
    // buffer.
    if (m_bSkipping && m_skipLeft != 0 && Available() == 0) {
        const size_t dropped = count < m_skipLeft ? count : static_cast<size_t>(m_skipLeft);
        m_skipLeft -= dropped;
        m_offset += dropped;
        bytes += dropped;
        count -= dropped;
    }
    std::memcpy(Room(count), bytes, count);
    m_fill += count;
}

void PcapngReader::Consume(size_t count) {
    // The bytes stay where they are until the next Feed: a packet handed out points into them.
    m_pos += count;
    // Moves together with m_pos, since error texts and packet offsets are taken from it.
    m_offset += count;
}

// Walks block by block until one yields a packet or a warning. A block that is not yet whole is
// left unconsumed, and its header is read again on the next call; only blocks of unknown type are
// consumed piecemeal, with their progress kept in the m_skip fields.
PcapngReader::Result PcapngReader::Next(CapturedPacket* packet, std::string* warning) {
    for (;;) {
        if (m_bSkipping) {
            const size_t dropped = Available() < m_skipLeft ? Available() : static_cast<size_t>(m_skipLeft);
            Consume(dropped);
            m_skipLeft -= dropped;
            // The trailing length is waited for as a unit, so m_bSkipping stays set until it has
            // been compared.
            if (m_skipLeft != 0 || Available() < 4) return Result::NeedMore;
            if (U32(m_buffer.data() + m_pos) != m_skipLength) {
                throw PcapngError(m_skipOffset, "its trailing length " + std::to_string(U32(m_buffer.data() + m_pos)) +
                                                    " differs from its length " + std::to_string(m_skipLength));
            }
            Consume(4);
            m_bSkipping = false;
        }
        // 12 bytes are the smallest block (type, length, trailing length) and also reach to the
        // end of a section header's byte-order magic.
        if (Available() < 12) return Result::NeedMore;
        const std::uint8_t* head = m_buffer.data() + m_pos;
        // The section header type is the bytes 0A 0D 0D 0A, the same in both orders, so it is
        // recognised even while m_bSwapped still belongs to the section before.
        const std::uint32_t rawType = U32(head);
        if (rawType == pcapng::kSectionHeader) {
            // The byte order of a section is that of its byte-order magic.
            const std::uint32_t magic = std::uint32_t(head[11]) << 24 | std::uint32_t(head[10]) << 16 |
                                        std::uint32_t(head[9]) << 8 | head[8];
            // The magic was put together as little-endian whatever m_bSwapped says: the bytes 4D
            // 3C 2B 1A match here, 1A 2B 3C 4D match the swapped case.
            if (magic == pcapng::kByteOrderMagic) {
                m_bSwapped = false;
            } else if (magic == 0x4D3C2B1A) {
                m_bSwapped = true;
            } else {
                throw PcapngError(m_offset, "section header with an unknown byte-order magic " + Hex(magic));
            }
        } else if (!m_bSection) {
            throw PcapngError(m_offset, "no section header block (type " + Hex(rawType) + "): this is no pcapng file");
        }
        const std::uint32_t type = U32(head);
        // Has to come after m_bSwapped is settled: a length of 28 read in the wrong order would be
        // 469762048.
        const std::uint32_t length = U32(head + 4);
        if (length < 12 || length % 4 != 0) {
            throw PcapngError(m_offset, "block length " + std::to_string(length) +
                                            (length < 12 ? " is below the 12 bytes of an empty block"
                                                         : " is no multiple of 4"));
        }
        const bool known = type == pcapng::kSectionHeader || type == pcapng::kInterfaceDescription ||
                           type == pcapng::kEnhancedPacket || type == pcapng::kSimplePacket;
        if (!known) {
            // Unknown block types are skipped; their bytes are never held.
            m_bSkipping = true;
            m_skipOffset = m_offset;
            m_skipLength = length;
            // The 12 bytes are the 8 of type and length, consumed next, and the 4 of the trailing
            // length. A block of 32 bytes leaves 20 to drop.
            m_skipLeft = length - 12;
            Consume(8);
            continue;
        }
        // Comes after the skipping of unknown types, which may be of any length because they are
        // not held.
        if (length > kMaxBlockBytes) {
            throw PcapngError(m_offset, "block length " + std::to_string(length) + " is above the " +
                                            std::to_string(kMaxBlockBytes) + " bytes this reader takes");
        }
        if (Available() < length) return Result::NeedMore;
        if (U32(head + length - 4) != length) {
            throw PcapngError(m_offset, "its trailing length " + std::to_string(U32(head + length - 4)) +
                                            " differs from its length " + std::to_string(length));
        }
        // NeedMore stands here for a block that yields nothing to the caller, such as a section
        // header or a packet of a skipped interface; the loop then goes on.
        Result result = Result::NeedMore;
        if (type == pcapng::kSectionHeader) {
            ReadSectionHeader(head, length);
        } else if (type == pcapng::kInterfaceDescription) {
            ReadInterface(head, length);
        } else {
            result = ReadPacket(head, length, type, packet, warning);
        }
        // Only now, so that m_offset still names the start of this block while it is read. If
        // reading throws, the block stays unconsumed.
        Consume(length);
        if (result != Result::NeedMore) return result;
    }
}

template <class Take>
void PcapngReader::ForEachOption(const std::uint8_t* block, size_t at, size_t end, Take take) const {
    while (at + 4 <= end) {
        const std::uint16_t code = U16(block + at);
        const std::uint16_t size = U16(block + at + 2);
        if (code == pcapng::kOptEnd) return;
        // The value is padded but size is not: a value of 5 bytes takes 12 with its header, and
        // take is told 5.
        if (at + 4 + Padded(size) > end) {
            throw PcapngError(m_offset, "option " + std::to_string(code) + " runs past the end of the block");
        }
        take(code, size, block + at + 4);
        at += 4 + Padded(size);
    }
}

void PcapngReader::ReadSectionHeader(const std::uint8_t* block, size_t length) {
    // 28 bytes are the header with its magic, version and section length, plus the trailing
    // length. The section length is not used; blocks are followed by their own lengths.
    if (length < 28) throw PcapngError(m_offset, "section header block of " + std::to_string(length) + " bytes, below 28");
    const std::uint16_t major = U16(block + 12);
    if (major != 1) throw PcapngError(m_offset, "section header of version " + std::to_string(major) + ", not 1");
    m_bSection = true;
    m_interfaces.clear();  // interfaces are numbered per section
}

void PcapngReader::ReadInterface(const std::uint8_t* block, size_t length) {
    if (length < 20) {
        throw PcapngError(m_offset, "interface description block of " + std::to_string(length) + " bytes, below 20");
    }
    // The list is emptied only by a section header, so without this limit one long section could
    // grow it without end.
    if (m_interfaces.size() >= kMaxInterfaces) {
        throw PcapngError(m_offset, "more than " + std::to_string(kMaxInterfaces) + " interfaces in one section");
    }
    Interface interface;
    interface.linkType = U16(block + 8);
    ForEachOption(block, 16, length - 4, [&](std::uint16_t code, std::uint16_t size, const std::uint8_t* value) {
        // The top bit chooses powers of 2 over powers of 10, the other seven are the exponent: 9
        // means nanoseconds, 0x8A means 1/1024 second. Without this option the exponent stays 6,
        // microseconds.
        if (code == pcapng::kOptIfTsResol && size >= 1) {
            interface.base2 = (value[0] & 0x80) != 0;
            interface.exponent = value[0] & 0x7F;
        } else if (code == pcapng::kOptIfTsOffset && size >= 8) {
            // U32 puts each half in order, but which half comes first also depends on the section:
            // low is just the first four bytes, and in a swapped section those are the high half.
            const std::uint64_t low = U32(value), high = U32(value + 4);
            interface.offsetSeconds = static_cast<std::int64_t>(m_bSwapped ? (low << 32 | high) : (high << 32 | low));
        }
    });
    // Settles the factors once per interface. Exponent 6 gives multiply 1000, exponent 12 gives
    // divide 1000, and 9 leaves both at 1. The second loop ends at 10^19, the largest power of ten
    // that fits 64 bits.
    if (!interface.base2) {
        interface.multiply = interface.divide = 1;
        for (unsigned i = interface.exponent; i < 9; ++i) interface.multiply *= 10;
        for (unsigned i = 9; i < interface.exponent && i < 28; ++i) {
            interface.divide = interface.divide > UINT64_MAX / 10 ? UINT64_MAX : interface.divide * 10;
        }
    }
    interface.finerThanNanoseconds = interface.divide != 1;
    m_interfaces.push_back(interface);
}

std::uint64_t PcapngReader::ToNanoseconds(const Interface& interface, std::uint64_t stamp) const {
    std::uint64_t ns = 0;
    if (interface.base2) {
        // Capped because shifting a 64-bit value by 64 or more is undefined. With exponent 10, a
        // stamp of 1536 becomes 1.5 seconds, 1500000000 ns.
        const unsigned e = interface.exponent > 63 ? 63 : interface.exponent;
        const long double value = static_cast<long double>(stamp) * 1e9L / static_cast<long double>(1ULL << e);
        // A resolution that puts the time past 2554 saturates instead of overflowing.
        ns = value >= 18446744073709551615.0L ? UINT64_MAX : static_cast<std::uint64_t>(value);
    } else {
        ns = stamp * interface.multiply;
        // Nanoseconds and coarser, the common case, need no division per packet.
        if (interface.finerThanNanoseconds) ns /= interface.divide;
    }
    // A negative offset works through unsigned wrap-around: -1 second is added as 2^64 -
    // 1000000000, which takes one second off.
    return ns + static_cast<std::uint64_t>(interface.offsetSeconds) * 1000000000ULL;
}

// Fills *packet from a whole block whose lengths Next has already compared. NeedMore means that
// the packet is skipped without a word.
PcapngReader::Result PcapngReader::ReadPacket(const std::uint8_t* block, size_t length, std::uint32_t type,
                                              CapturedPacket* packet, std::string* warning) {
    const size_t end = length - 4;
    std::uint32_t interfaceId = 0;
    size_t dataAt = 0, count = 0, original = 0, optionsAt = end;
    std::uint64_t stamp = 0;
    if (type == pcapng::kEnhancedPacket) {
        if (length < 32) {
            throw PcapngError(m_offset, "enhanced packet block of " + std::to_string(length) + " bytes, below 32");
        }
        interfaceId = U32(block + 8);
        // The high half comes first in both byte orders, unlike in the interface's time offset.
        stamp = std::uint64_t(U32(block + 12)) << 32 | U32(block + 16);
        count = U32(block + 20);
        original = U32(block + 24);
        dataAt = 28;
        // length is at least 32 here, so end - dataAt cannot go below zero. Block lengths are
        // multiples of 4, so the padding of an accepted count does not carry optionsAt past end
        // either.
        if (count > end - dataAt) {
            throw PcapngError(m_offset, "captured length " + std::to_string(count) + " runs past the block's " +
                                            std::to_string(end - dataAt) + " bytes of data");
        }
        if (count > original) {
            throw PcapngError(m_offset, "captured length " + std::to_string(count) + " is above the packet length " +
                                            std::to_string(original));
        }
        optionsAt = dataAt + Padded(count);
    } else {
        if (length < 16) throw PcapngError(m_offset, "simple packet block of " + std::to_string(length) + " bytes, below 16");
        original = U32(block + 8);
        dataAt = 12;
        // A simple packet block has no captured length of its own: with an original length of 100
        // and room for 64 bytes, count is 64; with 5 and room for 8 it is 5, leaving out the
        // padding. It also has no interface number, options or time, so interfaceId stays 0 and
        // optionsAt stays at end.
        count = original < end - dataAt ? original : end - dataAt;
    }
    if (interfaceId >= m_interfaces.size()) {
        throw PcapngError(m_offset, "packet of interface " + std::to_string(interfaceId) + ", which no block describes");
    }
    Interface& interface = m_interfaces[interfaceId];
    if (interface.linkType != kLinkTypePrinterLink) {
        // Next takes this as nothing to report and moves on to the following block.
        if (interface.warned) return Result::NeedMore;
        interface.warned = true;
        *warning = "block at offset " + std::to_string(m_offset) + ": interface " + std::to_string(interfaceId) +
                   " has link type " + std::to_string(interface.linkType) + ", not " +
                   std::to_string(kLinkTypePrinterLink) + " (the printer link): its packets are skipped";
        return Result::Warning;
    }
    // The caller may pass the same packet again, as NextJoined does with m_joined. These two are
    // set only by options, so old values would otherwise remain.
    packet->direction = Direction::Unknown;
    packet->comment.clear();
    ForEachOption(block, optionsAt, end, [&](std::uint16_t code, std::uint16_t size, const std::uint8_t* value) {
        if (code == pcapng::kOptEpbFlags && size >= 4) {
            // By table: the directions of a capture alternate at random, and a branch on them
            // would be mispredicted half the time.
            static const Direction kByFlags[4] = {Direction::Unknown, Direction::ToPc, Direction::ToPrinter,
                                                  Direction::Unknown};
            static_assert(pcapng::kFlagInbound == 1 && pcapng::kFlagOutbound == 2, "kByFlags is indexed by them");
            packet->direction = kByFlags[U32(value) & 3];
        } else if (code == pcapng::kOptComment && packet->comment.empty()) {
            packet->comment.assign(reinterpret_cast<const char*>(value), size);
        }
    });
    packet->hasTime = type == pcapng::kEnhancedPacket;
    packet->time = packet->hasTime ? ToNanoseconds(interface, stamp) : 0;
    // Points into m_buffer without a copy; Consume moves only the position, so the bytes are still
    // there when Next returns.
    packet->bytes = block + dataAt;
    packet->count = count;
    packet->originalLength = original;
    packet->offset = m_offset;
    return Result::Packet;
}

namespace {

// Copies through memcpy because a plain 32-bit read needs alignment that a byte buffer does not
// promise. The byte order is a template parameter, so the loop below does not test it for each
// field.
template <bool kSwapped>
std::uint32_t Load32(const std::uint8_t* p) {
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    if (kSwapped) value = __builtin_bswap32(value);
    return value;
}
template <bool kSwapped>
std::uint16_t Load16(const std::uint8_t* p) {
    std::uint16_t value;
    std::memcpy(&value, p, 2);
    if (kSwapped) value = static_cast<std::uint16_t>(value >> 8 | value << 8);
    return value;
}

}  // namespace

// Needs a section header already read, m_pos at the start of a block, and kSwapped equal to
// m_bSwapped. It stops without an error and leaves m_pos at the first block it did not take.
template <bool kSwapped>
void PcapngReader::JoinPlainPackets(std::uint8_t* out, size_t* fill, size_t limit) {
    // Every test Next and ReadPacket make of an enhanced packet block, in one pass and without
    // their texts: a block that fails one of them, or is of another kind, stops the run and goes
    // to Next, which reports it as it always has. The packets of a capture are small: the walk
    // and the copy of their bytes are most of what reading a pcapng capture costs.
    const std::uint8_t* data = m_buffer.data();
    // Plain pointers are enough, as nothing in this loop feeds input or adds interfaces.
    const Interface* interfaces = m_interfaces.data();
    const size_t interfaceCount = m_interfaces.size();
    size_t pos = m_pos;
    size_t joined = *fill;
    // 32 bytes are the smallest enhanced packet block, so the fixed fields can be read before
    // length is checked. A packet is joined whole, so the last one may carry joined past limit.
    while (joined < limit && m_fill - pos >= 32) {
        const std::uint8_t* block = data + pos;
        if (Load32<kSwapped>(block) != pcapng::kEnhancedPacket) break;
        const std::uint32_t length = Load32<kSwapped>(block + 4);
        if (length < 32 || length % 4 != 0 || length > kMaxBlockBytes || m_fill - pos < length) break;
        // Can be read only because the test above found the whole block in the buffer.
        if (Load32<kSwapped>(block + length - 4) != length) break;
        const std::uint32_t interfaceId = Load32<kSwapped>(block + 8);
        if (interfaceId >= interfaceCount || interfaces[interfaceId].linkType != kLinkTypePrinterLink) break;
        const size_t end = length - 4;
        const std::uint32_t captured = Load32<kSwapped>(block + 20);
        if (captured > end - 28 || captured > Load32<kSwapped>(block + 24)) break;
        bool sound = true;
        // Steps over the options as ForEachOption does, but only to see that none runs past the
        // end; direction and comment are not wanted here.
        for (size_t at = 28 + Padded(captured); at + 4 <= end;) {
            if (Load16<kSwapped>(block + at) == pcapng::kOptEnd) break;
            at += 4 + Padded(Load16<kSwapped>(block + at + 2));
            if (at > end) {
                sound = false;
                break;
            }
        }
        if (!sound) break;
        // Most packets are short: two fixed moves where 64 bytes can be read, a call otherwise.
        if (captured <= 64 && m_fill - pos - 28 >= 64) {
            std::memcpy(out + joined, block + 28, 32);
            std::memcpy(out + joined + 32, block + 60, 32);
        } else {
            std::memcpy(out + joined, block + 28, captured);
        }
        // Only the captured bytes count. A packet of 5 bytes may have had 64 copied, and the next
        // packet overwrites the other 59. joined was below limit, so the surplus falls within
        // kJoinSlack.
        joined += captured;
        pos += length;
    }
    // Uses the old m_pos, so it has to come before the next line. The two must advance by the same
    // amount, as in Consume.
    m_offset += pos - m_pos;
    m_pos = pos;
    *fill = joined;
}

// Alternates between the fast run and a single call of Next, which deals with whatever stopped the
// run. After a warning or NeedMore, *fill keeps what was joined, and the caller can go on with the
// same buffer.
PcapngReader::Result PcapngReader::NextJoined(std::uint8_t* out, size_t* fill, size_t limit, std::string* warning) {
    while (*fill < limit) {
        // Before the first section header the byte order is unknown, and during a skip m_pos is
        // not at the start of a block.
        if (m_bSection && !m_bSkipping) {
            if (m_bSwapped) {
                JoinPlainPackets<true>(out, fill, limit);
            } else {
                JoinPlainPackets<false>(out, fill, limit);
            }
            if (*fill >= limit) break;
        }
        const Result result = Next(&m_joined, warning);
        if (result != Result::Packet) return result;
        // Copied at once, since m_joined.bytes points into m_buffer. The data is shorter than
        // kMaxBlockBytes and *fill is below limit, so it fits the slack.
        std::memcpy(out + *fill, m_joined.bytes, m_joined.count);
        *fill += m_joined.count;
    }
    return Result::Packet;
}

void PcapngReader::Finish() const {
    // Tested first, because a block being skipped usually leaves nothing in the buffer, and the
    // next test would take that for a proper end.
    if (m_bSkipping) {
        throw PcapngError(m_skipOffset, "the capture ends inside this block of " + std::to_string(m_skipLength) +
                                            " bytes");
    }
    if (Available() == 0) return;
    const std::uint8_t* head = m_buffer.data() + m_pos;
    std::string what = "the capture ends inside this block (" + std::to_string(Available()) + " bytes";
    // The length field is complete only from 8 bytes on; with fewer, the text gives just the bytes
    // present.
    if (Available() >= 8) what += " of " + std::to_string(U32(head + 4));
    throw PcapngError(m_offset, what + ")");
}

}  // namespace linkcapture
