/*
 * Answers the link's device calls over a byte stream, a tty or a TCP connection. IoControl
 * dispatches each request: sends go through Write, and receives loop in ReceiveCall between the
 * parser, poll and read. Both sides fetch the current stream from Connection, which reopens a lost
 * one at a limited rate, and report a failure to Broken, which drops it. Power state, register
 * values and counters live in m_state and so survive a reconnect. A SYN sent by the driver itself
 * is booked in m_synAcksOwed first, so that the receive loop can swallow its answer.
 */
#include "SerialLine.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "LineCapture.h"
#include "LineTrace.h"
#include "linkdriver/LinkDevice.h"

namespace linkdriver::detail {
namespace {

const BYTE kAck = 0x06;
// A data packet's last byte carries its sequence in this bit, and the ACK repeats it: a last byte
// of 0x83 is answered with 0x86, one of 0x03 with 0x06.
const BYTE kSequenceBit = 0x80;
const BYTE kSynPacket[LinePacketParser::kSynLength] = {0x16, 0x00, 0x00};
const std::chrono::milliseconds kReconnectInterval{250};
const std::chrono::milliseconds kConnectTimeout{2000};
const std::chrono::milliseconds kWriteTimeout{1000};
// How long after a SYN an ACK may still be taken for its answer. A later one goes to the caller
// like any other ACK.
const std::chrono::milliseconds kSynAckWindow{500};

// Atomic because it is set without any line's lock. A receive reads it once at its start, so a
// change takes effect from the next call on.
std::atomic<DWORD> g_receiveTimeoutMs{50};

// Characters outside ASCII become '?', which is good enough for trace lines but not for opening
// the path.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// The cast cuts off fractions, so one is added to keep poll from waking just before the deadline:
// 1.7 ms left gives 2. Less than a whole millisecond, or a deadline already past, gives 0, and
// poll then returns at once.
int MillisecondsUntil(SerialLine::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - SerialLine::Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
}

}  // namespace

void SetReceiveTimeoutMs(DWORD milliseconds) { g_receiveTimeoutMs = milliseconds; }

SerialLine::SerialLine(std::wstring path, LineSettings settings)
    : m_path(std::move(path)), m_name(Narrow(m_path)), m_settings(std::move(settings)) {}

// Lines longer than 255 characters are cut. Several callers hold m_stateLock here, so the sink
// must not call back into the line.
void SerialLine::Trace(const char* format, ...) {
    if (!LineTraceOn()) return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    LineTraceWrite("line " + m_name + ": " + text);
}

// Runs before the line is shared with any handle. Success means that the stream is open; a SYN
// that could not be written does not fail the open, and a stream that broke on it is reopened by a
// later call.
DWORD SerialLine::Connect() {
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<LineConnection> connection =
        LineConnection::Open(m_settings, Clock::now() + kConnectTimeout, &error);
    if (!connection) return error;
    std::unique_lock<std::mutex> guard(m_stateLock);
    m_connection = std::move(connection);
    m_state.connected = true;
    m_state.modemLines = m_connection->HasModemLines();
    // Power is off until the link switches it on.
    m_connection->SetModemLines(false);
    // The local pointer was moved from above, so it is filled again for use without the lock.
    // Write takes m_stateLock itself and would deadlock if the guard were still held.
    connection = m_connection;
    guard.unlock();
    // A printer still numbering from an earlier session would take the new session's first
    // packet for a repeat and drop it: a SYN restarts its receive sequence.
    m_synAcksOwed.fetch_add(1);
    m_synAckUntil = (Clock::now() + kSynAckWindow).time_since_epoch().count();
    if (Write(connection, kSynPacket, sizeof(kSynPacket)) != ERROR_SUCCESS) m_synAcksOwed.fetch_sub(1);
    return ERROR_SUCCESS;
}

// Three outcomes: the current stream, a freshly opened one, or null with *error set. The caller
// must not hold m_stateLock.
std::shared_ptr<LineConnection> SerialLine::Connection(Clock::time_point deadline, DWORD* error) {
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        if (m_connection) return m_connection;
        // Between tries the last error is returned at once, so that frequent calls do not hammer a
        // dead line with opens.
        if (Clock::now() < m_nextAttempt) {
            *error = m_lastError;
            return nullptr;
        }
        // Set before the open starts, so that a caller from the other side does not begin a second
        // one within the interval.
        m_nextAttempt = Clock::now() + kReconnectInterval;
    }
    // The open runs without the state lock (a connect takes its time); the read or write lock
    // of the caller keeps a second caller of the same kind out meanwhile.
    const Clock::time_point limit = std::min(deadline, Clock::now() + kConnectTimeout);
    std::shared_ptr<LineConnection> connection = LineConnection::Open(m_settings, limit, error);
    std::lock_guard<std::mutex> guard(m_stateLock);
    // The stream just opened here is let go, and both sides carry on with the one already stored.
    if (m_connection) return m_connection;  // the other side of the line got there first
    if (!connection) {
        // The handle is already open, so a path that has vanished is reported as a lost device and
        // not as a missing file.
        m_lastError = *error == ERROR_FILE_NOT_FOUND ? ERROR_DEVICE_NOT_CONNECTED : *error;
        *error = m_lastError;
        return nullptr;
    }
    m_connection = connection;
    m_state.connected = true;
    ++m_state.counters.reconnects;
    // A new stream knows nothing of the earlier power calls, so the kept state is applied again.
    m_connection->SetModemLines(m_state.powerState == 1);
    // Picked up by the next ReceiveCall, which starts the new session towards both the printer and
    // the caller.
    m_synToCaller = true;
    Trace("reopened");
    return connection;
}

void SerialLine::Broken(const std::shared_ptr<LineConnection>& connection, DWORD error) {
    std::lock_guard<std::mutex> guard(m_stateLock);
    // A thread may report a stream that the other side has already replaced. Without this test its
    // late error would tear down the new, working one.
    if (m_connection != connection) return;
    m_connection.reset();
    m_state.connected = false;
    m_lastError = error;
    m_nextAttempt = Clock::now() + kReconnectInterval;
    Trace("broken (error %u)", static_cast<unsigned>(error));
}

// Sends the bytes as one unit under the write lock, then updates the books after releasing it. The
// shared pointer keeps the stream alive even if another thread drops it meanwhile.
DWORD SerialLine::Write(const std::shared_ptr<LineConnection>& connection, const BYTE* bytes,
                        size_t count) {
    DWORD error;
    {
        std::lock_guard<std::mutex> guard(m_writeLock);
        error = connection->WriteAll(bytes, count, Clock::now() + kWriteTimeout);
    }
    if (error == ERROR_SUCCESS) {
        CaptureLineBytes(linkcapture::Direction::ToPrinter, bytes, count);
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_state.counters.bytesOut += count;
    } else if (error != ERROR_SEM_TIMEOUT) {
        // A time-out leaves the stream in place, as a slow peer is not a lost one. Other errors
        // drop it, and the next call tries to reopen.
        Broken(connection, error);
    }
    return error;
}

// *returned starts at zero, so calls without output and calls that fail early report no bytes.
DWORD SerialLine::IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                            DWORD* returned) {
    *returned = 0;
    switch (code) {
        case IOCTL_LINK_SEND_PACKET:
            return SendCall(in, inSize);
        case IOCTL_LINK_RECEIVE_PACKET:
            return ReceiveCall(out, outSize, returned);
        case IOCTL_LINK_CHECK_POWER: {
            if (out == nullptr || outSize < 1) return ERROR_INSUFFICIENT_BUFFER;
            std::lock_guard<std::mutex> guard(m_stateLock);
            *static_cast<BYTE*>(out) = m_state.powerState;
            *returned = 1;
            return ERROR_SUCCESS;
        }
        case IOCTL_LINK_POWER_ON:
            return Power(1);
        case IOCTL_LINK_POWER_OFF:
            return Power(0);
        case IOCTL_LINK_RESET_ACK:
            return ResetAck();
        case IOCTL_LINK_RX_PATTERN:
            // Taking the address needs no lock, since Register writes through it under
            // m_stateLock.
            return Register("rx pattern", &m_state.rxPattern, in, inSize);
        case IOCTL_LINK_DESKEW:
            return Register("deskew", &m_state.deskew, in, inSize);
        case IOCTL_LINK_RX_END: {
            std::lock_guard<std::mutex> guard(m_stateLock);
            ++m_state.rxEndCount;
            Trace("rx end recorded (a serial line has no such register)");
            return ERROR_SUCCESS;
        }
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

// The value is put together byte by byte, low byte first, so neither the alignment of the input
// nor the byte order of the host matters: 34 12 00 00 gives 0x1234.
DWORD SerialLine::Register(const char* name, DWORD* slot, const void* in, DWORD inSize) {
    if (in == nullptr || inSize < 4) return ERROR_INVALID_PARAMETER;
    const BYTE* bytes = static_cast<const BYTE*>(in);
    const DWORD value = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
                        static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
    std::lock_guard<std::mutex> guard(m_stateLock);
    *slot = value;
    Trace("%s 0x%x recorded (a serial line has no such register)", name, static_cast<unsigned>(value));
    return ERROR_SUCCESS;
}

// Succeeds even when the line has no modem lines or refuses the change, because the kept state is
// what IOCTL_LINK_CHECK_POWER reports.
DWORD SerialLine::Power(BYTE state) {
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_state.powerState = state;
    // A broken line keeps the state and applies it when it is back.
    if (m_connection && m_connection->HasModemLines() && !m_connection->SetModemLines(state == 1)) {
        Trace("power %s: DTR/RTS refused (errno %d)", state ? "on" : "off", errno);
    }
    return ERROR_SUCCESS;
}

// Returns once the bytes are written; the printer's ACK comes back through a later receive. The
// request is copied out first because the caller's buffer need not be aligned for DRIVER_PACKET.
DWORD SerialLine::SendCall(const void* in, DWORD inSize) {
    if (in == nullptr || inSize < sizeof(DRIVER_PACKET)) return ERROR_INVALID_PARAMETER;
    DRIVER_PACKET request;
    std::memcpy(&request, in, sizeof(request));
    // ulLength comes from the caller and sets how much of ucData is sent, so it is bounded before
    // use. An empty packet is refused as well.
    if (request.ulLength == 0 || request.ulLength > DRIVER_PACKET_DATA_SIZE) return ERROR_INVALID_PARAMETER;
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<LineConnection> connection = Connection(Clock::now() + kConnectTimeout, &error);
    if (!connection) return error;
    return Write(connection, request.ucData, request.ulLength);
}

// Restarts the printer's receive sequence with a SYN. The call does not wait for the answer, which
// the receive loop takes off the stream.
DWORD SerialLine::ResetAck() {
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<LineConnection> connection = Connection(Clock::now() + kConnectTimeout, &error);
    if (!connection) return error;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        ++m_state.resetAckCount;
    }
    // Owed before the SYN goes out: the answer may be read before Write returns.
    m_synAcksOwed.fetch_add(1);
    m_synAckUntil = (Clock::now() + kSynAckWindow).time_since_epoch().count();
    error = Write(connection, kSynPacket, sizeof(kSynPacket));
    // A SYN that failed to go out is owed no answer. A debt left standing could swallow a genuine
    // ACK.
    if (error != ERROR_SUCCESS) m_synAcksOwed.fetch_sub(1);
    return error;
}

// Wraps the packet in a zeroed DRIVER_PACKET, so no stale bytes follow the data. out must hold a
// whole DRIVER_PACKET, which ReceiveCall has checked, and length must fit into ucData.
DWORD SerialLine::AnswerPacket(const BYTE* packet, size_t length, void* out, DWORD* returned) {
    DRIVER_PACKET answer{};
    std::memcpy(answer.ucData, packet, length);
    answer.ulLength = static_cast<DWORD>(length);
    std::memcpy(out, &answer, sizeof(answer));
    *returned = sizeof(answer);
    std::lock_guard<std::mutex> guard(m_stateLock);
    ++m_state.counters.packetsIn;
    return ERROR_SUCCESS;
}

// One deadline covers the wait for the turn, a reopen and all polls. Each pass of the loop gets
// the stream, hands out what the parser already holds, and waits for more bytes only if there was
// nothing to deliver.
DWORD SerialLine::ReceiveCall(void* out, DWORD outSize, DWORD* returned) {
    if (out == nullptr || outSize < sizeof(DRIVER_PACKET)) return ERROR_INSUFFICIENT_BUFFER;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(g_receiveTimeoutMs.load());
    if (!TakeReadTurn(deadline)) return ERROR_SEM_TIMEOUT;
    // Gives the turn back on every return below; a turn that was kept would block later receives
    // and State.
    struct Turn {
        SerialLine* line;
        ~Turn() { line->GiveReadTurn(); }
    } turn{this};

    BYTE packet[LinePacketParser::kMaxPacket];
    for (;;) {
        DWORD error = ERROR_SUCCESS;
        std::shared_ptr<LineConnection> connection = Connection(deadline, &error);
        if (!connection) {
            // Half a packet from the lost stream must not be joined to the first bytes of the next
            // one.
            m_parser.Clear();
            // Nobody spins on a broken line: the call ends at its time-out, with the reason.
            std::this_thread::sleep_until(deadline);
            return error;
        }
        bool reopened = false;
        {
            std::lock_guard<std::mutex> guard(m_stateLock);
            // Reads and clears the flag in one step under the lock, so one reopen is announced to
            // the caller once.
            std::swap(reopened, m_synToCaller);
        }
        if (reopened) {
            m_parser.Clear();
            m_synAcksOwed.fetch_add(1);
            m_synAckUntil = (Clock::now() + kSynAckWindow).time_since_epoch().count();
            if (Write(connection, kSynPacket, sizeof(kSynPacket)) != ERROR_SUCCESS) m_synAcksOwed.fetch_sub(1);
            // The caller gets a SYN made here, as if the far end had sent it, and so learns that
            // the sequence starts afresh.
            return AnswerPacket(kSynPacket, sizeof(kSynPacket), out, returned);
        }

        size_t length = 0;
        LinePacketKind kind = LinePacketKind::Data;
        // The buffer is emptied before poll, which knows nothing of packets that an earlier read
        // already brought in.
        while (m_parser.Next(packet, &length, &kind, Clock::now())) {
            if (kind == LinePacketKind::Ack && packet[0] == kAck && m_synAcksOwed.load() > 0) {
                // The debt is paid even by a late ACK. Within the window the ACK is dropped here,
                // as the caller never sent that SYN; after it the ACK is passed on.
                m_synAcksOwed.fetch_sub(1);
                if (Clock::now().time_since_epoch().count() <= m_synAckUntil.load()) {
                    std::lock_guard<std::mutex> guard(m_stateLock);
                    ++m_state.counters.synAcksConsumed;
                    continue;
                }
            }
            if (kind == LinePacketKind::Data) {
                const BYTE ack = static_cast<BYTE>(kAck | (packet[length - 1] & kSequenceBit));
                if (Write(connection, &ack, 1) == ERROR_SUCCESS) {
                    std::lock_guard<std::mutex> guard(m_stateLock);
                    ++m_state.counters.acksSent;
                }
                // Handed on even when the ACK could not go out: the far end sends it again and
                // the link drops the repeat.
            }
            return AnswerPacket(packet, length, out, returned);
        }

        const Clock::time_point now = Clock::now();
        if (now >= deadline) return ERROR_SEM_TIMEOUT;
        Clock::time_point wakeAt = deadline;
        if (m_parser.HasFragment() && m_parser.FragmentDeadline() < wakeAt) {
            // Waking at the fragment's own deadline lets the parser look at it again with the
            // clock past that point. The extra millisecond keeps an overdue fragment from turning
            // the loop into a busy spin.
            wakeAt = std::max(m_parser.FragmentDeadline(), now + std::chrono::milliseconds(1));
        }
        pollfd waiting{connection->Descriptor(), POLLIN, 0};
        const int ready = poll(&waiting, 1, MillisecondsUntil(wakeAt));
        if (ready < 0) {
            if (errno == EINTR) continue;
            Broken(connection, ERROR_GEN_FAILURE);
            return ERROR_DEVICE_NOT_CONNECTED;
        }
        // Either the deadline or the fragment's limit has passed; the next pass checks the parser
        // and the clock to find out which.
        if (ready == 0) continue;
        size_t room = 0;
        BYTE* space = m_parser.FreeSpace(&room);
        const ssize_t got = read(connection->Descriptor(), space, room);
        if (got > 0) {
            CaptureLineBytes(linkcapture::Direction::ToPc, space, static_cast<size_t>(got));
            m_parser.Commit(static_cast<size_t>(got), Clock::now());
            std::lock_guard<std::mutex> guard(m_stateLock);
            m_state.counters.bytesIn += static_cast<std::uint64_t>(got);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // End of stream (the peer closed) or EIO (a pty whose master has gone, a tty unplugged).
        const DWORD lost = got == 0 ? ERROR_DEVICE_NOT_CONNECTED : Win32ErrorOf(errno);
        Broken(connection, lost);
        m_parser.Clear();
        return ERROR_DEVICE_NOT_CONNECTED;
    }
}

// A deadline of time_point::max() means waiting without limit, as State does. On true the caller
// owns the parser and must call GiveReadTurn.
bool SerialLine::TakeReadTurn(Clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(m_readLock);
    if (deadline == Clock::time_point::max()) {
        m_readTurnFree.wait(guard, [&] { return !m_reading; });
    } else if (!m_readTurnFree.wait_until(guard, deadline, [&] { return !m_reading; })) {
        return false;
    }
    m_reading = true;
    return true;
}

void SerialLine::GiveReadTurn() {
    {
        std::lock_guard<std::mutex> guard(m_readLock);
        m_reading = false;
    }
    // One waiter is enough, since a single thread can have the turn.
    m_readTurnFree.notify_one();
}

SerialLineState SerialLine::State() {
    SerialLineState state;
    {
        // Copied and released before the read turn is requested: a receive takes m_stateLock while
        // it has the turn, so waiting for the turn with the lock held would deadlock.
        std::lock_guard<std::mutex> guard(m_stateLock);
        state = m_state;
    }
    // The parser's counters are read in a read turn; a receive in progress holds it for at most
    // its time-out.
    TakeReadTurn(Clock::time_point::max());
    const ParserCounters parsed = m_parser.Counters();
    GiveReadTurn();
    state.counters.garbageBytes = parsed.garbageBytes;
    state.counters.badChecksums = parsed.badChecksums;
    state.counters.staleFragments = parsed.staleFragments;
    state.open = true;
    return state;
}

}  // namespace linkdriver::detail
