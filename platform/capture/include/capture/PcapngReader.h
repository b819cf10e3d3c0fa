#pragma once
// Reads pcapng as it arrives: bytes are fed in pieces of any size (a growing file, a pipe) and
// packets come out as soon as their block is whole. Memory stays bounded whatever the input:
// a block it reads is held whole only up to kMaxBlockBytes, blocks of other types are skipped
// as they stream past, and at most kMaxInterfaces interfaces are kept.
//
// Both byte orders are read, several sections and several interfaces too. Packets of an
// interface with another link type than kLinkTypePrinterLink are skipped, with one warning per
// interface. Anything else that breaks the format (lengths that disagree, an unknown byte-order
// magic, a packet of an interface never described, ...) is a PcapngError naming the offset of
// the block.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/CaptureFile.h"

namespace linkcapture {

class PcapngError : public std::runtime_error {
public:
    PcapngError(std::uint64_t offset, const std::string& what);
    std::uint64_t Offset() const { return m_offset; }

private:
    std::uint64_t m_offset;
};

struct CapturedPacket {
    Direction direction = Direction::Unknown;
    bool hasTime = false;
    std::uint64_t time = 0;  // nanoseconds since 1970-01-01 UTC
    const std::uint8_t* bytes = nullptr;  // valid until the next Feed or Next
    size_t count = 0;
    size_t originalLength = 0;
    std::string comment;  // the first opt_comment, or empty
    std::uint64_t offset = 0;  // of its block in the file
};

class PcapngReader {
public:
    static const size_t kMaxBlockBytes = 1 << 20;
    static const size_t kMaxInterfaces = 4096;
    // What NextJoined may write past its limit: a block's data and a few bytes beyond.
    static const size_t kJoinSlack = kMaxBlockBytes + 64;

    // True when bytes start like a pcapng file (its section header's block type); count may
    // be less than 4 while more may come: then true when they are a prefix of it.
    static bool LooksLikePcapng(const std::uint8_t* bytes, size_t count);

    void Feed(const std::uint8_t* bytes, size_t count);
    // The same without a copy: room for up to count bytes to read into, then Fed with how
    // many came.
    std::uint8_t* Room(size_t count);
    void Fed(size_t count);

    enum class Result { Packet, Warning, NeedMore };
    // The next packet, or a warning in *warning, or NeedMore. Throws PcapngError.
    Result Next(CapturedPacket* packet, std::string* warning);

    // The bytes of the packets Next would hand out, one after another into out (whose first
    // *fill bytes are taken; room for limit + kJoinSlack), without their directions,
    // times and comments, while fewer than limit bytes are there: Packet once *fill reaches
    // limit, else a warning or NeedMore as Next gives. The same warnings and errors as Next;
    // what was joined before an error stays in out.
    Result NextJoined(std::uint8_t* out, size_t* fill, size_t limit, std::string* warning);

    // At the end of the input: throws PcapngError when it ends inside a block (or before any).
    void Finish() const;

private:
    struct Interface {
        std::uint16_t linkType = 0;
        bool base2 = false;
        unsigned exponent = 6;
        // For base 10: nanoseconds = stamp * multiply / divide, one of them 1.
        std::uint64_t multiply = 1000;
        std::uint64_t divide = 1;
        bool finerThanNanoseconds = false;  // divide is above 1
        std::int64_t offsetSeconds = 0;
        bool warned = false;
    };

    std::uint32_t U32(const std::uint8_t* p) const {
        return m_bSwapped ? (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3])
                          : (std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]);
    }
    std::uint16_t U16(const std::uint8_t* p) const {
        return static_cast<std::uint16_t>(m_bSwapped ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
    }
    void Compact();
    size_t Available() const { return m_fill - m_pos; }
    void Consume(size_t count);
    void ReadSectionHeader(const std::uint8_t* block, size_t length);
    void ReadInterface(const std::uint8_t* block, size_t length);
    // Calls take(code, size, value) for each option of block from at up to end (before its
    // trailing length), until the end-of-options option; an option that runs past end throws.
    template <class Take>
    void ForEachOption(const std::uint8_t* block, size_t at, size_t end, Take take) const;
    Result ReadPacket(const std::uint8_t* block, size_t length, std::uint32_t type, CapturedPacket* packet,
                      std::string* warning);
    std::uint64_t ToNanoseconds(const Interface& interface, std::uint64_t stamp) const;
    // NextJoined's run over sound enhanced packet blocks of printer link interfaces.
    template <bool kSwapped>
    void JoinPlainPackets(std::uint8_t* out, size_t* fill, size_t limit);

    std::vector<std::uint8_t> m_buffer;
    size_t m_pos = 0;
    size_t m_fill = 0;  // bytes of m_buffer that hold input; the rest is room
    std::uint64_t m_offset = 0;        // file offset of m_buffer[m_pos]
    bool m_bSection = false;           // a section header has been read
    bool m_bSwapped = false;           // the section is in the other byte order
    std::vector<Interface> m_interfaces;
    // A block of another type streaming past: its offset and length, and how much of its body
    // is still to be dropped before its trailing length.
    std::uint64_t m_skipOffset = 0;
    std::uint32_t m_skipLength = 0;
    std::uint64_t m_skipLeft = 0;
    bool m_bSkipping = false;
    CapturedPacket m_joined;  // what NextJoined takes from Next
};

}  // namespace linkcapture
