/*
 * Plays made-up message histories into a ledger of the traffic between a controller and a printer,
 * then checks how it sorts them: delivered once or twice, failed, corrupt, cross-talk, lost, or
 * caught by a break of the line. A MessageCodec makes the bytes for a direction and id, TypeOf the
 * matching type, and small helpers hand both to the ledger as if a device had reported them. A
 * history announces messages, plays deliveries, failures, notifications or breaks, calls Finish
 * and reads the counts from Get. No line or printer runs: the order of the calls is the whole
 * scenario.
 */
#include <gtest/gtest.h>

#include "Ledger.h"

namespace {

using soak::Direction;
using soak::Ledger;
using soak::MessageCodec;
using soak::Reason;

// The codec must stay declared before the ledger: members are built in declaration order, and the
// ledger is constructed from the codec. googletest makes a new fixture for each TEST_F, so no
// counts carry over between tests.
struct LedgerFixture : ::testing::Test {
    MessageCodec codec{5, 1, 1020};
    Ledger ledger{codec, 400};

    std::vector<std::uint8_t> Data(Direction direction, std::uint32_t id) const { return codec.Encode(direction, id); }
    void Queue(std::uint32_t id) {
        ledger.QueuedToController(soak::TypeOf(Direction::ToController, id), Data(Direction::ToController, id), id);
    }
    // Returns the id the ledger gives the delivery, or 0 while it has no place for it, as when 2
    // is delivered before it is queued.
    std::uint32_t Deliver(std::uint32_t id) {
        const auto data = Data(Direction::ToController, id);
        return ledger.DeliveredToController(soak::TypeOf(Direction::ToController, id), data.data(), data.size());
    }
    void Take(std::uint32_t id) {
        const auto data = Data(Direction::ToPrinter, id);
        ledger.TakenByPrinter(soak::TypeOf(Direction::ToPrinter, id), data.data(), data.size());
    }
};

TEST_F(LedgerFixture, ToThePrinterLostIsNeitherTakenNorReported) {
    // Of these six, 1, 2 and 6 are taken once, 4 twice, 3 and 5 not at all. The failure reported
    // for 3 leaves 5 as the one message nobody accounts for.
    for (std::uint32_t id = 1; id <= 6; ++id) ledger.Posted(id);
    Take(1);
    Take(2);
    Take(4);
    Take(4);
    Take(6);
    EXPECT_EQ(ledger.SendFailure(3), 3u);
    EXPECT_EQ(ledger.SendFailure(6), 6u);   // its last ACK lost: failed, yet the printer has it
    EXPECT_EQ(ledger.SendFailure(99), 0u);  // names no posted message
    // One flipped bit in the last byte spoils this copy of 2. It must count as corrupt and not as
    // a second delivery, so 2 stays among those delivered once.
    std::vector<std::uint8_t> bad = Data(Direction::ToPrinter, 2);
    bad.back() ^= 1;
    ledger.TakenByPrinter(soak::TypeOf(Direction::ToPrinter, 2), bad.data(), bad.size());
    // Finish comes after the last event and before Get: a message can be called lost only when
    // nothing more can arrive.
    ledger.Finish();
    const soak::ToPrinterTally tally = ledger.Get().toPrinter;
    EXPECT_EQ(tally.posted, 6u);
    // The counts overlap in message 6, which is both delivered and failed: 3 once + 1 twice + 2
    // failed + 1 lost makes 7, and taking off the 1 failedButDelivered gives the 6 posted.
    EXPECT_EQ(tally.deliveredOnce, 3u);
    EXPECT_EQ(tally.deliveredTwice, 1u);
    EXPECT_EQ(tally.failed, 2u);
    EXPECT_EQ(tally.failuresWithoutId, 1u);
    EXPECT_EQ(tally.failedButDelivered, 1u);
    EXPECT_EQ(tally.corrupt, 1u);
    EXPECT_EQ(tally.silentlyLost, 1u);  // 5
}

// Gaps between deliveries: a notification stands for one missing message, a cut message is
// explained by the cut; after the last delivery every later notification counts.
TEST_F(LedgerFixture, ToTheControllerGapsAreExplainedByCutsAndNotifications) {
    for (std::uint32_t id = 1; id <= 10; ++id) Queue(id);
    // Queued with id 0, this message stands outside the numbered ones: it counts in extras, not in
    // sent. Its first data byte, 0x99, repeats the low byte of its type.
    const std::vector<std::uint8_t> own = {0x99, 1, 2, 3, 4, 5, 6};
    ledger.QueuedToController(0x1299, own, 0);  // the printer talks on its own
    Deliver(1);
    ledger.ReceiveNotification(Reason::Abandoned);
    // Naming the cut message accounts for 3 by itself, so the notification before it is left for
    // 2, and the gap closes with nothing lost.
    EXPECT_EQ(ledger.CutByPrinter(soak::TypeOf(Direction::ToController, 3), Data(Direction::ToController, 3)), 3u);
    Deliver(4);  // gap {2, 3}: 3 cut, 2 notified
    // gap {5, 6, 7}: one notification for three missing
    ledger.ReceiveNotification(Reason::DeviceError);
    Deliver(8);
    Deliver(8);
    // Both arrive between 8 and 10, where only 9 is missing. The surplus one is not carried back
    // to the earlier gap, which still has two messages unexplained.
    ledger.ReceiveNotification(Reason::TooLong);
    ledger.ReceiveNotification(Reason::TooLong);
    Deliver(10);  // gap {9}: two notifications, one beyond it
    ledger.DeliveredToController(0x1299, own.data(), own.size());
    std::vector<std::uint8_t> bad = Data(Direction::ToController, 2);
    // The damaged copy of 2 arrives after its gap has closed: it adds to corrupt but does not make
    // 2 delivered.
    bad[bad.size() / 2] ^= 0x40;
    ledger.DeliveredToController(soak::TypeOf(Direction::ToController, 2), bad.data(), bad.size());
    ledger.Finish();
    const soak::ToControllerTally tally = ledger.Get().toController;
    // The ten add up: 3 delivered once, 1 twice, 1 cut, 3 explained by notifications (2, 9 and one
    // of 5 to 7) and 2 lost.
    EXPECT_EQ(tally.sent, 10u);
    EXPECT_EQ(tally.extras, 1u);
    EXPECT_EQ(tally.extrasDelivered, 1u);
    EXPECT_EQ(tally.deliveredOnce, 3u);  // 1, 4, 10
    EXPECT_EQ(tally.deliveredTwice, 1u);  // 8
    EXPECT_EQ(tally.cut, 1u);
    EXPECT_EQ(tally.corrupt, 1u);
    EXPECT_EQ(tally.notifications[int(Reason::TooLong)], 2u);
    EXPECT_EQ(tally.notificationsBeyondGaps, 1u);
    EXPECT_EQ(tally.silentlyLost, 2u);  // two of 5, 6, 7
}

TEST_F(LedgerFixture, AMissingTailNeedsANotificationEach) {
    for (std::uint32_t id = 1; id <= 4; ++id) Queue(id);
    // No delivery follows this one, so 2, 3 and 4 never become a gap between deliveries. Finish
    // has to weigh them against the one notification: 3 - 1 = 2 lost.
    Deliver(1);
    ledger.ReceiveNotification(Reason::Abandoned);
    ledger.Finish();
    EXPECT_EQ(ledger.Get().toController.silentlyLost, 2u);  // 2, 3, 4 with one notification
}

// The printer reports a message after it has queued it, so the controller may have it first:
// it waits for its place, and only what never finds one is corrupt.
TEST_F(LedgerFixture, ADeliveryBeforeThePrintersReportFindsItsPlace) {
    Queue(1);
    Deliver(1);
    // Here 0 means not placed yet rather than refused: queuing 2 afterwards turns the same
    // delivery into an ordinary one.
    EXPECT_EQ(Deliver(2), 0u);
    Queue(2);
    ledger.Finish();
    const soak::ToControllerTally tally = ledger.Get().toController;
    EXPECT_EQ(tally.deliveredOnce, 2u);
    EXPECT_EQ(tally.corrupt, 0u);
    EXPECT_EQ(tally.silentlyLost, 0u);
}

// Messages of one byte carry only the type, which holds the id modulo 255: placed by order,
// a long run of them still shows exactly which one is missing.
TEST(LedgerShortMessages, PlacedByOrder) {
    const MessageCodec codec(9, 1, 1);
    Ledger ledger(codec, 700);
    // All 700 are announced before the first delivery, so messages of equal type are open
    // together: 3, 258 and 513 share a remainder modulo 255, as do 45, 300 and 555. Only the order
    // keeps the delivery of 258 from filling the place of the missing 3.
    for (std::uint32_t id = 1; id <= 700; ++id) {
        ledger.Posted(id);
        ledger.QueuedToController(soak::TypeOf(Direction::ToController, id), codec.Encode(Direction::ToController, id), id);
    }
    for (std::uint32_t id = 1; id <= 700; ++id) {
        if (id == 3 || id == 300) continue;
        for (Direction direction : {Direction::ToPrinter, Direction::ToController}) {
            const auto data = codec.Encode(direction, id);
            if (direction == Direction::ToPrinter) {
                ledger.TakenByPrinter(soak::TypeOf(direction, id), data.data(), data.size());
            } else {
                ledger.DeliveredToController(soak::TypeOf(direction, id), data.data(), data.size());
            }
        }
    }
    // 700 leaves the remainder 190, the same as 190 and 445, which were delivered too. The copy
    // must count as a second delivery, neither corrupt nor a filler for the missing 3 or 300.
    const auto repeat = codec.Encode(Direction::ToController, 700);
    ledger.DeliveredToController(soak::TypeOf(Direction::ToController, 700), repeat.data(), repeat.size());
    ledger.Finish();
    const soak::Tally tally = ledger.Get();
    EXPECT_EQ(tally.toPrinter.silentlyLost, 2u);
    EXPECT_EQ(tally.toPrinter.deliveredOnce, 698u);
    EXPECT_EQ(tally.toPrinter.corrupt, 0u);
    EXPECT_EQ(tally.toController.silentlyLost, 2u);
    // 700 less the two skipped and less the repeated one, which moves to deliveredTwice. The
    // printer's side had no repeat and keeps 698.
    EXPECT_EQ(tally.toController.deliveredOnce, 697u);
    EXPECT_EQ(tally.toController.deliveredTwice, 1u);
    EXPECT_EQ(tally.toController.corrupt, 0u);
}

}  // namespace

namespace {

// The ledger across breaks of the line, one case a row: what happened around a break of the
// line (the printer killed and started again), and what the ledger makes of it.
struct BreakLedger {
    // Both size bounds are 1020, so every message is long enough for the rows that cut it at data
    // byte 254, which leaves a tail of 766 bytes.
    MessageCodec codec{3, 1020, 1020};
    Ledger ledger{codec, 40};

    // Starts from 1 on every call, so Post(1) followed by Post(3) posts 1 again. The rows that
    // call it twice need such a repeat to leave the checked counts alone.
    void Post(std::uint32_t last) {
        for (std::uint32_t id = 1; id <= last; ++id) ledger.Posted(id);
    }
    void Take(std::uint32_t id) {
        const auto data = codec.Encode(Direction::ToPrinter, id);
        ledger.TakenByPrinter(soak::TypeOf(Direction::ToPrinter, id), data.data(), data.size());
    }
    // What a new printer makes of a message's packets from its data byte `from` on alone: each
    // packet starts with the type's high byte, and the printer drops that byte from each.
    void TakeTail(std::uint32_t id, std::size_t from) {
        const auto whole = codec.Encode(Direction::ToPrinter, id);
        // The byte at `from` serves twice, as the low byte of the type and as the first data byte,
        // just as a whole message's first byte repeats its type.
        const std::uint16_t type = std::uint16_t((soak::TypeOf(Direction::ToPrinter, id) & 0xFF00) | whole[from]);
        ledger.TakenByPrinter(type, whole.data() + from, whole.size() - from);
    }
    void Queue(std::uint32_t id) {
        ledger.QueuedToController(soak::TypeOf(Direction::ToController, id), codec.Encode(Direction::ToController, id), id);
    }
    void Deliver(std::uint32_t id) {
        const auto data = codec.Encode(Direction::ToController, id);
        ledger.DeliveredToController(soak::TypeOf(Direction::ToController, id), data.data(), data.size());
    }
    // What happens between these two calls counts as the old printer's last reports, still being
    // read. Rows about that interval make the two calls themselves, with their events in between.
    // The argument is the lowest id to the printer that may still be open, such as 2 after
    // Take(1).
    void Break(std::uint32_t oldestOpen) {
        ledger.BreakBegins(oldestOpen);
        ledger.LineBroke();
    }
};

struct BreakCounts {
    // The rows fill these by position and all have one type, so a changed order compiles silently:
    // change every row and the initializer of `got` with it.
    std::uint64_t inFlight, failed, takenLater, ackedNotTaken, failedLater, tails;
    std::uint64_t toPrinterLost, toPrinterCorrupt, gone, deliveredAfterAll, toControllerLost;
};

TEST(LedgerBreaks, WhatBecameOfTheMessagesAtABreak) {
    // One message can raise several counts. In the row that posts up to 5, messages 1, 2 and 3 are
    // in flight; 2 is taken later, while 1 and 3 are acknowledged but not taken. Three are lost,
    // because 5 is missing too, though it was never in flight.
    struct Case {
        const char* name;
        void (*steps)(BreakLedger&);
        BreakCounts expected;
    } cases[] = {
        {"in flight, reported failed",
         [](BreakLedger& b) { b.Post(3); b.Take(1); b.Break(2); b.ledger.SendFailure(2); b.ledger.SendFailure(3); },
         {2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"in flight, taken whole by the new printer",
         [](BreakLedger& b) { b.Post(2); b.Break(1); b.Take(1); b.Take(2); },
         {2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"in flight, acknowledged and never taken: lost",
         [](BreakLedger& b) { b.Post(2); b.Take(1); b.Break(2); },
         {1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0}},
        {"a tail at the new printer: corrupt, and the message lost",
         [](BreakLedger& b) { b.Post(2); b.Take(1); b.Break(2); b.TakeTail(2, 254); },
         {1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0}},
        {"corrupt, but no tail of a posted message",
         [](BreakLedger& b) {
             b.Post(2);
             b.Take(1);
             b.Break(2);
             // Built by hand instead of with TakeTail so that a bit can be flipped. The bytes then
             // match the end of no posted message: corrupt rises and tails stays 0.
             auto tail = b.codec.Encode(Direction::ToPrinter, 2);
             tail.erase(tail.begin(), tail.begin() + 254);
             tail.back() ^= 1;
             b.ledger.TakenByPrinter(std::uint16_t(0x5C00 | tail[0]), tail.data(), tail.size());
         },
         {1, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0}},
        {"taken and reported by the old printer as it died: not in flight",
         [](BreakLedger& b) { b.Post(2); b.ledger.BreakBegins(1); b.Take(1); b.Take(2); b.ledger.LineBroke(); },
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"failed while the old printer's reports were read: in flight, failed",
         [](BreakLedger& b) { b.Post(1); b.ledger.BreakBegins(1); b.ledger.SendFailure(1); b.ledger.LineBroke(); },
         {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"posted while the old printer's reports were read: in flight",
         [](BreakLedger& b) { b.Post(1); b.ledger.BreakBegins(1); b.Post(2); b.ledger.LineBroke(); },
         {2, 0, 0, 2, 0, 0, 2, 0, 0, 0, 0}},
        {"posted before the new printer took a message: in flight; after it: not",
         [](BreakLedger& b) { b.Post(1); b.Break(1); b.Post(3); b.TakeTail(3, 254); b.Take(2); b.Post(5); b.Take(4); },
         {3, 0, 1, 2, 0, 1, 3, 1, 0, 0, 0}},
        {"reported failed and taken anyway",
         [](BreakLedger& b) { b.Post(1); b.Break(1); b.ledger.SendFailure(1); b.Take(1); },
         {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"posted while the line was down and failed; failed once it was back",
         [](BreakLedger& b) {
             // Nothing is posted when the line breaks. Messages 1 and 2 come before the new
             // printer takes anything, so both are in flight: 2 fails, 1 is taken later. Messages
             // 3 and 4 follow Take(1), so their failures go to failedLater.
             b.Break(1);
             b.Post(2);
             b.ledger.SendFailure(2);
             b.Take(1);
             b.Post(4);
             b.ledger.SendFailure(3);
             b.ledger.SendFailure(4);
         },
         {2, 1, 1, 0, 2, 0, 0, 0, 0, 0, 0}},
        {"queued by the old printer, not delivered: gone with it",
         [](BreakLedger& b) { b.Queue(1); b.Queue(2); b.Queue(3); b.Deliver(1); b.Break(1); b.Queue(4); b.Deliver(4); },
         {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}},
        {"gone, yet delivered after all",
         [](BreakLedger& b) { b.Queue(1); b.Queue(2); b.Break(1); b.Deliver(1); b.Deliver(2); },
         {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0}},
        {"queued by the new printer and never delivered: lost",
         [](BreakLedger& b) { b.Queue(1); b.Break(1); b.Queue(2); b.Queue(3); b.Deliver(3); },
         {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        BreakLedger b;
        c.steps(b);
        b.ledger.Finish();
        const soak::Tally tally = b.ledger.Get();
        const soak::BreakTally& breaks = tally.breaks;
        const BreakCounts got{breaks.inFlight, breaks.reportedFailed, breaks.takenLater, breaks.ackedNotTaken,
                              breaks.failedLater, breaks.tails, tally.toPrinter.silentlyLost, tally.toPrinter.corrupt,
                              breaks.goneToController, breaks.deliveredAfterAll, tally.toController.silentlyLost};
        const BreakCounts& want = c.expected;
        EXPECT_EQ(got.inFlight, want.inFlight) << c.name;
        EXPECT_EQ(got.failed, want.failed) << c.name;
        EXPECT_EQ(got.takenLater, want.takenLater) << c.name;
        EXPECT_EQ(got.ackedNotTaken, want.ackedNotTaken) << c.name;
        EXPECT_EQ(got.failedLater, want.failedLater) << c.name;
        EXPECT_EQ(got.tails, want.tails) << c.name;
        EXPECT_EQ(got.toPrinterLost, want.toPrinterLost) << c.name;
        EXPECT_EQ(got.toPrinterCorrupt, want.toPrinterCorrupt) << c.name;
        EXPECT_EQ(got.gone, want.gone) << c.name;
        EXPECT_EQ(got.deliveredAfterAll, want.deliveredAfterAll) << c.name;
        EXPECT_EQ(got.toControllerLost, want.toControllerLost) << c.name;
        // These two hold for every row and so have no column: no row hands the controller damaged
        // bytes, and each breaks the line once.
        EXPECT_EQ(tally.toController.corrupt, 0u) << c.name;
        EXPECT_EQ(breaks.breaks, 1u) << c.name;
    }
}

// A whole message of another link's, either way, is cross-talk: counted as such, not corrupt,
// and it takes no place of this link's own.
TEST(LedgerCrossTalk, AnotherLinksMessageIsCountedApart) {
    const MessageCodec mine(9 + 1, 1, 1020, 1, 4);
    const MessageCodec other = mine.OfLink(3);
    Ledger ledger(mine, 10);
    for (std::uint32_t id = 1; id <= 2; ++id) {
        ledger.Posted(id);
        ledger.QueuedToController(soak::TypeOf(Direction::ToController, id), mine.Encode(Direction::ToController, id), id);
    }
    for (Direction direction : {Direction::ToPrinter, Direction::ToController}) {
        const std::vector<std::uint8_t> data = other.Encode(direction, 1);
        // This link has its own message 1 with the same type, so only the data can show that this
        // one is foreign.
        const std::uint16_t type = soak::TypeOf(direction, 1);
        // Lengths are drawn from 1 to 1020 bytes, so a short draw is possible; it ends the test as
        // skipped, not failed.
        if (data.size() < soak::kCrcOffset) GTEST_SKIP() << "the seed drew a message too short to carry its link";
        const std::uint32_t id = direction == Direction::ToPrinter
                                     ? ledger.TakenByPrinter(type, data.data(), data.size())
                                     : ledger.DeliveredToController(type, data.data(), data.size());
        EXPECT_EQ(id, 0u);
    }
    // Getting ids 1 and 2 back shows that the foreign message 1 did not use up the place of this
    // link's own.
    for (std::uint32_t id = 1; id <= 2; ++id) {
        const auto toPrinter = mine.Encode(Direction::ToPrinter, id);
        EXPECT_EQ(ledger.TakenByPrinter(soak::TypeOf(Direction::ToPrinter, id), toPrinter.data(), toPrinter.size()), id);
        const auto toController = mine.Encode(Direction::ToController, id);
        EXPECT_EQ(ledger.DeliveredToController(soak::TypeOf(Direction::ToController, id), toController.data(),
                                               toController.size()), id);
    }
    ledger.Finish();
    const soak::Tally tally = ledger.Get();
    EXPECT_EQ(tally.toPrinter.crossTalk, 1u);
    EXPECT_EQ(tally.toController.crossTalk, 1u);
    EXPECT_EQ(tally.toPrinter.corrupt + tally.toController.corrupt, 0u);
    EXPECT_EQ(tally.toPrinter.deliveredOnce, 2u);
    EXPECT_EQ(tally.toController.deliveredOnce, 2u);
    EXPECT_EQ(tally.toController.silentlyLost, 0u);
    // ASSERT rather than EXPECT: it leaves the test on a wrong size, before index 1 is read. That
    // entry belongs to the controller's direction, played second.
    ASSERT_EQ(tally.crossTalkSamples.size(), 2u);
    EXPECT_NE(tally.crossTalkSamples[1].find("id 1 of link 3"), std::string::npos) << tally.crossTalkSamples[1];
}

}  // namespace
