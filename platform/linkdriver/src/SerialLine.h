#pragma once
// One serial line, shared by every handle opened on its path: the byte stream, the parser, the
// kept power and register state, the device calls.
//
// Locks: the read turn (m_reading under m_readLock, waited for with a time limit) is held by
// the one receive in progress across its wait, and guards the parser; m_writeLock is held
// across one whole write, so that an ACK from the receiving thread never lands inside a packet
// from the sending one, and guards the transmit clock; m_stateLock guards the connection
// pointer and the kept state and is held only briefly, never across a wait. Order: read, then
// write, then state. No lock is held while a send waits for its line time. m_readLock also
// guards which connection still awaits its SYN answer; m_readTurnFree tells both a free read
// turn and an answer that has come.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "LineConnection.h"
#include "LinePacketParser.h"
#include "TransmitClock.h"
#include "linkdriver/LinkDevice.h"
#include "linkdriver/SerialLineDriver.h"

namespace linkdriver::detail {

class SerialLine {
public:
    using Clock = std::chrono::steady_clock;
    SerialLine(std::wstring path, LineSettings settings);

    // The first handle's open: the line must come up now, or the open fails.
    DWORD Connect();
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* returned);
    SerialLineState State();

private:
    DWORD SendCall(const void* in, DWORD inSize);
    DWORD SendOnLine(const BYTE* bytes, size_t length);
    DWORD ReceiveCall(void* out, DWORD outSize, DWORD* returned);
    // The read turn held: reads the line until a packet is there for the caller (copied to
    // packet, *length set), the deadline, or the line breaks. answerOnly: only until the
    // connection's SYN answer has come (ERROR_SUCCESS with *length 0), reading on no further.
    DWORD ReadLine(Clock::time_point deadline, bool answerOnly, BYTE* packet, size_t* length);
    DWORD ResetAck();
    DWORD Power(BYTE state);
    DWORD Register(const char* name, DWORD* slot, const void* in, DWORD inSize);

    // The connection, reopened when it broke and a try is due; null with *error otherwise.
    std::shared_ptr<LineConnection> Connection(Clock::time_point deadline, DWORD* error);
    // The same for a send or a reset: on a broken line it waits for the next reopen try when
    // that is due within the reopen interval, and takes its result.
    std::shared_ptr<LineConnection> ConnectionToWrite(DWORD* error);
    // Drops connection if it is still the current one (another thread may have reopened).
    void Broken(const std::shared_ptr<LineConnection>& connection, DWORD error);
    bool IsCurrent(const std::shared_ptr<LineConnection>& connection);

    // The SYN answer of a reopened line: until it has come the line carries no data.
    // How long the answer may take, from when the SYN has left: it may wait behind the packet
    // the far end is sending.
    std::chrono::nanoseconds AnswerWindow(const LineConnection& connection) const;
    // True while connection awaits its answer; *by (when given) is until when.
    // *forReset (when given): the answer awaited is a reset's, not a reopened line's.
    bool AnswerAwaited(const LineConnection& connection, Clock::time_point* by = nullptr,
                       bool* forReset = nullptr);
    void Answered(const LineConnection& connection);
    // No answer in time: the far end is taken for no printer, and the connection dropped.
    void Unanswered(const std::shared_ptr<LineConnection>& connection);
    // A send's wait for the answer, reading the line itself while no receive does; false when
    // the connection is no longer the line's (dropped for want of an answer, or broken).
    // byReset: the reset's own wait, which ends false at the answer time and leaves the
    // connection be (the reset sends its SYN again or gives up); a send's wait drops a reopened
    // connection whose answer did not come, and waits on through a reset's repeats.
    bool AwaitAnswer(const std::shared_ptr<LineConnection>& connection, bool byReset = false);

    // The message in flight when a line broke: what the last data packet written was, so that
    // a later connection carries neither its continuation nor its resend.
    void RecordSent(const BYTE* bytes, size_t length, const LineConnection& connection);
    void NoteAck(BYTE ack, const LineConnection& connection);
    void ForgetSent();
    // True (the memory then gone) when the packet about to go out on connection continues or
    // resends a message begun on an earlier one.
    bool ContinuesBrokenMessage(const BYTE* bytes, size_t length, const LineConnection& connection);
    // *leaves (when given): when the bytes will have left the line by its transmit clock.
    // Writes a SYN whose answer (the far end's 06) is owed and consumed within the window,
    // counted from when the SYN has left the line; *leaves is when that is.
    DWORD WriteSyn(const std::shared_ptr<LineConnection>& connection, Clock::time_point* leaves);
    DWORD Write(const std::shared_ptr<LineConnection>& connection, const BYTE* bytes, size_t count,
                Clock::time_point* leaves = nullptr);
    // Returns once a packet written to leave at leaves has left the line, and the packet the
    // far end is sending meanwhile has come whole: its ACK cannot come before.
    void WaitForLine(const LineConnection& connection, Clock::time_point leaves);
    // Reads what the system holds for the line into the parser; *judgeAt is the time up to
    // which the line is known to have been silent after the last byte read. hungUp: the wait
    // before saw the line hang up, so that no bytes means no more.
    DWORD ReadWaiting(const LineConnection& connection, bool hungUp, Clock::time_point* judgeAt);
    // The parser's counters and the end of the packet it is receiving, for the other threads
    // (the read turn held).
    void PublishParser();
    DWORD AnswerPacket(const BYTE* packet, size_t length, void* out, DWORD* returned);
    void Trace(const char* format, ...);

    const std::wstring m_path;
    const std::string m_name;  // the path for trace lines
    const LineSettings m_settings;

    // The read turn: a flag and a condition rather than a timed mutex, whose timed lock the
    // thread sanitizer cannot follow.
    bool TakeReadTurn(Clock::time_point deadline);
    void GiveReadTurn();
    std::mutex m_readLock;
    std::condition_variable m_readTurnFree;
    bool m_reading = false;             // m_readLock
    std::uint64_t m_awaitingAnswer = 0;  // m_readLock: the serial of the connection awaiting it
    Clock::time_point m_answerBy{};      // m_readLock
    bool m_answerForReset = false;       // m_readLock: the awaited answer is a reset's
    LinePacketParser m_parser;          // the read turn
    std::uint64_t m_parserSerial = 0;   // the read turn: the connection whose bytes it holds
    std::mutex m_writeLock;
    TransmitClock m_transmit;  // m_writeLock
    std::mutex m_stateLock;
    std::shared_ptr<LineConnection> m_connection;  // m_stateLock; null while broken
    Clock::time_point m_nextAttempt{};             // m_stateLock
    DWORD m_lastError = ERROR_DEVICE_NOT_CONNECTED;  // m_stateLock
    bool m_reopening = false;    // m_stateLock: a reopen is under way (the others wait it out)
    bool m_synToCaller = false;  // m_stateLock: a reopened line owes the caller a SYN
    struct SentPacket {
        BYTE bytes[DRIVER_PACKET_DATA_SIZE];
        size_t length = 0;  // 0: nothing remembered
        bool acked = false;
        std::uint64_t serial = 0;  // the connection it went out on
    };
    SentPacket m_lastSent;       // m_stateLock
    SerialLineState m_state;     // m_stateLock (counters partly from the parser)
    // The SYN-ACKs still owed by the far end, and until when one is taken for such.
    std::atomic<int> m_synAcksOwed{0};
    std::atomic<Clock::rep> m_synAckUntil{0};
    // When the data packet the receive side is taking in will have come whole (0: none is).
    std::atomic<Clock::rep> m_incomingEnd{0};
};

}  // namespace linkdriver::detail
