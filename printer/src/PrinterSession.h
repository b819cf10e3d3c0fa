#pragma once
// The printer's end of the line, without threads, locks or device calls: which fault strikes
// each packet from the PC and each packet of its own, what it answers, and the queue of what
// goes to the PC. The simulated printer runs it under its lock behind the device calls; a
// printer on another transport can run it behind its own. Not thread-safe.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "FaultPlan.h"
#include "PrinterLink.h"
#include "printer/SimulatedPrinter.h"

namespace simprinter::detail {

class PrinterSession {
public:
    using Clock = std::chrono::steady_clock;

    // One message of the printer's own. announced is false until the caller has told its
    // observers of it (Announced): until then none of its packets is handed out.
    struct OutMessage {
        WORD type = 0;
        std::vector<BYTE> data;
        bool announced = false;
        // Reported cut (once, however many ways it lost packets).
        bool cut = false;
    };
    struct ToPc {
        ToPc() = default;
        ToPc(std::vector<BYTE> raw, Clock::time_point due) : bytes(std::move(raw)), notBefore(due) {}
        std::vector<BYTE> bytes;
        Clock::time_point notBefore;
        bool isAck = false;
        // Set for the data packets of a printer message (its repeats included).
        std::shared_ptr<OutMessage> message;
        bool isRepeat = false;     // a RepeatedPacket copy: losing it cuts nothing
        bool startsQuiet = false;  // the one packet of a stopped message: the quiet starts when it goes
        bool talking = false;      // of a Talks message: an ACK queued after it does not pass it
        bool noiseDrawn = false;   // LineNoise was drawn for it already (the noise went first)
        const char* captureNote = nullptr;  // what a fault did to it, for the capture's comment
        // A data packet the wire faults damaged: its bytes as the printer meant them (a resend
        // goes from these), bytes being what crosses. Empty when undamaged.
        std::vector<BYTE> clean;
        // The LineNoise that went just ahead of this data packet: judged with it (CountNoiseAhead).
        std::vector<BYTE> noiseAhead;
    };
    // An observer call owed: onMessageToPc, or onMessageCut when cut.
    struct Announcement {
        bool cut = false;
        std::shared_ptr<OutMessage> message;
    };

    // observed: the caller tells observers of the printer's messages (NextAnnouncement);
    // without, nothing waits for it. The counters are the printer's, kept by its owner.
    PrinterSession(std::uint32_t seed, bool observed, PrinterCounters* counters);

    FaultPlan& Faults() { return m_faults; }
    void SetLateAckDelay(std::chrono::milliseconds delay) { m_lateAckDelay = delay; }
    void SetStopQuietTime(std::chrono::milliseconds quiet) { m_stopQuietTime = quiet; }
    // The quiet after a stopped message lasts the stop quiet time past the end of the stopped
    // packet on the wire (a byte stream calls this when it has left; the quiet is counted from
    // its hand-out until then), and past each packet of the PC's that the printer takes while
    // it lasts: the PC gives a half message up only once the line has been quiet, and it does
    // not count the time its own packets are on the line.
    void QuietAfter(Clock::time_point end);
    void SetRestartSettleTime(std::chrono::milliseconds settle) { m_restartSettleTime = settle; }

    // On a byte stream the Garbage fault sends bytes that start no packet (a length cannot fail
    // there apart from what follows).
    void SetByteStream(bool byteStream) { m_byteStream = byteStream; }

    // A packet from the PC on the line: the line's faults strike it, changing its bytes (and
    // their number) in place; PcLineNoise puts noise the printer reads ahead of it into *noise
    // (empty when none). False when it was lost and never reaches the printer.
    bool Arrive(std::vector<BYTE>* packet, std::vector<BYTE>* noise);
    // The capture's comment on the noise Arrive put ahead of the packet.
    static const char* PcNoiseNote();
    // The printer takes a packet that reached it: it talks first when the Talks fault strikes,
    // then answers the packet. True when the packet completes a message for the model, in
    // *message.
    bool Take(const BYTE* packet, DWORD length, PcMessage* message);
    // The PC resets the acknowledgement handling (after a send failure): the receive sequence
    // restarts, a message half received is dropped, and the ACKs not yet handed out are
    // dropped too: late, they would answer the PC's next packet, which goes out with the bit
    // of the one that failed.
    void ResetAck();
    // What a restart and a ResetAck both do to the printer's receiving.
    void RestartReceiving();

    // talking: a Talks message, already on the line when the ACK it comes ahead of is queued.
    void QueueMessage(WORD type, const std::vector<BYTE>& data, bool talking = false);
    // A packet exactly as given, neither data nor ACK to the queue's rules.
    void QueueRaw(std::vector<BYTE> bytes);

    // Takes the packet a receive hands out at now into *packet; false when none is due, with
    // *wake lowered to when one may be (unchanged when only an announcement or a new packet
    // can make one due). The wire faults strike a data packet here, as it crosses: LineNoise
    // is handed out first as a packet of its own, the packet itself after it.
    // What may go: everything; while a data packet of the printer's is out waiting for the PC's
    // ACK (a byte stream), only ACKs and the RepeatedPacket copy of that packet; or ACKs alone.
    enum class Only { Everything, AcksAndRepeat, Acks };
    bool HandOut(Clock::time_point now, ToPc* packet, Clock::time_point* wake, Only only = Only::Everything);
    size_t Queued() const { return m_toPc.size(); }
    // The printer's messages with packets still queued, and also: one more unless null or
    // among them (a message whose packet is out waiting for its ACK).
    size_t MessagesQueued(const std::shared_ptr<OutMessage>& also = nullptr) const;
    // Observer calls are owed.
    bool Announcing() const { return !m_announcements.empty(); }

    // A byte stream sends a data packet again (from its clean bytes) until the PC acknowledges
    // it; each send crosses the wire anew. NoiseToPc: the LineNoise to write first, if it
    // strikes (false when not); DamageToPc: the byte faults on *packet.
    bool NoiseToPc(std::vector<BYTE>* noise);
    void DamageToPc(ToPc* packet);
    // Noise is undetectable when what the far end reads from its first byte on passes, the
    // packet that follows it (as it crosses) included on a byte stream; counted once the packet
    // behind it is known.
    void CountNoiseAhead(const std::vector<BYTE>& noise, const std::vector<BYTE>& packet);
    // A byte stream gives a message up when a packet of it was never acknowledged: the rest of
    // it is dropped, it is cut, and a SYN goes ahead of the printer's next packet (the PC starts
    // over: the numbering goes on, and the PC takes the next packet whatever its bit).
    void GiveUp(const std::shared_ptr<OutMessage>& message);
    // A byte stream's packet waiting for its ACK when the printer restarted: it is never sent
    // again, so its message did not go out whole, even when it was the last packet (which the
    // restart, dropping what was not yet handed out, did not cut). The PC may still have taken
    // it: cut, and delivered after all.
    void RestartedInFlight(const std::shared_ptr<OutMessage>& message);

    // For the capture: what the faults did to the packet from the PC that Arrive and Take saw
    // last (null when nothing), and how many ACKs they dropped since the last call.
    const char* PcPacketNote() const { return m_pcPacketNote; }
    unsigned TakeLostAcks() {
        const unsigned lost = m_lostAcks;
        m_lostAcks = 0;
        return lost;
    }

    // The next observer call owed, in queue order; the caller makes it, then calls Announced.
    bool NextAnnouncement(Announcement* next);
    void Announced(const Announcement& announcement);

private:
    std::deque<ToPc>::iterator NextDue(Clock::time_point now, Clock::time_point* wake, Only only);
    void QueueAck(BYTE sequenceBit);
    void QueueDataPacket(const std::vector<BYTE>& packet, const std::shared_ptr<OutMessage>& message,
                         bool startsQuiet, bool talking);
    void Restart();
    // A restart drawn while the PC has its last packet in hand comes when that cannot matter.
    void RestartIfPcSettled(Clock::time_point now);
    // What the printer does with a packet it has read: the ACK it owes, the message it completes.
    bool Answer(const PcPacketOutcome& outcome, PcMessage* message);
    void Cut(const std::shared_ptr<OutMessage>& message);
    bool NoisePasses(const std::vector<BYTE>& noise, const std::vector<BYTE>& behind) const;

    FaultPlan m_faults;
    const bool m_observed;
    PrinterCounters& m_counters;
    PcMessageReader m_reader;
    BYTE m_txSequence = 0;
    // A restart drawn waits until the PC cannot send its last packet again: a restarted printer
    // would take that resend for a new packet (a message twice, or the tail of one as a message
    // of its own), and the rest of a message half read for a new message. It comes just before
    // the printer reads the first packet of the PC's next message, or, when the PC has gone
    // quiet, once the last ACK it was given is the settle time old.
    bool m_restartPending = false;
    // An ACK of the PC's last packet was lost or held back: the PC sends that packet again.
    bool m_pcMayResend = false;
    std::chrono::milliseconds m_restartSettleTime = kDefaultRestartSettleTime;
    Clock::time_point m_lastAckOut{};
    std::chrono::milliseconds m_lateAckDelay = kDefaultLateAckDelay;
    std::chrono::milliseconds m_stopQuietTime = kDefaultStopQuietTime;
    // No packet but an ACK goes to the PC before it (after a StopsMidMessage fault).
    Clock::time_point m_quietUntil;
    bool m_byteStream = false;
    std::deque<ToPc> m_toPc;
    std::deque<Announcement> m_announcements;
    const char* m_pcPacketNote = nullptr;
    unsigned m_lostAcks = 0;
};

}  // namespace simprinter::detail
