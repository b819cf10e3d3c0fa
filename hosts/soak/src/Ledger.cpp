#include "Ledger.h"

#include <algorithm>
#include <cstdio>

namespace soak {
namespace {

// Subtraction that stops at zero: 3 less 5 gives 0, where plain unsigned arithmetic would wrap to
// a huge loss count.
std::uint64_t Excess(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

const std::size_t kCorruptSamples = 4;

}  // namespace

void AddTally(Tally* total, const Tally& more) {
    for (const std::string& sample : more.corruptSamples) {
        if (total->corruptSamples.size() < 2 * kCorruptSamples) total->corruptSamples.push_back(sample);
    }
    for (const std::string& sample : more.crossTalkSamples) {
        if (total->crossTalkSamples.size() < 2 * kCorruptSamples) total->crossTalkSamples.push_back(sample);
    }
    ToPrinterTally& pc = total->toPrinter;
    const ToPrinterTally& pcMore = more.toPrinter;
    pc.posted += pcMore.posted;
    pc.failed += pcMore.failed;
    pc.failuresWithoutId += pcMore.failuresWithoutId;
    pc.deliveredOnce += pcMore.deliveredOnce;
    pc.deliveredTwice += pcMore.deliveredTwice;
    pc.failedButDelivered += pcMore.failedButDelivered;
    pc.corrupt += pcMore.corrupt;
    pc.crossTalk += pcMore.crossTalk;
    pc.silentlyLost += pcMore.silentlyLost;
    ToControllerTally& pr = total->toController;
    const ToControllerTally& prMore = more.toController;
    pr.sent += prMore.sent;
    pr.extras += prMore.extras;
    pr.deliveredOnce += prMore.deliveredOnce;
    pr.deliveredTwice += prMore.deliveredTwice;
    pr.extrasDelivered += prMore.extrasDelivered;
    pr.corrupt += prMore.corrupt;
    pr.crossTalk += prMore.crossTalk;
    pr.cut += prMore.cut;
    pr.cutsUnknown += prMore.cutsUnknown;
    for (std::size_t reason = 0; reason < pr.notifications.size(); ++reason) pr.notifications[reason] += prMore.notifications[reason];
    pr.notificationsBeyondGaps += prMore.notificationsBeyondGaps;
    pr.silentlyLost += prMore.silentlyLost;
    BreakTally& breaks = total->breaks;
    const BreakTally& breaksMore = more.breaks;
    breaks.breaks += breaksMore.breaks;
    breaks.inFlight += breaksMore.inFlight;
    breaks.reportedFailed += breaksMore.reportedFailed;
    breaks.takenLater += breaksMore.takenLater;
    breaks.ackedNotTaken += breaksMore.ackedNotTaken;
    breaks.failedLater += breaksMore.failedLater;
    breaks.tails += breaksMore.tails;
    breaks.goneToController += breaksMore.goneToController;
    breaks.deliveredAfterAll += breaksMore.deliveredAfterAll;
    breaks.neverQueued += breaksMore.neverQueued;
    total->otherFailureRecords += more.otherFailureRecords;
    total->deviceErrorRecords += more.deviceErrorRecords;
    total->finished = more.finished;
}

Ledger::Ledger(const MessageCodec& codec, std::uint32_t messages)
    : m_codec(codec),
      m_toPrinterCount(std::size_t(messages) + 1),
      m_failedCount(std::size_t(messages) + 1),
      m_inFlightAtBreak(std::size_t(messages) + 1),
      m_toControllerCount(std::size_t(messages) + 1) {}

// Saturates at 255, since wrapping to 0 would make a delivered message look undelivered. Callers
// compare the new count with 1 or 2 to catch the first and second occurrence, and must check the
// id's range beforehand.
std::uint8_t& Ledger::Count(std::vector<std::uint8_t>& counts, std::uint32_t id) {
    std::uint8_t& count = counts[id];
    if (count < 255) ++count;
    return count;
}

void Ledger::Posted(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (id < m_toPrinterCount.size()) m_tally.toPrinter.posted = std::max<std::uint64_t>(m_tally.toPrinter.posted, id);
    // Posted while the line is down, the link may start it on the old line yet.
    if (m_lineDown && id < m_inFlightAtBreak.size()) m_inFlightAtBreak[id] = 1;
}

std::uint32_t Ledger::TakenByPrinter(std::uint16_t type, const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> guard(m_lock);
    const std::uint32_t posted = std::uint32_t(m_tally.toPrinter.posted);
    if (CrossTalk(Direction::ToPrinter, type, data, size)) return 0;
    std::uint32_t id = m_codec.CarriedId(Direction::ToPrinter, type, data, size);
    if (id != 0) {
        if (id > posted || !m_codec.Matches(Direction::ToPrinter, id, type, data, size)) id = 0;
    } else {
        // Too short to carry its id: the first posted message at or after the last one taken
        // (or a little before it, for a repeat) that it equals.
        const std::uint32_t from = m_lastTakenByPrinter > kSettleBehind ? m_lastTakenByPrinter - static_cast<std::uint32_t>(kSettleBehind) : 1;
        for (std::uint32_t candidate = from; candidate <= posted && id == 0; ++candidate) {
            if (m_codec.Matches(Direction::ToPrinter, candidate, type, data, size)) id = candidate;
        }
    }
    if (id == 0) {
        ++m_tally.toPrinter.corrupt;
        const std::uint32_t whole = TailOf(type, data, size);
        if (whole != 0) {
            ++m_tally.breaks.tails;
            if (m_tally.corruptSamples.size() < 2 * kCorruptSamples) {
                char text[160];
                std::snprintf(text, sizeof(text), "at the printer: type 0x%04X, %zu bytes: the last %zu of the %zu bytes of id %u (a tail)",
                              type, size, size, m_codec.SizeOf(Direction::ToPrinter, whole), whole);
                m_tally.corruptSamples.push_back(text);
            }
        } else {
            Sample(Direction::ToPrinter, type, data, size);
        }
        return 0;
    }
    Count(m_toPrinterCount, id);
    m_lastTakenByPrinter = std::max(m_lastTakenByPrinter, id);
    m_lineDown = false;  // a new printer took a message whole: the line is back
    return id;
}

// A tail is what a printer assembles from a message's later packets alone. Every packet of a
// message begins with the type's high byte, which the printer drops from each: it takes the
// first packet it gets for the start of a message, the type's high byte and the next data byte
// for the type, and the rest of the message's data, from that byte on, for the data.
std::uint32_t Ledger::TailOf(std::uint16_t type, const std::uint8_t* data, std::size_t size) const {
    if (size == 0 || std::uint8_t(type) != data[0]) return 0;
    const std::uint32_t posted = std::uint32_t(m_tally.toPrinter.posted);
    const std::uint32_t from = m_lastTakenByPrinter > kSettleBehind ? m_lastTakenByPrinter - static_cast<std::uint32_t>(kSettleBehind) : 1;
    for (std::uint32_t candidate = from; candidate <= posted; ++candidate) {
        if ((TypeOf(Direction::ToPrinter, candidate) >> 8) != (type >> 8)) continue;
        if (m_codec.SizeOf(Direction::ToPrinter, candidate) <= size) continue;
        const std::vector<std::uint8_t> whole = m_codec.Encode(Direction::ToPrinter, candidate);
        if (std::equal(data, data + size, whole.end() - std::ptrdiff_t(size))) return candidate;
    }
    return 0;
}

std::uint32_t Ledger::SendFailure(std::uint32_t spare1) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (spare1 == 0 || spare1 > m_tally.toPrinter.posted) {
        ++m_tally.toPrinter.failuresWithoutId;
        return 0;
    }
    if (Count(m_failedCount, spare1) == 1) {
        ++m_tally.toPrinter.failed;
        if (m_breakBegun && m_inFlightAtBreak[spare1] == 0) m_inFlightAtBreak[spare1] = 2;
    }
    return spare1;
}

// For the soak's messages the count lives outside the entry, so it survives when the entry is
// dropped from m_stream.
bool Ledger::Delivered(const Entry& entry) const {
    return entry.id != 0 ? m_toControllerCount[entry.id] > 0 : entry.delivered > 0;
}

void Ledger::QueuedToController(std::uint16_t type, const std::vector<std::uint8_t>& data, std::uint32_t soakId) {
    std::lock_guard<std::mutex> guard(m_lock);
    Entry entry;
    entry.type = type;
    if (soakId != 0 && soakId < m_toControllerCount.size()) {
        entry.id = soakId;
        // Taken before the push, this is the absolute index the new entry will get: base 200 with
        // 10 entries held gives 210. Indexes stay valid when the front is popped because
        // m_streamBase rises with each pop.
        m_streamIndex[soakId] = m_streamBase + m_stream.size();
        ++m_tally.toController.sent;
    } else {
        entry.data = data;
        ++m_tally.toController.extras;
    }
    m_stream.push_back(std::move(entry));
    // The new entry must be in m_stream first, as it may be the one a waiting delivery needs.
    RetryUnmatched();
}

std::uint32_t Ledger::CutByPrinter(std::uint16_t type, const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Searches from the newest entry back, so among equal messages the latest one not yet cut is
    // marked.
    for (auto it = m_stream.rbegin(); it != m_stream.rend(); ++it) {
        Entry& entry = *it;
        const bool same = entry.id != 0
                              ? m_codec.Matches(Direction::ToController, entry.id, type, data.data(), data.size())
                              : entry.type == type && entry.data == data;
        // Skipping entries already cut gives two identical messages a cut each.
        if (!same || entry.cut) continue;
        entry.cut = true;
        ++m_tally.toController.cut;
        return entry.id;
    }
    ++m_tally.toController.cutsUnknown;
    return 0;
}

std::int64_t Ledger::Place(std::uint16_t type, const std::uint8_t* data, std::size_t size) const {
    const std::uint64_t end = m_streamBase + m_stream.size();
    // With the last delivery at 200 the search starts at 136, then is raised to m_streamBase if
    // that entry is gone already.
    std::uint64_t from = m_lastDelivered > std::int64_t(kSettleBehind) ? std::uint64_t(m_lastDelivered) - kSettleBehind : 0;
    from = std::max(from, m_streamBase);
    std::int64_t repeat = -1;
    for (std::uint64_t index = from; index < end; ++index) {
        const Entry& entry = m_stream[index - m_streamBase];
        const bool same = entry.id != 0 ? m_codec.Matches(Direction::ToController, entry.id, type, data, size)
                                        : entry.type == type && entry.data.size() == size &&
                                              std::equal(entry.data.begin(), entry.data.end(), data);
        if (!same) continue;
        // An undelivered match wins at once; the earliest delivered match is kept only as a
        // fallback, so equal messages fill their own places before one is called a repeat.
        if (!Delivered(entry)) return std::int64_t(index);
        if (repeat < 0) repeat = std::int64_t(index);
    }
    return repeat;
}

std::int64_t Ledger::Deliver(std::uint16_t type, const std::uint8_t* data, std::size_t size,
                             std::uint64_t notifications) {
    std::int64_t index = -1;
    const std::uint32_t carried = m_codec.CarriedId(Direction::ToController, type, data, size);
    if (carried != 0 && carried < m_toControllerCount.size() &&
        m_codec.Matches(Direction::ToController, carried, type, data, size)) {
        const auto found = m_streamIndex.find(carried);
        if (found != m_streamIndex.end()) {
            index = std::int64_t(found->second);
        } else if (m_toControllerCount[carried] > 0) {
            // A repeat of a message whose place has been let go already.
            if (Count(m_toControllerCount, carried) == 2) ++m_tally.toController.deliveredTwice;
            return carried;
        }
    } else {
        // Too short to carry its id, or one of the printer's own (whatever its bytes say).
        index = Place(type, data, size);
    }
    if (index < 0) return -1;

    Entry& entry = m_stream[std::uint64_t(index) - m_streamBase];
    std::uint8_t count = 0;
    if (entry.id != 0) {
        count = Count(m_toControllerCount, entry.id);
    } else {
        if (entry.delivered < 255) ++entry.delivered;
        count = entry.delivered;
        if (count == 1) ++m_tally.toController.extrasDelivered;
    }
    if (count == 1) entry.notificationsAtDelivery = notifications;
    if (count == 1 && entry.gone) ++m_tally.breaks.deliveredAfterAll;
    if (count == 2) ++m_tally.toController.deliveredTwice;
    m_lastDelivered = std::max(m_lastDelivered, index);
    if (m_lastDelivered > std::int64_t(kSettleBehind)) CloseGapsUpTo(std::uint64_t(m_lastDelivered) - kSettleBehind);
    return entry.id;
}

std::uint32_t Ledger::DeliveredToController(std::uint16_t type, const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (CrossTalk(Direction::ToController, type, data, size)) return 0;
    const std::int64_t id = Deliver(type, data, size, m_notifications);
    if (id >= 0) return std::uint32_t(id);
    if (m_unmatched.size() == kMaxUnmatched) {
        ++m_tally.toController.corrupt;
        Sample(Direction::ToController, m_unmatched.front().type, m_unmatched.front().data.data(),
               m_unmatched.front().data.size());
        m_unmatched.pop_front();
    }
    m_unmatched.push_back(Unmatched{type, std::vector<std::uint8_t>(data, data + size), m_notifications});
    return 0;
}

void Ledger::RetryUnmatched() {
    for (auto it = m_unmatched.begin(); it != m_unmatched.end();) {
        // Zero is a success here, meaning one of the printer's own messages, so only -1 leaves the
        // delivery waiting.
        if (Deliver(it->type, it->data.data(), it->data.size(), it->notifications) >= 0) {
            it = m_unmatched.erase(it);
        } else {
            ++it;
        }
    }
}

void Ledger::Sample(Direction direction, std::uint16_t type, const std::uint8_t* data, std::size_t size) {
    if (m_tally.corruptSamples.size() >= 2 * kCorruptSamples) return;
    char text[160];
    const std::uint32_t says = m_codec.CarriedId(direction, type, data, size);
    int n = std::snprintf(text, sizeof(text), "%s: type 0x%04X, %zu bytes", direction == Direction::ToPrinter ? "at the printer" : "at the controller", type, size);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof(text) && says != 0 && says < m_toControllerCount.size()) {
        std::snprintf(text + n, sizeof(text) - static_cast<std::size_t>(n), ", says id %u (of %zu bytes, type 0x%04X)", says,
                      m_codec.SizeOf(direction, says), TypeOf(direction, says));
    }
    m_tally.corruptSamples.push_back(text);
}

bool Ledger::CrossTalk(Direction direction, std::uint16_t type, const std::uint8_t* data, std::size_t size) {
    std::uint32_t link = 0;
    std::uint32_t id = 0;
    if (!m_codec.OfAnotherLink(direction, type, data, size, &link, &id)) return false;
    ++(direction == Direction::ToPrinter ? m_tally.toPrinter.crossTalk : m_tally.toController.crossTalk);
    if (m_tally.crossTalkSamples.size() < 2 * kCorruptSamples) {
        char text[160];
        std::snprintf(text, sizeof(text), "%s of link %u: type 0x%04X, %zu bytes: id %u of link %u",
                      direction == Direction::ToPrinter ? "at the printer" : "at the controller", m_codec.Link(), type,
                      size, id, link);
        m_tally.crossTalkSamples.push_back(text);
    }
    return true;
}

void Ledger::ReceiveNotification(Reason reason) {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_tally.toController.notifications[static_cast<std::size_t>(reason)];
    ++m_notifications;
}

void Ledger::OtherFailureRecord() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_tally.otherFailureRecords;
}

void Ledger::DeviceErrorRecord() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_tally.deviceErrorRecords;
}

void Ledger::BreakBegins(std::uint32_t oldestOpen) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_breakOpen.clear();
    m_breakBegun = true;
    m_breakPosted = std::uint32_t(m_tally.toPrinter.posted);
    for (std::uint64_t id = std::max<std::uint32_t>(oldestOpen, 1); id <= m_tally.toPrinter.posted; ++id) {
        if (m_toPrinterCount[id] == 0 && m_failedCount[id] == 0) m_breakOpen.push_back(std::uint32_t(id));
    }
}

void Ledger::NeverQueued(std::uint64_t count) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_tally.breaks.neverQueued += count;
}

void Ledger::LineBroke() {
    std::lock_guard<std::mutex> guard(m_lock);
    BreakTally& breaks = m_tally.breaks;
    ++breaks.breaks;
    // What the printer took whole and reported before it died is not in flight: the rest is,
    // also when its failure came meanwhile, and so is what was posted meanwhile.
    for (std::uint32_t id = m_breakPosted + 1; id <= m_tally.toPrinter.posted; ++id) m_breakOpen.push_back(id);
    for (std::uint32_t id : m_breakOpen) {
        if (m_toPrinterCount[id] == 0) m_inFlightAtBreak[id] = 1;
    }
    m_breakOpen.clear();
    m_lineDown = true;
    for (Entry& entry : m_stream) {
        if (Delivered(entry) || entry.cut || entry.gone) continue;
        entry.gone = true;
        ++breaks.goneToController;
    }
}

void Ledger::CloseGap(std::uint64_t index, std::uint64_t notificationsAtEnd) {
    std::uint64_t missing = 0;
    std::uint64_t missingUncut = 0;
    for (std::uint64_t i = std::uint64_t(m_anchor + 1); i < index; ++i) {
        const Entry& entry = m_stream[i - m_streamBase];
        if (Delivered(entry)) continue;
        ++missing;
        if (!entry.cut && !entry.gone) ++missingUncut;
    }
    const std::uint64_t notes = Excess(notificationsAtEnd, m_anchorNotifications);
    m_tally.toController.silentlyLost += Excess(missingUncut, notes);
    m_tally.toController.notificationsBeyondGaps += Excess(notes, missing);
    m_anchor = std::int64_t(index);
    m_anchorNotifications = std::max(m_anchorNotifications, notificationsAtEnd);
}

void Ledger::CloseGapsUpTo(std::uint64_t limit) {
    // The limit is inclusive, hence the added 1, and is capped at the end of the stream.
    const std::uint64_t end = std::min<std::uint64_t>(limit + 1, m_streamBase + m_stream.size());
    for (std::uint64_t index = std::uint64_t(m_anchor + 1); index < end; ++index) {
        const Entry& entry = m_stream[index - m_streamBase];
        if (Delivered(entry)) CloseGap(index, entry.notificationsAtDelivery);
    }
    // Entries well behind the anchor are let go: their gaps are closed, and a repeat of one of
    // them is still found by its id.
    while (!m_stream.empty() && std::int64_t(m_streamBase + kSettleBehind) < m_anchor) {
        // With the anchor at 100, entries are popped until m_streamBase is 36. The index is erased
        // while front() still holds the id; Deliver then recognises a later repeat by its count
        // instead of following a stale index.
        if (m_stream.front().id != 0) m_streamIndex.erase(m_stream.front().id);
        m_stream.pop_front();
        ++m_streamBase;
    }
}

void Ledger::Finish() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_tally.finished) return;
    RetryUnmatched();
    m_tally.toController.corrupt += m_unmatched.size();
    for (const Unmatched& unmatched : m_unmatched) {
        Sample(Direction::ToController, unmatched.type, unmatched.data.data(), unmatched.data.size());
    }
    m_unmatched.clear();
    if (m_lastDelivered >= 0) CloseGapsUpTo(std::uint64_t(m_lastDelivered));
    // After the last delivery: every notification since it stands for one of the rest.
    CloseGap(m_streamBase + m_stream.size(), m_notifications);

    ToPrinterTally& out = m_tally.toPrinter;
    for (std::uint64_t id = 1; id <= out.posted; ++id) {
        const std::uint8_t taken = m_toPrinterCount[id];
        if (taken == 1) ++out.deliveredOnce;
        if (taken > 1) ++out.deliveredTwice;
        if (taken > 0 && m_failedCount[id] > 0) ++out.failedButDelivered;
        if (taken == 0 && m_failedCount[id] == 0) ++out.silentlyLost;
        BreakTally& breaks = m_tally.breaks;
        if (m_inFlightAtBreak[id] == 2) ++breaks.failedLater;
        if (m_inFlightAtBreak[id] != 1) continue;
        ++breaks.inFlight;
        if (m_failedCount[id] > 0) {
            ++breaks.reportedFailed;
        } else if (taken > 0) {
            ++breaks.takenLater;
        } else {
            ++breaks.ackedNotTaken;
        }
    }
    for (std::size_t id = 1; id < m_toControllerCount.size(); ++id) {
        if (m_toControllerCount[id] == 1) ++m_tally.toController.deliveredOnce;
    }
    m_tally.finished = true;
}

Tally Ledger::Get() const {
    // Returns a copy made under the lock. Before Finish, deliveredOnce and the printer's loss and
    // repeat totals are still zero.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_tally;
}

}  // namespace soak
