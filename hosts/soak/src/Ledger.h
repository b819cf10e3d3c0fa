#pragma once
// The soak's ledger: what was posted and sent each way, and what became of it.
//
// To the printer (by id): every id posted is looked for among the messages the printer took
// and among the send-failure records (their m_spare1 names the failed message). Silently lost:
// posted, never taken by the printer and never reported failed.
//
// To the controller (by order): the messages the printer queued to the PC, in queue order (its
// own and those of the Talks fault), form one stream. The link hands messages over in that
// order, so each delivered one is matched to its place in the stream; the messages not
// delivered between two delivered ones form a gap. A gap's messages are explained by the
// printer's cuts (a message it stopped sending) and by the receive-side notification records
// (type 240 with a reason word) that reached the controller between the two deliveries, one
// notification standing for one message. Silently lost, per gap:
//     max(0, not delivered and not cut - notifications)
// and after the last delivery the same with every notification since it. A cut message counts
// as explained whether or not a notification came for it. Gaps are closed a little behind the
// newest delivery (kSettleBehind messages) and at Finish, so that a cut reported late is seen.
//
// Breaks of the line (the printer killed and started again): to the printer nothing changes, and
// the messages in flight at a break (posted, neither taken nor reported failed when it came, or
// posted before a new printer took a message whole) are followed up: reported failed, taken whole later, or neither (acknowledged by the link, yet
// never taken: silently lost). A corrupt message at the printer that is the tail of a posted one
// (its first packets went to the printer that died) is counted a tail as well. To the controller,
// the printer's queued messages not yet delivered at a break are gone with it: explained like a
// cut one, fine if delivered after all.
//
// Several links in one run (MessageCodec.h): a message of another link's, whole, taken by this
// link's printer or delivered to this link's controller is cross-talk, counted apart from the
// corrupt ones.
//
// Thread-safe: the printer's thread, the controller's reader and the senders call it at once.

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "MessageCodec.h"

namespace soak {

// A message delivered to the controller is matched against this many messages before the last
// one matched (for repeats), and gaps are closed this far behind the newest delivery.
const std::size_t kSettleBehind = 64;
// Deliveries that match nothing yet wait, at most this many, for a report of the printer's that
// gives them a place, before they count as corrupt (the printer reports every message before
// its packets go out, so a correct one never waits).
const std::size_t kMaxUnmatched = 64;

enum class Reason { TooLong = 0, Abandoned = 1, DeviceError = 2 };
const int kReasons = 3;

struct ToPrinterTally {
    std::uint64_t posted = 0;
    std::uint64_t failed = 0;             // ids named by a send-failure record
    std::uint64_t failuresWithoutId = 0;  // send-failure records naming no posted message
    std::uint64_t deliveredOnce = 0;
    std::uint64_t deliveredTwice = 0;     // ids the printer took more than once
    std::uint64_t failedButDelivered = 0; // reported failed, yet the printer has it (a lost ACK)
    std::uint64_t corrupt = 0;            // messages the printer took that are no posted message
    std::uint64_t crossTalk = 0;          // messages the printer took that another link posted
    std::uint64_t silentlyLost = 0;
};

struct ToControllerTally {
    std::uint64_t sent = 0;          // the soak's messages the printer queued
    std::uint64_t extras = 0;        // the printer's own messages (Talks)
    std::uint64_t deliveredOnce = 0; // of the soak's
    std::uint64_t deliveredTwice = 0;
    std::uint64_t extrasDelivered = 0;
    std::uint64_t corrupt = 0;       // delivered records that are no message the printer sent
    std::uint64_t crossTalk = 0;     // delivered records another link's printer sent
    std::uint64_t cut = 0;
    std::uint64_t cutsUnknown = 0;   // cuts of messages not in the stream
    std::array<std::uint64_t, kReasons> notifications{};
    std::uint64_t notificationsBeyondGaps = 0;  // notifications with no missing message to stand for
    std::uint64_t silentlyLost = 0;
};

struct BreakTally {
    std::uint64_t breaks = 0;
    // Neither taken by the dead printer nor reported failed when the break began, or posted
    // before a new printer took a message whole (the link may start it on the dead line yet).
    std::uint64_t inFlight = 0;
    std::uint64_t reportedFailed = 0;  // of these, reported failed
    std::uint64_t takenLater = 0;      // of these, not reported failed and taken whole later
    std::uint64_t ackedNotTaken = 0;   // of these, neither: silently lost
    std::uint64_t failedLater = 0;     // reported failed, posted once the line was back
    std::uint64_t tails = 0;           // corrupt at the printer: the tail of a posted message
    std::uint64_t goneToController = 0;   // queued to the controller, not delivered at a break
    std::uint64_t deliveredAfterAll = 0;  // of these, delivered later
    std::uint64_t neverQueued = 0;     // given to a printer that died before it queued them
};

struct Tally {
    // The first few corrupt messages each way, described, to see what went wrong.
    std::vector<std::string> corruptSamples;
    // The first few messages of another link's, described.
    std::vector<std::string> crossTalkSamples;
    ToPrinterTally toPrinter;
    ToControllerTally toController;
    BreakTally breaks;
    std::uint64_t otherFailureRecords = 0;  // type 240 that is neither a send failure nor a notification
    std::uint64_t deviceErrorRecords = 0;   // type 243
    bool finished = false;
};

// Adds the counts of one ledger (another link's) to total; the samples up to their bound.
void AddTally(Tally* total, const Tally& more);

class Ledger {
public:
    Ledger(const MessageCodec& codec, std::uint32_t messages);

    // To the printer.
    void Posted(std::uint32_t id);  // before it is posted
    // A message the printer took; returns its id, 0 when it is none of those posted.
    std::uint32_t TakenByPrinter(std::uint16_t type, const std::uint8_t* data, std::size_t size);
    // A send-failure record; returns the id it names (0: none).
    std::uint32_t SendFailure(std::uint32_t spare1);

    // To the controller. soakId is the soak's id when the caller knows it sent this message,
    // 0 for the printer's own.
    void QueuedToController(std::uint16_t type, const std::vector<std::uint8_t>& data, std::uint32_t soakId);
    // Returns the soak id of the message cut, 0 for another.
    std::uint32_t CutByPrinter(std::uint16_t type, const std::vector<std::uint8_t>& data);
    // Returns the soak id delivered (also for a repeat), 0 for another message or none yet.
    // A delivery that has no place yet waits for the printer's report of it, until Finish.
    std::uint32_t DeliveredToController(std::uint16_t type, const std::uint8_t* data, std::size_t size);
    void ReceiveNotification(Reason reason);
    void OtherFailureRecord();
    void DeviceErrorRecord();

    // A break: before the printer is killed, with every message before oldestOpen done with
    // (taken, acknowledged or reported failed), then once everything the printer reported before
    // it died is in.
    void BreakBegins(std::uint32_t oldestOpen);
    void LineBroke();
    // The printer's messages it was given and never queued (it died first, or had no line).
    void NeverQueued(std::uint64_t count);

    // Closes every gap and counts the silent losses; call once nothing more can arrive.
    void Finish();
    Tally Get() const;

private:
    struct Entry {
        std::uint32_t id = 0;  // the soak's id; 0 for one of the printer's own
        std::uint16_t type = 0;
        std::vector<std::uint8_t> data;  // the printer's own messages only
        bool cut = false;
        bool gone = false;               // queued by a printer that died before it was delivered
        std::uint8_t delivered = 0;      // the printer's own only (the soak's: m_toControllerCount)
        std::uint64_t notificationsAtDelivery = 0;
    };
    struct Unmatched {
        std::uint16_t type;
        std::vector<std::uint8_t> data;
        std::uint64_t notifications;
    };

    std::uint8_t& Count(std::vector<std::uint8_t>& counts, std::uint32_t id);
    bool Delivered(const Entry& entry) const;
    // Finds the stream entry of a delivered message; -1 when none (yet).
    std::int64_t Place(std::uint16_t type, const std::uint8_t* data, std::size_t size) const;
    // The soak id delivered, 0 for one of the printer's own, -1 when it has no place (yet).
    std::int64_t Deliver(std::uint16_t type, const std::uint8_t* data, std::size_t size, std::uint64_t notifications);
    void CloseGap(std::uint64_t index, std::uint64_t notificationsAtEnd);
    void CloseGapsUpTo(std::uint64_t limit);
    void RetryUnmatched();
    // The posted message whose tail (type, data) is, 0 when none.
    std::uint32_t TailOf(std::uint16_t type, const std::uint8_t* data, std::size_t size) const;
    void Sample(Direction direction, std::uint16_t type, const std::uint8_t* data, std::size_t size);
    // True, counted and described, when (type, data) is another link's message.
    bool CrossTalk(Direction direction, std::uint16_t type, const std::uint8_t* data, std::size_t size);

    const MessageCodec& m_codec;
    mutable std::mutex m_lock;
    Tally m_tally;

    std::vector<std::uint8_t> m_toPrinterCount;  // by id
    std::vector<std::uint8_t> m_failedCount;     // by id
    std::uint32_t m_lastTakenByPrinter = 0;
    std::vector<std::uint32_t> m_breakOpen;      // open when the break began
    std::uint32_t m_breakPosted = 0;              // posted when the break began
    bool m_lineDown = false;                      // broken, and no message taken by a new printer yet
    std::vector<std::uint8_t> m_inFlightAtBreak;  // by id: 1 in flight at a break, 2 failed after one
    bool m_breakBegun = false;

    std::vector<std::uint8_t> m_toControllerCount;  // by id
    std::deque<Entry> m_stream;
    std::uint64_t m_streamBase = 0;               // stream index of m_stream.front()
    std::unordered_map<std::uint32_t, std::uint64_t> m_streamIndex;  // soak id -> stream index
    std::int64_t m_anchor = -1;                   // the last delivered entry whose gap is closed
    std::uint64_t m_anchorNotifications = 0;
    std::int64_t m_lastDelivered = -1;
    std::uint64_t m_notifications = 0;            // receive-side notifications so far
    std::deque<Unmatched> m_unmatched;
};

}  // namespace soak
