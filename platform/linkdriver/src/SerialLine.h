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
//
// The lock analysis (clang's -Wthread-safety) checks these rules: the members name the lock
// that guards them, and each function the locks it needs or takes itself. The read turn is a
// capability of its own (m_readTurn) that guards the parser. What the analysis cannot see is
// the turn's flag: the turn is held from a claim (m_reading set under m_readLock, by
// TakeReadTurn or by AwaitAnswer) to GiveReadTurn, and the code says so by a ReadTurnHeld
// scope right after each claim; that a claim and its scope go together, and that no two
// threads claim at once, rests on m_reading, not on the analysis. The order of the locks is
// checked too (clang's beta checks, which the clang build turns on).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "LineConnection.h"
#include "LinePathSettings.h"
#include "LinePacketParser.h"
#include "TransmitClock.h"
#include "linkdriver/LinkDevice.h"
#include "linkdriver/SerialLineDriver.h"
#include "win32/Mutex.h"

namespace linkdriver::detail {

class SerialLine {
public:
    using Clock = std::chrono::steady_clock;
    SerialLine(std::wstring path, LineSettings settings);
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // The first handle's open: the line must come up now, or the open fails.
    DWORD Connect() LL_EXCLUDES(m_stateLock, m_writeLock);
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* returned);
    SerialLineState State() LL_EXCLUDES(m_stateLock);
    // Ends the receive that thread is making (CancelSynchronousIo), waiting for the read turn,
    // on the line or for a reopen: it returns ERROR_OPERATION_ABORTED.
    void CancelCall(DWORD thread) LL_EXCLUDES(m_readLock);
    // A second open of the path refused: the line is in use.
    void TraceRefusedShare(bool exclusive);

private:
    DWORD SendCall(const void* in, DWORD inSize);
    DWORD SendOnLine(const BYTE* bytes, size_t length);
    DWORD ReceiveCall(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
    // True, the mark then gone, when the calling thread's receive is cancelled.
    bool TakeCancel() LL_EXCLUDES(m_readLock);
    // A receive on a broken line: waits until the deadline or the next reopen try; true when
    // cancelled meanwhile.
    bool WaitForReopen(Clock::time_point deadline) LL_EXCLUDES(m_readLock, m_stateLock);
    // The read turn held: reads the line until a packet is there for the caller (copied to
    // packet, *length set), the deadline, or the line breaks. answerOnly: only until the
    // connection's SYN answer has come (ERROR_SUCCESS with *length 0), reading on no further.
    DWORD ReadLine(Clock::time_point deadline, bool answerOnly, BYTE* packet, size_t* length)
        LL_REQUIRES(m_readTurn) LL_EXCLUDES(m_readLock, m_writeLock, m_stateLock);
    DWORD ResetAck();
    DWORD Power(BYTE state) LL_EXCLUDES(m_stateLock);
    DWORD Register(const char* name, DWORD* slot, const void* in, DWORD inSize) LL_EXCLUDES(m_stateLock);

    // The connection, reopened when it broke and a try is due; null with *error otherwise.
    std::shared_ptr<LineConnection> Connection(Clock::time_point deadline, DWORD* error)
        LL_EXCLUDES(m_readLock, m_writeLock, m_stateLock);
    // The same for a send or a reset: on a broken line it waits for the next reopen try when
    // that is due within the reopen interval, and takes its result.
    std::shared_ptr<LineConnection> ConnectionToWrite(DWORD* error);
    // Drops connection if it is still the current one (another thread may have reopened).
    void Broken(const std::shared_ptr<LineConnection>& connection, DWORD error) LL_EXCLUDES(m_readLock, m_stateLock);
    bool IsCurrent(const std::shared_ptr<LineConnection>& connection) LL_EXCLUDES(m_stateLock);

    // The SYN answer of a reopened line: until it has come the line carries no data.
    // How long the answer may take, from when the SYN has left: it may wait behind the packet
    // the far end is sending.
    std::chrono::nanoseconds AnswerWindow(const LineConnection& connection) const;
    // True while connection awaits its answer; *by (when given) is until when.
    // *forReset (when given): the answer awaited is a reset's, not a reopened line's.
    bool AnswerAwaited(const LineConnection& connection, Clock::time_point* by = nullptr,
                       bool* forReset = nullptr) LL_EXCLUDES(m_readLock);
    void Answered(const LineConnection& connection) LL_EXCLUDES(m_readLock);
    // No answer in time: the far end is taken for no printer, and the connection dropped.
    void Unanswered(const std::shared_ptr<LineConnection>& connection) LL_EXCLUDES(m_readLock, m_stateLock);
    // A send's wait for the answer, reading the line itself while no receive does; false when
    // the connection is no longer the line's (dropped for want of an answer, or broken).
    // byReset: the reset's own wait, which ends false at the answer time and leaves the
    // connection be (the reset sends its SYN again or gives up); a send's wait drops a reopened
    // connection whose answer did not come, and waits on through a reset's repeats.
    bool AwaitAnswer(const std::shared_ptr<LineConnection>& connection, bool byReset = false)
        LL_EXCLUDES(m_readTurn, m_readLock, m_writeLock, m_stateLock);

    // The message in flight when a line broke: what the last data packet written was, so that
    // a later connection carries neither its continuation nor its resend.
    void RecordSent(const BYTE* bytes, size_t length, const LineConnection& connection) LL_EXCLUDES(m_stateLock);
    void NoteAck(BYTE ack, const LineConnection& connection) LL_EXCLUDES(m_stateLock);
    void ForgetSent() LL_EXCLUDES(m_stateLock);
    // True (the memory then gone) when the packet about to go out on connection continues or
    // resends a message begun on an earlier one.
    bool ContinuesBrokenMessage(const BYTE* bytes, size_t length, const LineConnection& connection)
        LL_EXCLUDES(m_stateLock);
    // *leaves (when given): when the bytes will have left the line by its transmit clock.
    // Writes a SYN whose answer (the far end's 06) is owed and consumed within the window,
    // counted from when the SYN has left the line; *leaves is when that is.
    DWORD WriteSyn(const std::shared_ptr<LineConnection>& connection, Clock::time_point* leaves)
        LL_EXCLUDES(m_writeLock, m_stateLock);
    DWORD Write(const std::shared_ptr<LineConnection>& connection, const BYTE* bytes, size_t count,
                Clock::time_point* leaves = nullptr) LL_EXCLUDES(m_writeLock, m_stateLock);
    // Returns once a packet written to leave at leaves has left the line, and the packet the
    // far end is sending meanwhile has come whole: its ACK cannot come before.
    void WaitForLine(const LineConnection& connection, Clock::time_point leaves);
    // Reads what the system holds for the line into the parser; *judgeAt is the time up to
    // which the line is known to have been silent after the last byte read. hungUp: the wait
    // before saw the line hang up, so that no bytes means no more.
    DWORD ReadWaiting(LineConnection& connection, bool hungUp, Clock::time_point* judgeAt)
        LL_REQUIRES(m_readTurn) LL_EXCLUDES(m_stateLock);
    // The parser's counters and the end of the packet it is receiving, for the other threads
    // (the read turn held).
    void PublishParser() LL_REQUIRES(m_readTurn) LL_EXCLUDES(m_stateLock);
    DWORD AnswerPacket(const BYTE* packet, size_t length, void* out, DWORD* returned) LL_EXCLUDES(m_stateLock);
    void Trace(const char* format, ...);

    const std::wstring m_path;
    const std::string m_name;  // the path for trace lines
    const LineSettings m_settings;
    // The path's own time-out, trace and capture (the process-wide ones where it has none).
    const std::shared_ptr<LinePathSettings> m_own;

    // The read turn: a flag and a condition rather than a timed mutex, whose timed lock the
    // thread sanitizer cannot follow. TakeReadTurn claims it (false: not by the deadline).
    bool TakeReadTurn(Clock::time_point deadline) LL_EXCLUDES(m_readTurn, m_readLock);
    void GiveReadTurn() LL_RELEASE(m_readTurn) LL_EXCLUDES(m_readLock);
    // The read turn to the lock analysis: it holds nothing itself (see the top of the file).
    class LL_CAPABILITY("read turn") ReadTurn {
    public:
        void Claimed() LL_ACQUIRE() {}
        void Given() LL_RELEASE() {}
    };
    // The turn just claimed, held to the end of the scope and then given back.
    class LL_SCOPED_CAPABILITY ReadTurnHeld {
    public:
        explicit ReadTurnHeld(SerialLine& line) LL_ACQUIRE(line.m_readTurn) : m_line(line) {
            m_line.m_readTurn.Claimed();
        }
        ~ReadTurnHeld() LL_RELEASE() { m_line.GiveReadTurn(); }
        ReadTurnHeld(const ReadTurnHeld&) = delete;
        ReadTurnHeld& operator=(const ReadTurnHeld&) = delete;

    private:
        SerialLine& m_line;
    };
    ReadTurn m_readTurn;
    ll::Mutex m_readLock LL_ACQUIRED_BEFORE(m_writeLock, m_stateLock);
    std::condition_variable m_readTurnFree;
    bool m_reading LL_GUARDED_BY(m_readLock) = false;
    // The serial of the connection awaiting its answer.
    std::uint64_t m_awaitingAnswer LL_GUARDED_BY(m_readLock) = 0;
    Clock::time_point m_answerBy LL_GUARDED_BY(m_readLock){};
    bool m_answerForReset LL_GUARDED_BY(m_readLock) = false;  // the awaited answer is a reset's
    // The threads whose receive is cancelled; a thread's mark goes at its next receive.
    std::set<DWORD> m_cancelled LL_GUARDED_BY(m_readLock);
    // What a receive's wait on the line watches too: a cancel sets it.
    LineWake m_wake;
    LinePacketParser m_parser LL_GUARDED_BY(m_readTurn);
    // The connection whose bytes the parser holds.
    std::uint64_t m_parserSerial LL_GUARDED_BY(m_readTurn) = 0;
    // The parser's dropped bytes as the last receive call ended. A call that sees more dropped
    // since than line noise brings (kDamageAnswerBytes) answers an empty packet: a damaged
    // packet was on the line, and the link must not take the line for quiet.
    std::uint64_t m_droppedAnswered LL_GUARDED_BY(m_readTurn) = 0;
    ll::Mutex m_writeLock LL_ACQUIRED_BEFORE(m_stateLock);
    TransmitClock m_transmit LL_GUARDED_BY(m_writeLock);
    ll::Mutex m_stateLock;
    std::shared_ptr<LineConnection> m_connection LL_GUARDED_BY(m_stateLock);  // null while broken
    Clock::time_point m_nextAttempt LL_GUARDED_BY(m_stateLock){};
    DWORD m_lastError LL_GUARDED_BY(m_stateLock) = ERROR_DEVICE_NOT_CONNECTED;
    // A reopen is under way (the others wait it out).
    bool m_reopening LL_GUARDED_BY(m_stateLock) = false;
    bool m_synToCaller LL_GUARDED_BY(m_stateLock) = false;  // a reopened line owes the caller a SYN
    struct SentPacket {
        BYTE bytes[DRIVER_PACKET_DATA_SIZE];
        size_t length = 0;  // 0: nothing remembered
        bool acked = false;
        std::uint64_t serial = 0;  // the connection it went out on
    };
    SentPacket m_lastSent LL_GUARDED_BY(m_stateLock);
    SerialLineState m_state LL_GUARDED_BY(m_stateLock);  // counters partly from the parser
    // The SYN-ACKs still owed by the far end, and until when one is taken for such.
    std::atomic<int> m_synAcksOwed{0};
    std::atomic<Clock::rep> m_synAckUntil{0};
    // When the data packet the receive side is taking in will have come whole (0: none is).
    std::atomic<Clock::rep> m_incomingEnd{0};
};

}  // namespace linkdriver::detail
