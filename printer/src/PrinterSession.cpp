// The printer's end of the line: its answers, its own messages and the faults that strike them.

#include "PrinterSession.h"

#include <algorithm>
#include <iterator>

#include "WireFormat.h"

namespace simprinter::detail {
namespace {

// What a restarted printer says first; the PC's receive side reads only the first byte.
const BYTE kRestartSyn[] = {wire::kSyn, 0x00, 0x00};

}  // namespace

PrinterSession::PrinterSession(std::uint32_t seed, bool observed, PrinterCounters* counters)
    : m_faults(seed), m_observed(observed), m_counters(*counters) {}

namespace {

const Fault kToPcDamage[] = {Fault::ByteChanged, Fault::ByteBurst, Fault::ByteDropped, Fault::ByteInserted};
const Fault kFromPcDamage[] = {Fault::PcByteChanged, Fault::PcByteBurst, Fault::PcByteDropped,
                               Fault::PcByteInserted};

const char* DamageNote(Fault fault) {
    switch (fault) {
        case Fault::ByteChanged: return "fault byte-changed: a byte of this packet was changed on the line";
        case Fault::ByteBurst: return "fault byte-burst: a run of bytes of this packet was changed on the line";
        case Fault::ByteDropped: return "fault byte-dropped: a byte of this packet was lost on the line";
        case Fault::ByteInserted: return "fault byte-inserted: a byte was inserted into this packet on the line";
        case Fault::PcByteChanged: return "fault pc-byte-changed: a byte was changed on the line; the printer got it this way";
        case Fault::PcByteBurst: return "fault pc-byte-burst: a run of bytes was changed on the line; the printer got it this way";
        case Fault::PcByteDropped: return "fault pc-byte-dropped: a byte was lost on the line; the printer got it this way";
        case Fault::PcByteInserted: return "fault pc-byte-inserted: a byte was inserted on the line; the printer got it this way";
        default: return nullptr;
    }
}

const char* const kSeveralToPc = "fault wire: several byte faults struck this packet on the line";
const char* const kSeveralFromPc = "fault wire: several byte faults struck this packet on the line; the printer got it this way";

}  // namespace

const char* PrinterSession::PcNoiseNote() { return "fault pc-noise: line noise ahead of the PC's next packet"; }

bool PrinterSession::Arrive(std::vector<BYTE>* packet, std::vector<BYTE>* noise) {
    m_pcPacketNote = nullptr;
    noise->clear();
    if (packet->empty()) return true;
    // The faults of the PC's packets strike data packets only.
    if (wire::KindOf((*packet)[0]) == wire::Kind::Data) {
        if (m_faults.Take(Fault::LostPacketFromPc)) {
            ++m_counters.packetsLostFromPc;
            return false;
        }
        if (m_faults.Take(Fault::CorruptPacketFromPc)) {
            m_faults.Corrupt(packet->data(), static_cast<DWORD>(packet->size()));
            ++m_counters.packetsCorruptedFromPc;
            m_pcPacketNote = "fault corrupt-packet: a byte was changed on the line; the printer got it this way";
        }
    }
    // The wire's own faults strike whatever crosses it.
    if (m_faults.Take(Fault::PcLineNoise)) {
        *noise = m_faults.Noise(Fault::PcLineNoise);
        ++m_counters.damagedFromPc;
    }
    int struck = 0;
    const BYTE first = packet->empty() ? 0 : (*packet)[0];
    for (Fault fault : kFromPcDamage) {
        if (!m_faults.Take(fault)) continue;
        m_faults.Damage(fault, packet);
        m_pcPacketNote = ++struck == 1 ? DamageNote(fault) : kSeveralFromPc;
    }
    if (struck != 0) {
        ++m_counters.damagedFromPc;
        // An ACK that still comes first, as it was, with a byte behind it: the ACK says what it
        // said, and the byte is noise of its own.
        const bool sameAck = wire::KindOf(first) == wire::Kind::Ack && !packet->empty() && (*packet)[0] == first;
        if (!sameAck && wire::PassesAsUnit(packet->data(), packet->size(), m_byteStream)) {
            ++m_counters.undetectableFromPc;
        }
    }
    if (!noise->empty() && NoisePasses(*noise, *packet)) ++m_counters.undetectableFromPc;
    return true;
}

bool PrinterSession::NoisePasses(const std::vector<BYTE>& noise, const std::vector<BYTE>& behind) const {
    if (!m_byteStream) return wire::PassesAsUnit(noise.data(), noise.size(), false);
    // Nothing on a byte stream parts the noise from the packet behind it: the far end reads a
    // unit from the noise's first byte on, and one whose length reaches into the packet passes
    // when its sum happens to fit (its ACK then answers a packet that never came).
    std::vector<BYTE> line(noise);
    line.insert(line.end(), behind.begin(), behind.end());
    return wire::PassesAsUnit(line.data(), line.size(), true);
}

void PrinterSession::QuietAfter(Clock::time_point end) { m_quietUntil = std::max(m_quietUntil, end + m_stopQuietTime); }

bool PrinterSession::Take(const BYTE* packet, DWORD length, PcMessage* message) {
    const Clock::time_point now = Clock::now();
    if (now < m_quietUntil) QuietAfter(now);
    if (m_faults.Take(Fault::Talks)) {
        // Queued ahead of the answer this packet gets, so both sides talk at once.
        const FaultPlan::Talk talk = m_faults.NextTalk();
        QueueMessage(talk.type, talk.data, true);
        if (m_pcPacketNote == nullptr) m_pcPacketNote = "fault talks: the printer starts a message of its own";
    }
    // A new message from the PC: nothing it sent before can come again.
    if (m_restartPending && m_reader.StartsMessage(packet, length)) {
        m_restartPending = false;
        Restart();
    }
    return Answer(m_reader.Read(packet, length), message);
}

bool PrinterSession::Answer(const PcPacketOutcome& outcome, PcMessage* message) {
    switch (outcome.kind) {
        case PcPacketKind::Ack:
            ++m_counters.acksFromPc;
            return false;
        case PcPacketKind::Syn:
            // The PC waits for an acknowledgement of every packet it sends, the SYN included;
            // the numbering starts again at 0.
            ++m_counters.synsFromPc;
            // The PC starts over: a message it left half sent will never be finished.
            m_reader.DropPartialMessage();
            QueueAck(0);
            return false;
        case PcPacketKind::Invalid:
            ++m_counters.invalidPackets;
            return false;
        case PcPacketKind::BadChecksum:
            // Not acknowledged: the PC sends it again.
            ++m_counters.checksumFailures;
            return false;
        case PcPacketKind::Repeat:
            // The PC sent it again because our ACK did not reach it in time: acknowledge it
            // again, deliver it once.
            ++m_counters.repeatedPackets;
            QueueAck(outcome.sequenceBit);
            return false;
        case PcPacketKind::Accepted:
            // The ACK goes first, so that whatever the model answers reaches the PC after it.
            QueueAck(outcome.sequenceBit);
            if (!outcome.completesMessage) return false;
            if (outcome.messageTooLong) {
                ++m_counters.oversizeMessages;
                m_reader.TakeMessage();
                return false;
            }
            *message = m_reader.TakeMessage();
            return true;
    }
    return false;
}

void PrinterSession::ResetAck() {
    RestartReceiving();
    m_toPc.erase(std::remove_if(m_toPc.begin(), m_toPc.end(), [](const ToPc& packet) { return packet.isAck; }),
                 m_toPc.end());
    m_pcMayResend = false;
}

void PrinterSession::RestartReceiving() {
    m_reader.RestartSequence();
    m_reader.DropPartialMessage();
}

void PrinterSession::QueueAck(BYTE sequenceBit) {
    // This ACK answers the PC's latest packet: lost or late, the PC sends that packet again.
    m_pcMayResend = true;
    if (m_faults.Take(Fault::LostAck)) {
        ++m_lostAcks;
        return;
    }
    ToPc ack({static_cast<BYTE>(wire::kAck | sequenceBit)}, Clock::now());
    ack.isAck = true;
    const bool late = m_faults.Take(Fault::LateAck);
    if (late) {
        ack.notBefore += m_lateAckDelay;
        ack.captureNote = "fault late-ack: held back";
    }
    m_pcMayResend = late;
    const int copies = m_faults.Take(Fault::DoubledAck) ? 2 : 1;
    // On the line an ACK goes out between two of the printer's packets, not behind every packet
    // it has yet to send: it passes the data packets still waiting (after the ACKs before it).
    auto firstData = std::find_if(m_toPc.begin(), m_toPc.end(),
                                  [](const ToPc& packet) { return packet.message && !packet.talking; });
    firstData = std::next(m_toPc.insert(firstData, ack));
    if (copies == 2) {
        // The copy carries the note: the first is the ACK as it would have gone alone.
        ack.captureNote = "fault doubled-ack: sent twice";
        m_toPc.insert(firstData, ack);
    }
    m_counters.acksSent += unsigned(copies);
}

void PrinterSession::RestartIfPcSettled(Clock::time_point now) {
    if (!m_restartPending || m_reader.InMessage() || m_pcMayResend) return;
    if (std::any_of(m_toPc.begin(), m_toPc.end(), [](const ToPc& packet) { return packet.isAck; })) return;
    if (now - m_lastAckOut < m_restartSettleTime) return;
    m_restartPending = false;
    Restart();
}

void PrinterSession::QueueMessage(WORD type, const std::vector<BYTE>& data, bool talking) {
    if (m_faults.Take(Fault::Restarts)) m_restartPending = true;
    RestartIfPcSettled(Clock::now());
    auto message = std::make_shared<OutMessage>();
    message->type = type;
    message->data = data;
    message->announced = !m_observed;
    if (m_observed) m_announcements.push_back(Announcement{false, message});
    ++m_counters.messagesToPc;

    BYTE sequenceBit = m_txSequence;
    std::vector<std::vector<BYTE>> packets = FrameMessageToPc(type, data, &sequenceBit);
    const bool stops = packets.size() > 1 && m_faults.Take(Fault::StopsMidMessage);
    if (stops) {
        packets.resize(1);
        // The bit goes on from the one packet that is sent.
        sequenceBit = static_cast<BYTE>(m_txSequence ^ wire::kSequenceBit);
    }
    m_txSequence = sequenceBit;
    for (const std::vector<BYTE>& packet : packets) QueueDataPacket(packet, message, stops, talking);
    if (stops) Cut(message);
}

void PrinterSession::QueueRaw(std::vector<BYTE> bytes) {
    m_toPc.push_back(ToPc(std::move(bytes), Clock::now()));
}

void PrinterSession::QueueDataPacket(const std::vector<BYTE>& packet,
                                     const std::shared_ptr<OutMessage>& message, bool startsQuiet, bool talking) {
    const Clock::time_point now = Clock::now();
    if (m_faults.Take(Fault::Garbage)) {
        ToPc garbage(m_byteStream ? m_faults.StreamGarbage() : m_faults.Garbage(), now);
        garbage.captureNote =
            m_byteStream ? "fault garbage: bytes that start no packet" : "fault garbage: bytes that fail the length check";
        m_toPc.push_back(std::move(garbage));
    }
    ToPc data(packet, now);
    data.message = message;
    data.startsQuiet = startsQuiet;
    data.talking = talking;
    if (startsQuiet) data.captureNote = "fault stop-mid-message: the rest of this message is never sent";
    if (m_faults.Take(Fault::LateAnswer)) {
        data.notBefore += m_lateAckDelay;
        data.captureNote = "fault late-answer: held back";
    }
    const bool repeated = m_faults.Take(Fault::RepeatedPacket);
    m_toPc.push_back(data);
    if (repeated) {
        data.isRepeat = true;
        data.startsQuiet = false;
        data.captureNote = "fault repeat: the same packet again";
        m_toPc.push_back(data);
    }
}

void PrinterSession::Restart() {
    ++m_counters.restarts;
    // The printer's output is lost: every packet of its messages not yet handed out. The ACKs
    // it owes stay queued, so the PC does not send again what the printer has taken.
    std::vector<std::shared_ptr<OutMessage>> cut;
    const auto dropped = std::stable_partition(m_toPc.begin(), m_toPc.end(),
                                               [](const ToPc& packet) { return !packet.message; });
    for (auto it = dropped; it != m_toPc.end(); ++it) {
        if (!it->isRepeat && std::find(cut.begin(), cut.end(), it->message) == cut.end()) {
            cut.push_back(it->message);
        }
    }
    m_toPc.erase(dropped, m_toPc.end());
    for (const std::shared_ptr<OutMessage>& message : cut) Cut(message);
    RestartReceiving();
    m_txSequence = 0;
    ToPc syn(std::vector<BYTE>(std::begin(kRestartSyn), std::end(kRestartSyn)), Clock::now());
    syn.captureNote = "fault restart: the printer restarted";
    m_toPc.push_back(std::move(syn));
}

void PrinterSession::RestartedInFlight(const std::shared_ptr<OutMessage>& message) {
    if (message) Cut(message);
}

void PrinterSession::Cut(const std::shared_ptr<OutMessage>& message) {
    if (message->cut) return;
    message->cut = true;
    ++m_counters.messagesCut;
    if (m_observed) m_announcements.push_back(Announcement{true, message});
}

std::deque<PrinterSession::ToPc>::iterator PrinterSession::NextDue(Clock::time_point now, Clock::time_point* wake,
                                                                   Only only) {
    const bool quiet = now < m_quietUntil;
    // The ACKs keep their order: one that came after a late ACK would acknowledge a packet the
    // late one was meant for, or let the PC move on and take the late one for a later packet.
    bool ackHeld = false;
    bool firstOfOwn = true;
    for (auto it = m_toPc.begin(); it != m_toPc.end(); ++it) {
        if (ackHeld && it->isAck) continue;
        // While the printer's packet waits for its ACK, nothing but ACKs and its repeat (the
        // first of the rest) go.
        if (only != Only::Everything && !it->isAck) {
            const bool itsRepeat = only == Only::AcksAndRepeat && firstOfOwn && it->isRepeat;
            firstOfOwn = false;
            if (!itsRepeat) continue;
        }
        // Its observer call comes first; what is queued behind it waits in order.
        if (it->message && !it->message->announced) return m_toPc.end();
        // A late data packet holds up what is queued behind it; a late ACK holds up only the
        // ACKs behind it: the printer's own packets go on while it is slow to answer the PC
        // (otherwise late ACKs in a row could keep the rest of its message from the PC for
        // longer than the PC waits for it).
        if (it->notBefore > now) {
            *wake = std::min(*wake, it->notBefore);
            if (it->isAck) {
                ackHeld = true;
                continue;
            }
            return m_toPc.end();
        }
        // In the quiet after a stopped message the ACKs go on, past what waits for its end.
        if (quiet && !it->isAck) {
            *wake = std::min(*wake, m_quietUntil);
            continue;
        }
        return it;
    }
    return m_toPc.end();
}

bool PrinterSession::HandOut(Clock::time_point now, ToPc* packet, Clock::time_point* wake, Only only) {
    const auto next = NextDue(now, wake, only);
    if (next == m_toPc.end()) return false;
    if (next->message && !next->noiseDrawn) {
        // The noise crosses first, as a packet of its own; the data packet stays in front.
        next->noiseDrawn = true;
        ToPc noise(std::vector<BYTE>(), now);
        if (NoiseToPc(&noise.bytes)) {
            next->noiseAhead = noise.bytes;
            noise.captureNote = "fault noise: line noise between two packets";
            *packet = std::move(noise);
            return true;
        }
    }
    *packet = std::move(*next);
    m_toPc.erase(next);
    if (packet->isAck) m_lastAckOut = now;
    if (packet->startsQuiet) m_quietUntil = now + m_stopQuietTime;
    if (packet->message) {
        DamageToPc(packet);
        if (!packet->noiseAhead.empty()) CountNoiseAhead(packet->noiseAhead, packet->bytes);
    }
    return true;
}

void PrinterSession::CountNoiseAhead(const std::vector<BYTE>& noise, const std::vector<BYTE>& packet) {
    if (NoisePasses(noise, packet)) ++m_counters.undetectableToPc;
}

bool PrinterSession::NoiseToPc(std::vector<BYTE>* noise) {
    if (!m_faults.Take(Fault::LineNoise)) return false;
    *noise = m_faults.Noise(Fault::LineNoise);
    ++m_counters.damagedToPc;
    return true;
}

void PrinterSession::DamageToPc(ToPc* packet) {
    int struck = 0;
    for (Fault fault : kToPcDamage) {
        if (!m_faults.Take(fault)) continue;
        if (struck == 0) packet->clean = packet->bytes;
        m_faults.Damage(fault, &packet->bytes);
        packet->captureNote = ++struck == 1 ? DamageNote(fault) : kSeveralToPc;
    }
    if (struck == 0) return;
    ++m_counters.damagedToPc;
    if (wire::PassesAsUnit(packet->bytes.data(), packet->bytes.size(), m_byteStream)) ++m_counters.undetectableToPc;
}

size_t PrinterSession::MessagesQueued(const std::shared_ptr<OutMessage>& also) const {
    std::vector<const OutMessage*> seen;
    if (also) seen.push_back(also.get());
    for (const ToPc& packet : m_toPc) {
        if (packet.message && std::find(seen.begin(), seen.end(), packet.message.get()) == seen.end()) {
            seen.push_back(packet.message.get());
        }
    }
    return seen.size();
}

void PrinterSession::GiveUp(const std::shared_ptr<OutMessage>& message) {
    m_toPc.erase(std::remove_if(m_toPc.begin(), m_toPc.end(),
                                [&](const ToPc& packet) { return packet.message == message; }),
                 m_toPc.end());
    Cut(message);
    // The PC may hold part of it, or not have the packet given up: neither the rest glued to
    // it nor the next packet taken for a repeat. A SYN, ahead of the printer's next packet,
    // tells it to start over.
    ToPc syn(std::vector<BYTE>(std::begin(kRestartSyn), std::end(kRestartSyn)), Clock::now());
    syn.captureNote = "the printer gave a message up after its tries and starts over";
    const auto firstOwn = std::find_if(m_toPc.begin(), m_toPc.end(), [](const ToPc& packet) { return !packet.isAck; });
    m_toPc.insert(firstOwn, std::move(syn));
}

bool PrinterSession::NextAnnouncement(Announcement* next) {
    if (m_announcements.empty()) return false;
    *next = std::move(m_announcements.front());
    m_announcements.pop_front();
    return true;
}

void PrinterSession::Announced(const Announcement& announcement) {
    if (!announcement.cut) announcement.message->announced = true;
}

}  // namespace simprinter::detail
