/*
 * Checks that a codec recognises its own messages and turns away all others tried here, apart from
 * those too short to carry an id. A codec is built from a seed, a size range and, for several
 * links, a link index. The tests encode a message from a direction and an id, then hand the bytes
 * back with the id, type, length, direction or link altered. Nothing is shared between tests, and
 * the seeds are fixed, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include "MessageCodec.h"

namespace {

using soak::Direction;
using soak::MessageCodec;

TEST(MessageCodec, EveryMessageIsItselfAndNoOther) {
    const MessageCodec codec(7, 1, 1020);
    // The ids sit on byte edges: 255 and 256 straddle the low byte, 70000 needs more than 16 bits,
    // and 0xFFFFFFFE still lets id + 1 below stay clear of zero.
    for (std::uint32_t id : {1u, 2u, 0x16u, 255u, 256u, 70000u, 0xFFFFFFFEu}) {
        for (Direction direction : {Direction::ToPrinter, Direction::ToController}) {
            const std::vector<std::uint8_t> data = codec.Encode(direction, id);
            const std::uint16_t type = soak::TypeOf(direction, id);
            ASSERT_EQ(data.size(), codec.SizeOf(direction, id));
            EXPECT_EQ(data[0], type & 0xFF) << "data byte 0 repeats the type's low byte";
            EXPECT_NE(data[0], 0x16) << "a one-packet message starting 0x16 would go out as a SYN";
            EXPECT_TRUE(codec.Matches(direction, id, type, data.data(), data.size())) << id;
            EXPECT_FALSE(codec.Matches(direction, id + 1, type, data.data(), data.size())) << id;
            const Direction other = direction == Direction::ToPrinter ? Direction::ToController : Direction::ToPrinter;
            EXPECT_FALSE(codec.Matches(other, id, type, data.data(), data.size())) << id;
            // A message shorter than kCrcOffset has no readable id, and CarriedId answers 0 for
            // it, which is why 0 is not among the ids tried.
            EXPECT_EQ(codec.CarriedId(direction, type, data.data(), data.size()),
                      data.size() >= soak::kCrcOffset ? id : 0u);
        }
    }
}

TEST(MessageCodec, TypesStayClearOfTheLinksOwn) {
    for (std::uint32_t id = 0; id < 2000; ++id) {
        for (Direction direction : {Direction::ToPrinter, Direction::ToController}) {
            const std::uint16_t type = soak::TypeOf(direction, id);
            EXPECT_TRUE(type > 251 && type != 0x7127 && type != 0x7128 && type != soak::kEndMarkerType) << type;
            // Data byte 0 repeats this low byte, so the rule has to hold for the type itself.
            EXPECT_NE(type & 0xFF, 0x16);
        }
    }
}

// Every byte of a message counts: a change anywhere, the type included, is seen, down to the
// sizes that carry only part of the id and the CRC.
TEST(MessageCodec, AChangedByteIsSeen) {
    for (std::size_t size : {2u, 4u, 5u, 6u, 8u, 9u, 10u, 300u, 1020u}) {
        // Equal smallest and largest sizes pin the length, so each layout is reached whatever the
        // seed.
        const MessageCodec codec(3, size, size);
        const std::uint32_t id = 0x01020304;
        const std::uint16_t type = soak::TypeOf(Direction::ToController, id);
        const std::vector<std::uint8_t> data = codec.Encode(Direction::ToController, id);
        // Up to 10 bytes the step is 1 and each byte is tried; 300 bytes are sampled in steps of 7
        // and 1020 in steps of 25.
        for (std::size_t at = 0; at < data.size(); at += std::max<std::size_t>(1, data.size() / 40)) {
            std::vector<std::uint8_t> changed = data;
            changed[at] ^= 0x20;
            EXPECT_FALSE(codec.Matches(Direction::ToController, id, type, changed.data(), changed.size()))
                << "size " << size << " byte " << at;
        }
        // This flips a bit in the type's high byte, which data byte 0 does not repeat.
        EXPECT_FALSE(codec.Matches(Direction::ToController, id, type ^ 0x0100, data.data(), data.size()));
        EXPECT_FALSE(codec.Matches(Direction::ToController, id, type, data.data(), data.size() - 1));
    }
}

TEST(MessageCodec, SizesCoverTheRangeFromTheSeed) {
    const MessageCodec codec(11, 1, 1020);
    const MessageCodec again(11, 1, 1020);
    const MessageCodec other(12, 1, 1020);
    std::size_t smallest = 1020, largest = 1, differ = 0;
    for (std::uint32_t id = 1; id <= 20000; ++id) {
        const std::size_t size = codec.SizeOf(Direction::ToPrinter, id);
        smallest = std::min(smallest, size);
        largest = std::max(largest, size);
        EXPECT_EQ(size, again.SizeOf(Direction::ToPrinter, id));
        if (size != other.SizeOf(Direction::ToPrinter, id)) ++differ;
    }
    // 20000 ids over 1020 sizes give nearly 20 to each size, so both ends should turn up.
    EXPECT_EQ(smallest, 1u);
    EXPECT_EQ(largest, 1020u);
    // Unrelated sizes agree about once in 1020, some 20 times in 20000, so the bound leaves ample
    // room.
    EXPECT_GT(differ, 19000u);
}

// Several links: link 0 of a run encodes as a run of one link does, the others carry their
// index; a message of one link is no message of another, and tells which link it came from.
TEST(MessageCodec, EachLinkMarksItsMessages) {
    const MessageCodec single(40, 1, 1020);
    const MessageCodec first(40, 1, 1020, 0, 8);
    EXPECT_EQ(first.Encode(Direction::ToPrinter, 77), single.Encode(Direction::ToPrinter, 77));
    const MessageCodec third = first.OfLink(2);
    const MessageCodec seventh(46, 1, 1020, 6, 8);
    // OfLink counts from the run's seed, not from the codec it is called on: link 6 gets 40 + 6 =
    // 46, although it is reached through link 2.
    EXPECT_EQ(third.OfLink(6).Encode(Direction::ToController, 9), seventh.Encode(Direction::ToController, 9));
    for (std::size_t size : {4u, 5u, 9u, 600u}) {
        const MessageCodec mine(40 + 2, size, size, 2, 8);
        const MessageCodec other = mine.OfLink(5);
        const std::uint32_t id = 0x00ABCDEF;
        const std::uint16_t type = soak::TypeOf(Direction::ToController, id);
        const std::vector<std::uint8_t> data = other.Encode(Direction::ToController, id);
        // Shorter than the id word, a message is told by its place alone (Ledger.h).
        const bool told = size >= soak::kCrcOffset;
        // A message too short to carry its id matches on the wrong link too, hence the negation.
        EXPECT_EQ(mine.Matches(Direction::ToController, id, type, data.data(), data.size()), !told) << size;
        EXPECT_EQ(mine.CarriedId(Direction::ToController, type, data.data(), data.size()), 0u) << size;
        std::uint32_t link = 0, carried = 0;
        EXPECT_EQ(mine.OfAnotherLink(Direction::ToController, type, data.data(), data.size(), &link, &carried), told) << size;
        if (told) {
            EXPECT_EQ(link, 5u);
            EXPECT_EQ(carried, id);
            EXPECT_EQ(other.CarriedId(Direction::ToController, type, data.data(), data.size()), id);
            // Its own link's message, or another's damaged, is no cross-talk.
            EXPECT_FALSE(other.OfAnotherLink(Direction::ToController, type, data.data(), data.size(), &link, &carried));
            // Only above kCrcOffset does the last byte lie at or past that offset.
            if (size > soak::kCrcOffset) {
                std::vector<std::uint8_t> damaged = data;
                damaged[size - 1] ^= 0x01;
                EXPECT_FALSE(mine.OfAnotherLink(Direction::ToController, type, damaged.data(), damaged.size(), &link, &carried));
            }
        }
    }
}

}  // namespace
