#pragma once
// The simulated printer at the far end of a byte stream (a pty master, a tty, a TCP
// connection): linksim's engine, and the far end of the serial driver's tests.
//
// Over the wire it is the printer, and runs the embedded printer's session (its answers, its
// queue to the PC, its fault plan) under its lock; what is its own is the stream: reading the
// PC's bytes into packets with its own framing code, writing its packets, pacing, its threads.
// It acknowledges every valid data packet with an ACK carrying its sequence bit (a repeat
// again, delivered once), answers a SYN (16 00 00) with 06 and restarts its receive sequence,
// and hands complete messages to its model (PrinterModel.h) on a thread of its own. Its own
// messages go out packet by packet, each waiting for the driver's ACK with the printer's bit
// for the ACK time-out (counted from the packet's end on the wire, and longer by the rest of a
// packet the PC is sending at that moment, whose length byte has been read: the PC's UART
// cannot put the ACK inside it), sent again up to the tries; a packet never acknowledged gives
// its message up (counted, cut), a SYN tells the PC to start over (it may hold part of the
// message, or not have the packet given up), and the printer goes on with the next. While a
// packet waits for its ACK only ACKs (and a RepeatedPacket copy of it) go out.
//
// Reading, and getting back in step: a unit is an ACK byte (06, 86), a SYN (16 00 00) or a
// data packet (long form E0..EF and F0 with a length byte, short form otherwise). A byte that
// starts no packet (a short-form header with length 0, a long form with length 0), a data
// packet whose length or 7-bit sum is wrong, a 16 not followed by 00 00, and a start whose
// rest has not come within the fragment gap after its first byte (the unit's wire time and
// 50 ms, or 16 byte times when longer), are
// counted (invalidPackets), not acknowledged, and the parser then drops every byte until the
// line has been quiet for the resynchronisation time (8 byte times, at least 5 ms; counted in
// resyncs): it reads no ACK, SYN or packet out of damaged bytes, since a phantom ACK would make
// the printer drop a packet the PC never got. The PC sends again what got no ACK.
//
// Pacing (baud above 0): the PC's bytes reach the parser one byte time apart at most as fast
// as the line carries them (bitsPerByte bits each), and the printer's bytes leave at that rate,
// each of its packets written whole over its wire time, nothing else between its bytes.
//
// The fault plan is the session's (Fault, scripted or at seeded rates), so both printers draw
// the same faults in the same places and order; those that mean something on a byte stream act
// here: LostAck, LateAck, DoubledAck, RepeatedPacket, Garbage (bytes that start no packet,
// ahead of the next data packet), LostPacketFromPc, CorruptPacketFromPc, StopsMidMessage,
// Restarts (announced with a SYN), LateAnswer, Talks, and the wire's faults ByteChanged ..
// PcLineNoise (a resend crosses the wire anew; the PC's ACKs cross it too). A late ACK holds
// up the ACKs behind it, so they keep their order. Collision, the contract faults and device
// errors belong to a device call and do nothing here.
//
// Capture: every byte that crosses, both directions, in the order it crossed; the PC's bytes
// as the printer read them (after the wire's faults).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "printer/PrinterModel.h"
#include "printer/SimulatedPrinter.h"

namespace simprinter {

struct StreamPrinterOptions {
    std::uint32_t seed = 1;
    std::shared_ptr<IPrinterModel> model;  // null: EchoPrinterModel
    std::chrono::milliseconds ackTimeout{100};
    unsigned tries = 5;
    std::chrono::milliseconds lateAckDelay = kDefaultLateAckDelay;
    std::chrono::milliseconds stopQuietTime = kDefaultStopQuietTime;
    // How long the PC must have been quiet for a restart to come when the printer starts a
    // message of its own (see Fault::Restarts).
    std::chrono::milliseconds restartSettleTime = kDefaultRestartSettleTime;
    // The line's rate, as a UART paces it (see above): 0 no pacing; bitsPerByte 10 for 8N1,
    // more with parity and two stop bits.
    unsigned baud = 0;
    unsigned bitsPerByte = 10;
    // Observers for a tool that keeps a ledger of the printer's own messages (type and data as
    // SendMessage takes them). onMessageToPc: once per message, whole, in the order they go out
    // (a Talks message included), before any of its packets is written. onMessageCut: once per
    // such message that did not go out whole (a packet never acknowledged within the tries,
    // StopsMidMessage, Restarts: a restart cuts every message with packets not yet sent), after
    // its onMessageToPc. Both on the printer's writing thread, one at a time, without its lock
    // held; either may be empty. An observer may call SendMessage.
    std::function<void(WORD type, const std::vector<BYTE>& data)> onMessageToPc;
    std::function<void(WORD type, const std::vector<BYTE>& data)> onMessageCut;
};

struct StreamPrinterCounters {
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    unsigned packetsFromPc = 0;    // units read: data packets, ACKs, SYNs, bad ones
    unsigned acksSent = 0;
    unsigned invalidPackets = 0;   // bad length or sum, a bad SYN, a start that is no packet, a fragment
    unsigned garbageBytes = 0;     // bytes dropped while getting back in step
    unsigned resyncs = 0;          // times the parser got back in step after dropping bytes
    unsigned repeatedPackets = 0;
    unsigned synsFromPc = 0;
    unsigned acksFromPc = 0;
    unsigned strayAcks = 0;        // ACKs from the PC that acknowledged nothing in hand
    unsigned messagesFromPc = 0;
    unsigned oversizeMessages = 0;
    unsigned packetsToPc = 0;      // first tries and resends
    unsigned resends = 0;
    unsigned messagesToPc = 0;     // acknowledged whole
    unsigned messagesGivenUp = 0;  // did not go out whole: a packet never acknowledged, cut
    unsigned queuedToPc = 0;       // messages waiting to go out or going out now
    unsigned restarts = 0;         // by the Restarts fault
    unsigned packetsLostFromPc = 0;
    unsigned packetsCorruptedFromPc = 0;
    // The wire faults, as PrinterCounters counts them.
    unsigned damagedToPc = 0;
    unsigned undetectableToPc = 0;
    unsigned damagedFromPc = 0;
    unsigned undetectableFromPc = 0;
};

struct StreamPrinterState {
    std::vector<PcMessage> messagesFromPc;  // the last kMessageHistoryLimit
    StreamPrinterCounters counters;
    bool streamEnded = false;  // the far end closed the stream
};

namespace detail {
class StreamPrinterCore;
}

class StreamPrinter {
public:
    // Serves fd (owned: closed at the stop) until Stop or the end of the stream.
    StreamPrinter(int fd, StreamPrinterOptions options);
    ~StreamPrinter();
    StreamPrinter(const StreamPrinter&) = delete;
    StreamPrinter& operator=(const StreamPrinter&) = delete;

    void Stop();
    // True once the stream has ended (the far end closed it) or the printer stopped.
    bool WaitEnded(std::chrono::milliseconds timeout) const;

    void SendMessage(WORD type, const std::vector<BYTE>& data);
    void ScriptFault(Fault fault, unsigned count = 1);
    void SetFaultRate(Fault fault, double probability);
    void ClearFaults();
    // False when the file cannot be opened; append keeps what an earlier connection wrote.
    bool StartCapture(const std::string& path, bool append = false);

    StreamPrinterState State() const;
    // The messages from the PC so far, once there are at least count (fewer at the time-out).
    std::vector<PcMessage> WaitForMessages(size_t count, std::chrono::milliseconds timeout) const;
    // True once everything queued to the PC has been acknowledged or given up and the model
    // has nothing in hand.
    bool WaitUntilIdle(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<detail::StreamPrinterCore> m_core;
};

}  // namespace simprinter
