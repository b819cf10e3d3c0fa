#pragma once
// The simulated printer: a link device in process that speaks the link protocol as the printer
// at the far end of a real line would, reached only through CreateFileW / DeviceIoControl.
//
// On the send call (IOCTL_LINK_SEND_PACKET) it takes the packet in the DRIVER_PACKET, reads it
// as the link's receive side reads first bytes, and answers each valid data packet with the
// one-byte ACK carrying that packet's sequence bit (0x06 or 0x86). A packet that repeats the
// sequence bit of the last one accepted is acknowledged again but not delivered twice; a SYN
// restarts its receive sequence and is acknowledged with 0x06 (the PC waits for an ACK of
// every packet it sends, the SYN included); after the first packet of a power-on message
// (kPowerOnMessageType) the receive sequence restarts too, as the PC's does; a packet that
// fails the length check, one whose checksum is wrong (the low seven bits of the 8-bit sum of
// every byte before the checksum byte), and an ACK byte from the PC, are counted and not
// acknowledged. Complete messages go to the printer model (PrinterModel.h).
//
// The printer's own messages go to the PC as data packets: the first packet's payload starts
// with the type byte and goes on with data, later packets carry data only, up to 255 payload
// bytes each; STX_M for all but the last, STX for the last or only one; the printer's own
// alternating sequence bit in bit 7 of the checksum byte. The PC sends no ACK for them.
//
// An ACK is queued ahead of the printer's own data packets still waiting (but behind the ACKs
// before it and the packets of a Talks message), as on a line an ACK goes out between two of
// the printer's packets rather than behind all it has yet to send.
// The receive call (IOCTL_LINK_RECEIVE_PACKET) hands out the queued packets in queue order,
// each no earlier than its "not before" time (a late ACK or a late answer holds up what is
// queued behind it) and none of a message before its onMessageToPc observer has returned; in
// the quiet after a StopsMidMessage fault ACKs go on past what waits for the quiet's end. It
// fails with ERROR_SEM_TIMEOUT once the receive time-out, or the wait the request asks for
// (SetReceiveWait, LinkDevice.h), has passed with nothing due; a receive cancelled by
// CancelSynchronousIo fails with ERROR_OPERATION_ABORTED.
// Stopping the printer wakes every blocked receive with ERROR_DEVICE_NOT_CONNECTED; every call
// after the stop fails with it. (A handle closed while another thread is blocked in a receive
// on it stays open until that call has returned: the device calls give a device no word of
// the close. The receive time-out bounds that wait.)
//
// Power: IOCTL_LINK_POWER_OFF sets the state byte to 0, IOCTL_LINK_POWER_ON to 1, and
// IOCTL_LINK_CHECK_POWER answers it; it is kept and reported, and does not stop traffic.
// IOCTL_LINK_RX_PATTERN and IOCTL_LINK_DESKEW keep their 4 little-endian input bytes as a DWORD;
// IOCTL_LINK_RX_END and IOCTL_LINK_RESET_ACK are counted. A ResetAck also restarts the receive
// sequence and drops a message half received, as the PC's own receive side does when it resets
// the link: without it, the PC's next packet after a failed send could be taken as a repeat and
// its message lost.
//
// Capture (StartCapture): every packet that crosses is appended to the file, both directions,
// in the order they crossed (PC to printer when the send call takes a packet, printer to PC when
// a receive call hands one out): as raw link bytes, nothing else (plain concatenated packets),
// or as pcapng (capture/CaptureFile.h: a block per packet with its direction and time, and a
// comment naming the fault that struck it). Packets that never crossed (a collided send, a lost
// ACK, a packet from the PC lost on the line) are not in a raw capture; pcapng has a block
// without bytes for each, saying why. A packet still queued, the rest of a message cut short and
// the fabricated answers of the contract faults are in neither; a packet corrupted on the line
// is in it as the printer got it.
//
// Opens keep Win32's share mode: an open with share mode 0 (the link layer's) holds the printer
// alone and every other open fails with ERROR_SHARING_VIOLATION until its handles have closed
// (the link's second handle is a duplicate, the same open); opens with FILE_SHARE_READ |
// FILE_SHARE_WRITE share it among themselves. openHandles counts opens, not duplicates.
//
// Thread-safe throughout. The PC has two threads in it at once, one blocked in a receive, one
// sending: a blocked receive holds no lock, so it never holds up a call on another handle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/CaptureFile.h"
#include "message/MessageSL.h"
#include "printer/PrinterModel.h"
#include "win32/Win32.h"

namespace win32 {
class IDeviceBackend;
}

namespace simprinter {

// The path the first printer of a process registers under unless told otherwise:
// \\.\SimPrinter0. Further printers without a path of their own take the next free one of
// \\.\SimPrinter1, 2, ... (kSimulatedPrinterPathPrefix and a number below kMaxSimulatedPrinters).
extern const wchar_t kDefaultSimulatedPrinterPath[];
extern const wchar_t kSimulatedPrinterPathPrefix[];
const unsigned kMaxSimulatedPrinters = 1000;

// Thrown by the printer's constructor when its path is in use (a printer or another device of
// this process registered there): one printer never silently replaces another.
class PrinterPathInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
const DWORD kDefaultReceiveTimeoutMs = 50;
// Long enough that the PC's 50 ms wait for the ACK has given up first.
const std::chrono::milliseconds kDefaultLateAckDelay{120};
// Longer than the link's default abandon time, so the PC gives the half message up before the
// printer talks again.
const std::chrono::milliseconds kDefaultStopQuietTime{400};
// A restart drawn while the PC is quiet waits until the last ACK the PC was given is this old:
// far past the PC's three tries of 50 ms, so the PC cannot still send that packet again.
const std::chrono::milliseconds kDefaultRestartSettleTime{1000};
// The printer keeps at most this much data of one message from the PC (a message record's
// size); a longer message is acknowledged packet by packet but dropped whole, and counted.
const size_t kPrinterMessageLimit = MESSAGE_DATA_SIZE;
// The state keeps the messages from the PC up to this many, the oldest dropped first, so that
// a long run does not grow without bound.
const size_t kMessageHistoryLimit = 1024;

// Faults that apply to the next matching event when scripted, or to each such event with a
// probability (SetFaultRate) drawn from a seeded generator, one stream per kind so that what
// one kind draws does not depend on the timing of another.
enum class Fault {
    LostAck,              // the next ACK is not sent
    LateAck,              // the next ACK is held back for the late-ACK delay (the ACKs behind it
                          // wait for it, its own packets go on)
    DoubledAck,           // the next ACK is sent twice
    RepeatedPacket,       // the next data packet to the PC is sent twice (same sequence bit)
    Garbage,              // a packet of garbage bytes goes to the PC before the next data packet;
                          // its first byte starts a data packet whose length check fails
    Collision,            // the next send call fails with LINK_ERROR_COLLISION; the packet is
                          // not taken: not acknowledged, not delivered, not captured
    LengthAboveMax,       // the next receive call answers at once with ulLength 259
    LengthAboveReturned,  // the next receive call answers at once with ulLength above the
                          // bytes it returns
    // Faults of a printer that misbehaves like real hardware:
    Talks,                // at the next packet from the PC (any the printer gets), the printer
                          // queues a message of its own ahead of its answer: a type drawn from
                          // the seed (never 0x7127, 0x7128 or 240..251), 1..1020 data bytes,
                          // single or several packets; so both sides talk at once
    LostPacketFromPc,     // the PC's next data packet is lost on the line: the send call takes
                          // it (packetsFromPc counts it), the printer never sees it: no ACK,
                          // not delivered, not captured
    CorruptPacketFromPc,  // a byte of the PC's next data packet is changed on the line (a
                          // payload byte or the checksum's low bits, chosen from the seed): its
                          // checksum is wrong, so the printer neither acknowledges nor delivers
                          // it, and the PC sends it again
    StopsMidMessage,      // the printer's next message of several packets stops after its first
                          // packet: the rest is never sent, and from the moment that packet is
                          // handed out no packet but an ACK goes to the PC for the quiet time
                          // (SetStopQuietTime); the ACKs of the PC's packets go on, past what
                          // waits for the quiet's end
    Restarts,             // the printer restarts when it queues its next message, if the PC has
                          // settled by then (no message from the PC half read, no ACK owed or
                          // held back, the last ACK handed out the settle time ago, see
                          // SetRestartSettleTime); otherwise just before it reads the first
                          // packet of the PC's next message (neither side could tell a resend
                          // or the rest of a message from new traffic). Every packet of its
                          // messages not yet handed out is dropped (those messages are cut;
                          // ACKs it owes stay queued), a message half received is dropped, its
                          // next packet to the PC carries bit 0x00 again and the next from the
                          // PC is taken whatever its bit; a SYN (16 00 00) queued before that
                          // packet announces the restart
    LateAnswer,           // the printer's next data packet to the PC is held back for the
                          // late-ACK delay (a slow printer), and what is queued behind it too
    // Faults of the wire itself. Printer to PC, the next data packet of the printer's as it
    // crosses (each send of it drawn anew: a resend is clean unless the fault strikes again):
    ByteChanged,          // one byte, anywhere in the packet (header, length, payload,
                          // checksum, uniformly), changed to another value
    ByteBurst,            // a run of 2..8 consecutive bytes (the whole packet when shorter), each
                          // changed to another value
    ByteDropped,          // one byte, anywhere, never arrives
    ByteInserted,         // one random byte arrives between two bytes of the packet
    LineNoise,            // 1..8 random bytes cross before the next data packet: on the embedded
                          // printer a receive answer of their own
    // PC to printer, the next packet from the PC (any: data, SYN, an ACK on a byte stream),
    // before the printer reads it:
    PcByteChanged,
    PcByteBurst,
    PcByteDropped,
    PcByteInserted,
    PcLineNoise,          // read by the printer ahead of the packet: on the embedded printer as a
                          // packet of its own
};
const int kFaultKinds = 24;

struct PrinterCounters {
    unsigned packetsFromPc = 0;    // packets the send calls took
    unsigned packetsToPc = 0;      // packets the receive calls handed out
    unsigned acksSent = 0;         // ACKs queued to the PC (a doubled one counts twice)
    unsigned invalidPackets = 0;   // packets from the PC that failed the length check
    unsigned repeatedPackets = 0;  // data packets from the PC that repeated the last accepted
    unsigned acksFromPc = 0;       // ACK bytes the PC sent (it should send none)
    unsigned synsFromPc = 0;
    unsigned collisions = 0;
    unsigned deviceErrors = 0;     // calls failed by a device-error fault
    unsigned brokenAnswers = 0;    // receive answers that broke the device contract on purpose
    unsigned oversizeMessages = 0; // messages from the PC dropped past kPrinterMessageLimit
    unsigned messagesFromPc = 0;   // complete messages taken, all of them
    unsigned checksumFailures = 0; // data packets from the PC with a wrong checksum
    unsigned packetsLostFromPc = 0;       // by the LostPacketFromPc fault
    unsigned packetsCorruptedFromPc = 0;  // by the CorruptPacketFromPc fault
    unsigned messagesToPc = 0;     // the printer's own messages queued to the PC, all of them
    unsigned messagesCut = 0;      // of those, cut short by StopsMidMessage or Restarts
    unsigned restarts = 0;
    unsigned openHandles = 0;     // opens of the printer (a duplicated handle is the same open)
    unsigned queuedToPc = 0;       // packets waiting for a receive call
    unsigned receivesInProgress = 0;  // receive calls inside the printer now
    // The wire faults (ByteChanged .. PcLineNoise): packets they damaged and runs of noise, one
    // each however many struck it, per direction; of those, the undetectable ones, decided with
    // the printer's own framing on the damaged bytes alone: a first byte 06 or 86 (read as an
    // ACK whatever follows), a SYN (16; on a byte stream 16 00 00), or a data packet that passes
    // the length check and the 7-bit sum (the bytes whole; on a byte stream as many as its
    // first bytes claim). No check of the link can see such a damage: a payload byte changed
    // by 0x80, a checksum's bit 7, changes that cancel, noise that forms a packet.
    unsigned damagedToPc = 0;
    unsigned undetectableToPc = 0;
    unsigned damagedFromPc = 0;
    unsigned undetectableFromPc = 0;
};

// A consistent copy of the printer's state, taken under its lock.
struct PrinterState {
    BYTE powerState = 0;
    DWORD rxPattern = 0;
    DWORD deskew = 0;
    unsigned rxEndCount = 0;
    unsigned resetAckCount = 0;
    // Complete messages, in order: the last kMessageHistoryLimit of them.
    std::vector<PcMessage> messagesFromPc;
    PrinterCounters counters;
};

struct SimulatedPrinterOptions {
    // Empty: the first free of \\.\SimPrinter0, 1, 2 ...; a path given is that one or none.
    std::wstring path;
    DWORD receiveTimeoutMs = kDefaultReceiveTimeoutMs;  // INFINITE waits for a packet or the stop
    std::uint32_t seed = 1;                             // for the fault rates and the garbage
    std::shared_ptr<IPrinterModel> model;               // null: EchoPrinterModel
    // Observers for tools that keep a ledger of the printer's own messages (type and data as
    // SendMessage takes them). onMessageToPc: once per message queued to the PC (by SendMessage,
    // the model or the Talks fault), whole, in queue order, before any of its packets can be
    // handed out. onMessageCut: once per such message that loses packets it had not yet handed
    // out (StopsMidMessage, Restarts), after its onMessageToPc. Called without the printer's
    // lock held and one at a time, on the thread that queued or cut the message (a SendMessage
    // caller, the printer's model thread, or the PC's send call for Talks), before that call
    // returns; or, when another thread is calling the observers at that moment, on that thread,
    // which goes on until none is left. Either may be empty. An observer may call SendMessage.
    std::function<void(WORD type, const std::vector<BYTE>& data)> onMessageToPc;
    std::function<void(WORD type, const std::vector<BYTE>& data)> onMessageCut;
};

namespace detail {
class PrinterCore;
}

class SimulatedPrinter {
public:
    // Registers the printer as a device backend under options.path, or the first free
    // \\.\SimPrinterN when none is given, and starts the printer's thread. Throws
    // PrinterPathInUse when the path given is in use (or every numbered one is); a printer
    // never replaces another device. The stop unregisters the path (when it is still the
    // printer's). Several printers run side by side, each with its own path and state.
    SimulatedPrinter();
    explicit SimulatedPrinter(SimulatedPrinterOptions options);
    // Stops the printer.
    ~SimulatedPrinter();
    SimulatedPrinter(const SimulatedPrinter&) = delete;
    SimulatedPrinter& operator=(const SimulatedPrinter&) = delete;

    const std::wstring& Path() const { return m_path; }

    // Unregisters the path, wakes blocked receives, waits for the model's call in progress and
    // ends the printer's thread, closes the capture. Idempotent. Not from inside the model.
    void Stop();

    void SetReceiveTimeout(DWORD milliseconds);
    void SetModel(std::shared_ptr<IPrinterModel> model);  // null: EchoPrinterModel
    // The printer sends a message to the PC now (see IPrinterPort::SendMessage).
    void SendMessage(WORD type, const std::vector<BYTE>& data);
    // Queues one packet to the PC exactly as given (a SYN, a short-form packet, garbage); the
    // printer's sequence bit is not touched. False, and nothing queued, for an empty packet or
    // one longer than a DRIVER_PACKET holds (260 bytes).
    bool SendRawPacket(const std::vector<BYTE>& bytes);
    // Any state byte, e.g. one the link layer does not know.
    void ForcePowerState(BYTE state);

    void ScriptFault(Fault fault, unsigned count = 1);
    void SetFaultRate(Fault fault, double probability);
    void SetLateAckDelay(std::chrono::milliseconds delay);
    // How long the printer stays silent after a StopsMidMessage fault (kDefaultStopQuietTime).
    void SetStopQuietTime(std::chrono::milliseconds quiet);
    // How old the PC's last ACK must be before a restart comes while the PC is quiet
    // (kDefaultRestartSettleTime); see Fault::Restarts.
    void SetRestartSettleTime(std::chrono::milliseconds settle);
    // The nth call of code from now (1: the next one) fails with error and does nothing else.
    // For the receive code, a receive waiting now ends with ERROR_SEM_TIMEOUT, so that the
    // next call comes even when the wait asked for has no end.
    void ScriptDeviceError(DWORD code, unsigned nthCall, DWORD error);
    // Each call of code fails with error with this probability (a receive waiting now ends as
    // above).
    void SetDeviceErrorRate(DWORD code, double probability, DWORD error);
    // Drops every scripted fault and sets every rate to 0.
    void ClearFaults();

    // Starts a new capture file (an existing file is overwritten); false when it cannot be
    // created. A capture already running is closed first. Without a format, a path ending in
    // .pcapng is pcapng and any other raw.
    bool StartCapture(const std::string& path);
    bool StartCapture(const std::string& path, linkcapture::Format format);
    void StopCapture();

    PrinterState State() const;
    // True once every message completed so far has been through the model.
    bool WaitUntilIdle(std::chrono::milliseconds timeout) const;
    // True once count receive calls are inside the printer at once (a test's way to know that
    // a receive is blocked before it acts).
    bool WaitForReceivesInProgress(unsigned count, std::chrono::milliseconds timeout) const;

private:
    std::wstring m_path;
    std::shared_ptr<detail::PrinterCore> m_core;
    const win32::IDeviceBackend* m_backend = nullptr;  // the registration, to leave another's be
};

}  // namespace simprinter
