#pragma once
// The serial link driver: the link device over a byte stream, a tty or a TCP connection (a
// serial-device server, ser2net), reached through CreateFileW like every link device.
//
// Paths:
//   /dev/ttyUSB0                 a tty (a symlink to one too), 115200 8N1
//   printer-link                 a relative path, resolved against the working directory at the
//                                open (ours only when it names something there: a word that
//                                names nothing, or \\.\NAME, is left to the other devices)
//   /dev/ttyUSB0@9600            the rate: 1200..921600, or any other the kernel takes (250000)
//                                up to 4000000; a rate the tty reads back otherwise fails the open
//   /dev/ttyS1@19200,7E2         rate, data bits 5..8, parity N/E/O, stop bits 1 or 2
//   /dev/ttyS1@19200e72          the same run together: rate, parity, data bits, stop bits
//   tcp:HOST:PORT                a raw TCP byte stream ([::1] for an IPv6 address); the prefix
//   socket://HOST:PORT           in any case, and socket:// the same
//   tcp:HOST:PORT@9600[,8N1]     the serial rate behind a serial-device server
//   PATH;nosynanswer             after any of them: the far end answers no SYN (below)
// On Windows the ports are COM ports: COM3, \\.\COM12 (COM1..COM255, any case), with the same
// settings and options (COM3@9600,8N1); a relative path or any other device name
// (\\.\SomeLink) is not the driver's and goes to the system. The port is opened with share
// mode 0 (held by another process: error 5 or 32, traced as in use), set by SetCommState (a rate
// it refuses: ERROR_INVALID_PARAMETER naming the rate), and a port whose transfers fail (pulled
// out) is a broken line like a tty that is gone.
// Settings that are wrong fail the open with ERROR_INVALID_PARAMETER, and the trace names the
// part: the rate (0, no number, above 4000000), the frame, the option, the host or port that is
// missing or no port, a path longer than 4095 bytes. The tty goes into raw mode, no flow
// control, and is locked (flock, as other serial tools lock it; the lock goes with the close):
// a tty another process, or another line of this one, holds fails with ERROR_SHARING_VIOLATION.
// Every handle on one path shares one line; the line closes with its last handle. A TCP line
// takes no lock. Opens keep Win32's share mode: an open with share mode 0 (the link layer's)
// holds the line alone, and every other open of the path fails with ERROR_SHARING_VIOLATION
// until its last handle closes; the link's second handle is a duplicate of its first
// (DuplicateHandle), the same open. Opens with FILE_SHARE_READ | FILE_SHARE_WRITE share the line
// among themselves. A second open of a path while its first is still connecting waits for that
// connect and takes its result; other paths open meanwhile.
//
// Line time: every write (a data packet, the driver's own ACK, a SYN) occupies the line from
// when the one before it has left, for its bytes x the byte time ((1 start + data bits +
// parity + stop bits) / rate). A pty (no UART of its own) and a TCP line are paced only at a
// rate their path names; without one they do not wait.
//
// The device calls:
// - Send writes the packet's bytes as they are, and returns once they have left the line: by
//   the line's clock, and on a UART tty once its output queue is empty too (at most one more
//   packet's time). If the far end is then in the middle of a data packet whose length byte has
//   come, the call returns only when that packet has come whole (at most one packet's time):
//   the far end cannot put its ACK inside it. Never LINK_ERROR_COLLISION: a serial line is
//   full duplex, both ends may talk at once and nothing collides.
// - Receive reads the byte stream into packets by their first byte: 0x06/0x86 ACK (1 byte),
//   16 00 00 SYN (exactly: 0x16 followed by anything else is damage), 0xE0..0xEF and 0xF0
//   long-form data (length byte + 3), 0xF1..0xFF short-form data (low four bits + 2). One
//   packet per call, or ERROR_SEM_TIMEOUT after the receive time-out (50 ms unless set), but
//   not while a packet is on its way (at most one packet's wire time and a gap longer). The
//   buffer is bounded (4 KiB); what the far end sends faster waits in the system's buffers.
// - Gaps, in line time: a packet whose rest has not come for the fragment gap, max(32 byte
//   times, 30 ms) (60 ms on TCP), is damage; the line is quiet after the quiet gap, max(4 byte
//   times, 15 ms) (40 ms on TCP). Without a rate, the floors.
// - Damage: nothing is read from a damaged packet. After a bad point (a byte that starts no
//   packet, a complete packet whose length is impossible or whose 7-bit sum is wrong, a SYN
//   that is not 16 00 00, a stale fragment) the bytes are collected until the line is quiet;
//   then only a run of whole valid packets reaching exactly to the last byte is kept, if it
//   begins with a data packet within 8 bytes of the bad point, with a SYN anywhere after it
//   (the printer never sends its SYN again), or with a data packet or SYN at the declared end
//   of the packet whose sum failed (not an ACK: an inserted byte puts the checksum byte there).
//   The rest is dropped and counted (resyncDropped). A receive call does not time out while
//   bytes are being collected either, and a call that dropped more than line noise brings
//   between packets (16 bytes or more: a damaged packet) answers an empty packet (length 0,
//   counted in damageAnswers): the far end is talking, and the caller must not take the line
//   for quiet (a printer resending a packet the wire damages). A stray start
//   byte is looked past at the first quiet point: the packets behind it come a quiet gap
//   after their last byte. The cost: an ACK or packet that follows damage without a quiet
//   between is dropped, and the far end sends it again (a lost ACK becomes a resend of the
//   PC's packet).
// - Every valid data packet is acknowledged on the wire by the driver itself, with an ACK
//   carrying its sequence bit, just before the receive call hands it to the caller: a packet is
//   acknowledged only when it is kept. A corrupt packet is not acknowledged: the far end sends
//   it again.
// - When the line opens, the driver writes a SYN (below), so that a printer still numbering
//   from an earlier session does not take the first packet of this one for a repeat.
// - IOCTL_LINK_RESET_ACK writes a SYN (16 00 00) on which the printer restarts its receive
//   sequence; the printer's ACK of that SYN (the next 0x06 within the answer time below) is
//   consumed here and never reaches the caller as an ACK. The link resets after a message
//   failed, and a SYN the wire damaged would leave the printer inside that message, joining
//   the next message's packets to it: so the call returns once the SYN is answered, and until
//   then the line carries no data, as on a reopen (below). An unanswered SYN is sent again
//   (resetSynsRepeated), three SYNs in all; after the third the far end is taken for gone,
//   the call fails with ERROR_DEVICE_NOT_CONNECTED and the line is dropped and reopened. With
//   ";nosynanswer" the call returns once its SYN has left the line.
// - Power: kept in the driver, answered by IOCTL_LINK_CHECK_POWER (0 off, 1 on). On a tty with
//   modem-control lines, power on raises DTR and RTS and power off drops them; a pty and TCP
//   have none, and only the kept state changes. Traffic goes on either way.
// - IOCTL_LINK_RX_PATTERN, IOCTL_LINK_RX_END and IOCTL_LINK_DESKEW are recorded and traced: a
//   plain serial line has no such registers.
// - A line that breaks (the far end closes, a USB adapter is pulled, EIO, a reset TCP
//   connection) fails its calls with ERROR_DEVICE_NOT_CONNECTED; power and register calls keep
//   working on the kept state. Every later call tries to reopen the path, at most once per
//   250 ms (a receive waits out its time-out meanwhile, so nobody spins); a send or reset on a
//   broken line waits for the next try when it is due within those 250 ms, and takes its
//   result.
// - A line that comes back is a new line. The call that reopened it writes a SYN at once,
//   before anything else goes on it, and the next receive hands the caller a SYN, so that both
//   sides restart their numbering. The SYN's answer (the far end's 06; the printer's line rules
//   have it answer every SYN) must come within 500 ms plus one 258-byte packet's wire time at
//   the line's rate (769 ms at 9600, 2.65 s at 1200, 500 ms on a pty or TCP path without a
//   rate), counted from when the SYN has left the line. Until it has, the line carries no data: a send waits for it
//   (reading the line itself when no receive does); a receive hands on nothing, drops what
//   comes before the answer unacknowledged (counted: droppedBeforeAnswer) and ends at its
//   time-out with ERROR_DEVICE_NOT_CONNECTED. No answer in time: the far end is taken for no
//   printer (a process that holds the same pty number, whatever a dead symlink now names), the
//   send fails with ERROR_DEVICE_NOT_CONNECTED having written nothing, the connection is
//   dropped (unansweredSyns) and reopened later, so such a far end gets only SYNs. The path
//   option ";nosynanswer" is for a far end that answers no SYN (a byte-stream device that
//   simply takes packets): its reopened line carries data at once, behind the SYN. The first
//   open never waits for an answer.
// - A message in flight when the line broke ends failed; a later connection never carries its
//   rest. The driver keeps the last data packet it wrote, and whether an ACK with its sequence
//   bit came on the same connection. The first data packet the link sends on a later
//   connection is refused with ERROR_DEVICE_NOT_CONNECTED, nothing written (refusedSends), when
//     - that packet was acknowledged and began with 0xE0 (its message has more packets: the
//       link is going on with it), whatever the packet now sent; or
//     - that packet was not acknowledged and the packet now sent is the same bytes (the link's
//       resend of it).
//   Otherwise (the old message was complete, or the link gave an unacknowledged packet up and
//   began another) the packet goes out. The memory ends with the first data packet sent on the
//   later connection, refused or not, with every send call that fails (the link fails its
//   message on a device error, so its next packet begins a new one), and with a SYN of the
//   link's own (IOCTL_LINK_RESET_ACK or a 16 00 00 packet). The cost: a new message whose first
//   packet is byte for byte the unacknowledged one, begun after the link gave that one up
//   without a failed call between, is refused once.
// - Errors of the open, each with a trace line where the number alone does not tell:
//   ERROR_FILE_NOT_FOUND (no such tty), ERROR_ACCESS_DENIED (the tty's mode and group traced),
//   ERROR_SHARING_VIOLATION (locked by another process), ERROR_NOT_SUPPORTED (the path is not
//   a tty), ERROR_INVALID_PARAMETER (bad settings, a path too long, a loop of symlinks),
//   ERROR_BAD_NETPATH (unknown host), ERROR_CONNECTION_REFUSED, ERROR_TIMEOUT (no answer to the
//   connect within 2 s), ERROR_NETWORK_UNREACHABLE, ERROR_DEVICE_NOT_CONNECTED.

#include <cstdint>
#include <functional>
#include <string>

#include "capture/CaptureFile.h"
#include "win32/Win32.h"

#ifndef ERROR_BAD_NETPATH
#define ERROR_BAD_NETPATH 53L
#endif
#ifndef ERROR_CONNECTION_REFUSED
#define ERROR_CONNECTION_REFUSED 1225L
#endif
#ifndef ERROR_NETWORK_UNREACHABLE
#define ERROR_NETWORK_UNREACHABLE 1231L
#endif
#ifndef ERROR_TIMEOUT
#define ERROR_TIMEOUT 1460L
#endif

namespace linkdriver {

enum class LineKind { Tty, Tcp };

struct LineSettings {
    LineKind kind = LineKind::Tty;
    std::string path;  // tty
    unsigned baud = 115200;
    bool baudGiven = false;  // the path names the rate (a pty or TCP line is paced only then)
    int dataBits = 8;
    char parity = 'N';
    int stopBits = 1;
    std::string host;  // tcp
    std::string port;
    // The far end answers a SYN with 06 (the printer's line rules): a reopened line carries data
    // only once it has. False (";nosynanswer"): a far end that takes packets and answers no SYN.
    bool synAnswer = true;
};

// True when the driver serves the path (above); false with error in words when it is one of
// its paths but its settings are wrong, false with error empty when it is none of them.
bool ParseLinePath(const std::wstring& path, LineSettings* settings, std::string* error);

struct SerialLineCounters {
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    std::uint64_t packetsIn = 0;      // packets handed to the caller
    std::uint64_t acksSent = 0;       // the driver's own ACKs of data packets
    std::uint64_t garbageBytes = 0;   // every byte the receive side dropped
    std::uint64_t badChecksums = 0;
    std::uint64_t staleFragments = 0;
    std::uint64_t synAcksConsumed = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t badSyns = 0;         // 0x16 not followed by 00 00
    std::uint64_t resyncs = 0;         // bad points after which reading waited for a quiet line
    std::uint64_t resyncDropped = 0;   // of garbageBytes: bytes collected after a bad point, dropped
    std::uint64_t resyncKept = 0;      // packets kept from collected bytes (a whole valid run)
    std::uint64_t damageAnswers = 0;   // empty answers: a receive call dropped a damaged packet
    std::uint64_t droppedBeforeAnswer = 0;  // packets a reopened line brought before its SYN answer
    std::uint64_t unansweredSyns = 0;  // reopened lines dropped: their SYN had no answer in time
    std::uint64_t refusedSends = 0;    // packets refused: they continued a message the break ended
    std::uint64_t resetSynsRepeated = 0;  // a reset's SYNs sent again: the one before had no answer
};

struct SerialLineState {
    bool open = false;       // a handle holds the line
    bool connected = false;  // the byte stream is up
    bool modemLines = false;
    BYTE powerState = 0;
    DWORD rxPattern = 0;
    DWORD deskew = 0;
    unsigned rxEndCount = 0;
    unsigned resetAckCount = 0;
    SerialLineCounters counters;
};

// Makes CreateFileW open the driver's paths. Idempotent; registered in-process devices keep
// their paths.
void RegisterSerialLineDriver();
// The state of the line open under path (exactly as opened); false when none is open.
bool QuerySerialLine(const std::wstring& path, SerialLineState* state);
// The receive time-out of calls that begin after this (INFINITE is not accepted: a stop must
// be able to end a receive), for every line without one of its own.
void SetSerialLineReceiveTimeout(DWORD milliseconds);
// Where the driver's own lines go (the register calls, reconnects, refused opens) for every line
// without a sink of its own; none by default.
void SetSerialLineTrace(std::function<void(const std::string& line)> sink);
// A capture of every line this process opens that has no capture of its own, both directions as
// they cross the wire (the bytes written, and the bytes read, garbage included), cut into
// packets (capture/LineTap.h); an empty path ends it and writes out what it holds. False when
// the file cannot be created.
bool SetSerialLineCapture(const std::string& path, linkcapture::Format format);

// The same for one line: path is the line's path exactly as it is opened (QuerySerialLine's),
// and the setting holds for that line alone, open now or opened later, in place of the
// process-wide one. Several links in one process so keep their time-outs, traces and captures
// apart.
// - The receive time-out of calls that begin after this; INFINITE drops the line's own.
void SetSerialLineReceiveTimeout(const std::wstring& path, DWORD milliseconds);
// - The line's trace lines (its refused open's too); an empty sink drops the line's own.
void SetSerialLineTrace(const std::wstring& path, std::function<void(const std::string& line)> sink);
// - A capture of that line's bytes only; an empty file ends it (it writes out what it holds) and
//   the line's bytes go to the process-wide capture again. False when the file cannot be
//   created (a capture the line had goes on).
bool SetSerialLineCapture(const std::wstring& path, const std::string& file, linkcapture::Format format);

}  // namespace linkdriver
