#include "SerialLine.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "LineCapture.h"
#include "LinePathSettings.h"
#include "LineTrace.h"
#include "linkdriver/LinkDevice.h"

namespace linkdriver::detail {
namespace {

const BYTE kAck = 0x06;
const BYTE kSequenceBit = 0x80;
const BYTE kSynPacket[LinePacketParser::kSynLength] = {0x16, 0x00, 0x00};
const std::chrono::milliseconds kReconnectInterval{250};
const std::chrono::milliseconds kConnectTimeout{2000};
const std::chrono::milliseconds kWriteTimeout{1000};
// The far end's answer to a SYN comes within this, and one long packet's time more at the
// line's rate (it may be sending one when the SYN comes).
const std::chrono::milliseconds kSynAnswerTime{500};
// SYNs of a reset before its far end is taken for gone.
const int kResetSynTries = 3;
const BYTE kDataMore = 0xE0;  // a data packet with more of its message behind it

// A read burst no longer than this is taken before the parser looks at the bytes, so that a
// line that never stops (bytes at 921600 into a reader that is busy) cannot hold the call.
const int kReadsPerLook = 16;
// More dropped bytes than line noise brings between two packets (a few bytes): a damaged packet.
const std::uint64_t kDamageAnswerBytes = 16;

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

SerialLine::Clock::rep Stamp(SerialLine::Clock::time_point when) { return when.time_since_epoch().count(); }

}  // namespace

void SetReceiveTimeoutMs(DWORD milliseconds) { g_receiveTimeoutMs = milliseconds; }
DWORD DefaultReceiveTimeoutMs() { return g_receiveTimeoutMs.load(); }

SerialLine::SerialLine(std::wstring path, LineSettings settings)
    : m_path(std::move(path)),
      m_name(Narrow(m_path)),
      m_settings(std::move(settings)),
      m_own(SettingsOfPath(m_path)) {}

SerialLine::~SerialLine() = default;

void SerialLine::CancelCall(DWORD thread) {
    {
        ll::LockGuard guard(m_readLock);
        m_cancelled.insert(thread);
    }
    m_readTurnFree.notify_all();
    // Wakes the receive in its wait on the line.
    m_wake.Set();
}

bool SerialLine::TakeCancel() {
    ll::LockGuard guard(m_readLock);
    return m_cancelled.erase(GetCurrentThreadId()) != 0;
}

bool SerialLine::WaitForReopen(Clock::time_point deadline) {
    Clock::time_point next;
    {
        ll::LockGuard guard(m_stateLock);
        next = m_nextAttempt;
    }
    const Clock::time_point until = std::min(deadline, std::max(next, Clock::now() + std::chrono::milliseconds(1)));
    const DWORD self = GetCurrentThreadId();
    ll::UniqueLock guard(m_readLock);
    while (m_cancelled.count(self) == 0 && Clock::now() < until) guard.WaitUntil(m_readTurnFree, until);
    return m_cancelled.erase(self) != 0;
}

void SerialLine::Trace(const char* format, ...) {
    if (!m_own->TraceOn()) return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    m_own->TraceWrite("line " + m_name + ": " + text);
}

void SerialLine::TraceRefusedShare(bool exclusive) {
    Trace(exclusive ? "another open refused: the line is open already (in use)"
                    : "another open refused: the line is held by an open that shares it with none (in use)");
}

DWORD SerialLine::Connect() {
    DWORD error = ERROR_SUCCESS;
    std::string why;
    if (m_settings.kind == LineKind::Tcp) {
        Trace("connecting to %s port %s", m_settings.host.c_str(), m_settings.port.c_str());
    }
    std::shared_ptr<LineConnection> connection =
        LineConnection::Open(m_settings, Clock::now() + kConnectTimeout, &error, &why);
    if (!connection) {
        if (!why.empty()) Trace("open refused: %s", why.c_str());
        return error;
    }
    ll::UniqueLock guard(m_stateLock);
    m_connection = std::move(connection);
    m_state.connected = true;
    m_state.modemLines = m_connection->HasModemLines();
    // Power is off until the link switches it on.
    m_connection->SetModemLines(false);
    connection = m_connection;
    guard.unlock();
    // A printer still numbering from an earlier session would take the new session's first
    // packet for a repeat and drop it: a SYN restarts its receive sequence.
    Clock::time_point leaves;
    WriteSyn(connection, &leaves);
    return ERROR_SUCCESS;
}

DWORD SerialLine::WriteSyn(const std::shared_ptr<LineConnection>& connection, Clock::time_point* leaves) {
    // Owed before the SYN goes out: the answer may be read before Write returns.
    m_synAcksOwed.fetch_add(1);
    m_synAckUntil = Stamp(Clock::now() + AnswerWindow(*connection));
    const DWORD error = Write(connection, kSynPacket, sizeof(kSynPacket), leaves);
    if (error != ERROR_SUCCESS) {
        m_synAcksOwed.fetch_sub(1);
        return error;
    }
    // The printer answers once the SYN has reached it, which may be behind a long packet.
    m_synAckUntil = Stamp(*leaves + AnswerWindow(*connection));
    return error;
}

std::chrono::nanoseconds SerialLine::AnswerWindow(const LineConnection& connection) const {
    return kSynAnswerTime + connection.Timing().WireTime(LinePacketParser::kMaxPacket);
}

std::shared_ptr<LineConnection> SerialLine::Connection(Clock::time_point deadline, DWORD* error) {
    {
        ll::LockGuard guard(m_stateLock);
        if (m_connection) return m_connection;
        if (m_reopening || Clock::now() < m_nextAttempt) {
            *error = m_lastError;
            return nullptr;
        }
        m_nextAttempt = Clock::now() + kReconnectInterval;
        m_reopening = true;
    }
    // The open runs without the state lock (a connect takes its time); m_reopening keeps every
    // other caller out meanwhile, so the path is opened once.
    const Clock::time_point limit = std::min(deadline, Clock::now() + kConnectTimeout);
    std::string why;
    std::shared_ptr<LineConnection> connection = LineConnection::Open(m_settings, limit, error, &why);
    if (!connection && !why.empty()) Trace("reopen refused: %s", why.c_str());
    Clock::time_point leaves{};
    if (connection) {
        {
            ll::LockGuard guard(m_stateLock);
            connection->SetModemLines(m_state.powerState == 1);
        }
        // A new line is a new far end: the answers the old one owed never come, and the first
        // thing on the new one is a SYN, written before the line is anyone else's to write on.
        m_synAcksOwed = 0;
        *error = WriteSyn(connection, &leaves);
        if (*error != ERROR_SUCCESS) {
            Trace("reopen: the SYN could not be written (error %u)", static_cast<unsigned>(*error));
            connection.reset();
        } else if (m_settings.synAnswer) {
            ll::LockGuard guard(m_readLock);
            m_awaitingAnswer = connection->Serial();
            m_answerBy = leaves + AnswerWindow(*connection);
            m_answerForReset = false;
        }
    }
    ll::LockGuard guard(m_stateLock);
    m_reopening = false;
    if (!connection) {
        // The line is not back, whatever the path's way of saying so.
        m_lastError = *error == ERROR_FILE_NOT_FOUND || *error == ERROR_INVALID_PARAMETER || *error == ERROR_SEM_TIMEOUT
                          ? ERROR_DEVICE_NOT_CONNECTED
                          : *error;
        *error = m_lastError;
        return nullptr;
    }
    m_connection = connection;
    m_state.connected = true;
    ++m_state.counters.reconnects;
    m_synToCaller = true;
    Trace(m_settings.synAnswer ? "reopened: SYN written, no data until the far end answers it"
                               : "reopened: SYN written");
    return connection;
}

void SerialLine::Broken(const std::shared_ptr<LineConnection>& connection, DWORD error) {
    // A send waiting for this connection's SYN answer waits no longer.
    bool awaited = false;
    {
        ll::LockGuard guard(m_readLock);
        if (m_awaitingAnswer == connection->Serial()) {
            m_awaitingAnswer = 0;
            awaited = true;
        }
    }
    if (awaited) m_readTurnFree.notify_all();
    ll::LockGuard guard(m_stateLock);
    if (m_connection != connection) return;
    m_connection.reset();
    // A thread may hold the descriptor a while yet: the lock must not keep the reopen out.
    connection->Unlock();
    m_state.connected = false;
    m_lastError = error;
    m_nextAttempt = Clock::now() + kReconnectInterval;
    Trace("broken (error %u)", static_cast<unsigned>(error));
}

bool SerialLine::IsCurrent(const std::shared_ptr<LineConnection>& connection) {
    ll::LockGuard guard(m_stateLock);
    return m_connection == connection;
}

bool SerialLine::AnswerAwaited(const LineConnection& connection, Clock::time_point* by, bool* forReset) {
    ll::LockGuard guard(m_readLock);
    if (by != nullptr) *by = m_answerBy;
    if (forReset != nullptr) *forReset = m_answerForReset;
    return m_awaitingAnswer == connection.Serial();
}

void SerialLine::Answered(const LineConnection& connection) {
    {
        ll::LockGuard guard(m_readLock);
        if (m_awaitingAnswer != connection.Serial()) return;
        m_awaitingAnswer = 0;
    }
    m_readTurnFree.notify_all();
    Trace("the far end answered the SYN: the line carries data");
}

void SerialLine::Unanswered(const std::shared_ptr<LineConnection>& connection) {
    {
        ll::LockGuard guard(m_stateLock);
        if (m_connection != connection) return;
        ++m_state.counters.unansweredSyns;
    }
    Trace("no answer to the SYN within %lld ms: the far end is no printer; the line is dropped",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(AnswerWindow(*connection)).count()));
    Broken(connection, ERROR_DEVICE_NOT_CONNECTED);
}

bool SerialLine::AwaitAnswer(const std::shared_ptr<LineConnection>& connection, bool byReset) {
    ll::UniqueLock guard(m_readLock);
    for (;;) {
        if (m_awaitingAnswer != connection->Serial()) {
            guard.unlock();
            return IsCurrent(connection);
        }
        const Clock::time_point by = m_answerBy;
        if (Clock::now() >= by) {
            // A reset's SYN is the reset's to send again or give up; the send waits for that.
            if (byReset) return false;
            if (m_answerForReset) {
                guard.WaitUntil(m_readTurnFree, Clock::now() + std::chrono::milliseconds(5));
                continue;
            }
            guard.unlock();
            Unanswered(connection);
            return false;
        }
        if (!m_reading) {
            // No receive is reading the line: the send reads the answer itself.
            m_reading = true;
            guard.unlock();
            {
                ReadTurnHeld turn(*this);
                BYTE packet[LinePacketParser::kMaxPacket];
                size_t length = 0;
                ReadLine(by, true, packet, &length);
            }
            guard.lock();
            continue;
        }
        guard.WaitUntil(m_readTurnFree, by);
    }
}

void SerialLine::RecordSent(const BYTE* bytes, size_t length, const LineConnection& connection) {
    ll::LockGuard guard(m_stateLock);
    std::memcpy(m_lastSent.bytes, bytes, length);
    m_lastSent.length = length;
    m_lastSent.acked = false;
    m_lastSent.serial = connection.Serial();
}

void SerialLine::NoteAck(BYTE ack, const LineConnection& connection) {
    ll::LockGuard guard(m_stateLock);
    if (m_lastSent.length == 0 || m_lastSent.serial != connection.Serial()) return;
    if ((ack & kSequenceBit) == (m_lastSent.bytes[m_lastSent.length - 1] & kSequenceBit)) m_lastSent.acked = true;
}

void SerialLine::ForgetSent() {
    ll::LockGuard guard(m_stateLock);
    m_lastSent.length = 0;
}

bool SerialLine::ContinuesBrokenMessage(const BYTE* bytes, size_t length, const LineConnection& connection) {
    bool refused = false;
    const char* what = "";
    {
        ll::LockGuard guard(m_stateLock);
        const SentPacket& last = m_lastSent;
        if (last.length == 0 || last.serial == connection.Serial()) return false;
        if (last.acked && last.bytes[0] == kDataMore) {
            refused = true;
            what = "it continues the message in flight when the line broke";
        } else if (!last.acked && last.length == length && std::memcmp(last.bytes, bytes, length) == 0) {
            refused = true;
            what = "it resends the packet unacknowledged when the line broke";
        }
        // Either way the message of the old line is over: refused once, or a new one begins.
        m_lastSent.length = 0;
        if (refused) ++m_state.counters.refusedSends;
    }
    if (refused) Trace("send refused: %s", what);
    return refused;
}

DWORD SerialLine::Write(const std::shared_ptr<LineConnection>& connection, const BYTE* bytes,
                        size_t count, Clock::time_point* leaves) {
    DWORD error;
    {
        ll::LockGuard guard(m_writeLock);
        const Clock::time_point now = Clock::now();
        const Clock::time_point end = m_transmit.Occupy(now, connection->Timing().WireTime(count));
        if (leaves != nullptr) *leaves = end;
        error = connection->WriteAll(bytes, count, now + kWriteTimeout);
    }
    if (error == ERROR_SUCCESS) {
        m_own->Capture(linkcapture::Direction::ToPrinter, bytes, count);
        ll::LockGuard guard(m_stateLock);
        m_state.counters.bytesOut += count;
    } else if (error != ERROR_SEM_TIMEOUT) {
        Broken(connection, error);
    }
    return error;
}

DWORD SerialLine::IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                            DWORD* returned) {
    *returned = 0;
    switch (code) {
        case IOCTL_LINK_SEND_PACKET:
            return SendCall(in, inSize);
        case IOCTL_LINK_RECEIVE_PACKET:
            return ReceiveCall(in, inSize, out, outSize, returned);
        case IOCTL_LINK_CHECK_POWER: {
            if (out == nullptr || outSize < 1) return ERROR_INSUFFICIENT_BUFFER;
            ll::LockGuard guard(m_stateLock);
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
            return Register("rx pattern", &m_state.rxPattern, in, inSize);
        case IOCTL_LINK_DESKEW:
            return Register("deskew", &m_state.deskew, in, inSize);
        case IOCTL_LINK_RX_END: {
            ll::LockGuard guard(m_stateLock);
            ++m_state.rxEndCount;
            Trace("rx end recorded (a serial line has no such register)");
            return ERROR_SUCCESS;
        }
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

DWORD SerialLine::Register(const char* name, DWORD* slot, const void* in, DWORD inSize) {
    if (in == nullptr || inSize < 4) return ERROR_INVALID_PARAMETER;
    const BYTE* bytes = static_cast<const BYTE*>(in);
    const DWORD value = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
                        static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
    ll::LockGuard guard(m_stateLock);
    *slot = value;
    Trace("%s 0x%x recorded (a serial line has no such register)", name, static_cast<unsigned>(value));
    return ERROR_SUCCESS;
}

DWORD SerialLine::Power(BYTE state) {
    ll::LockGuard guard(m_stateLock);
    m_state.powerState = state;
    // A broken line keeps the state and applies it when it is back.
    std::string why;
    if (m_connection && m_connection->HasModemLines() && !m_connection->SetModemLines(state == 1, &why)) {
        Trace("power %s: DTR/RTS refused (%s)", state ? "on" : "off", why.c_str());
    }
    return ERROR_SUCCESS;
}

DWORD SerialLine::SendCall(const void* in, DWORD inSize) {
    if (in == nullptr || inSize < sizeof(DRIVER_PACKET)) return ERROR_INVALID_PARAMETER;
    DRIVER_PACKET request;
    std::memcpy(&request, in, sizeof(request));
    if (request.ulLength == 0 || request.ulLength > DRIVER_PACKET_DATA_SIZE) return ERROR_INVALID_PARAMETER;
    const DWORD error = SendOnLine(request.ucData, request.ulLength);
    // A failed send ends the link's message: its next packet begins a new one.
    if (error != ERROR_SUCCESS) ForgetSent();
    return error;
}

std::shared_ptr<LineConnection> SerialLine::ConnectionToWrite(DWORD* error) {
    std::shared_ptr<LineConnection> connection = Connection(Clock::now() + kConnectTimeout, error);
    if (connection) return connection;
    // A line that broke a moment ago may be back at the next try: a write waits for that one
    // try (at most the reopen interval), so that a message posted just after a short break is
    // not failed at once.
    Clock::time_point next;
    {
        ll::LockGuard guard(m_stateLock);
        next = m_nextAttempt;
    }
    const Clock::time_point now = Clock::now();
    if (next <= now || next - now > kReconnectInterval) return nullptr;
    std::this_thread::sleep_until(next);
    return Connection(Clock::now() + kConnectTimeout, error);
}

DWORD SerialLine::SendOnLine(const BYTE* bytes, size_t length) {
    // The link's own SYN restarts the numbering: no message goes on past it.
    const bool syn = bytes[0] == kSynPacket[0];
    if (syn) ForgetSent();
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<LineConnection> connection = ConnectionToWrite(&error);
    if (!connection) return error;
    if (!syn) {
        if (!AwaitAnswer(connection)) return ERROR_DEVICE_NOT_CONNECTED;
        if (ContinuesBrokenMessage(bytes, length, *connection)) return ERROR_DEVICE_NOT_CONNECTED;
    }
    Clock::time_point leaves;
    error = Write(connection, bytes, length, &leaves);
    if (error != ERROR_SUCCESS) return error;
    if (!syn) RecordSent(bytes, length, *connection);
    WaitForLine(*connection, leaves);
    return error;
}

void SerialLine::WaitForLine(const LineConnection& connection, Clock::time_point leaves) {
    // The link's ACK wait begins when the call returns: not while the packet is still on the
    // wire.
    std::this_thread::sleep_until(leaves);
    const Clock::duration longest = connection.Timing().WireTime(LinePacketParser::kMaxPacket);
    connection.WaitUntilSent(leaves + longest);
    // A UART cannot put the ACK inside a packet it is sending: the ACK of ours comes after the
    // far end's packet now arriving, which is waited for, though never longer than a packet.
    const Clock::rep incoming = m_incomingEnd.load();
    const Clock::time_point now = Clock::now();
    if (incoming > Stamp(now)) {
        const Clock::time_point end{Clock::duration(incoming)};
        std::this_thread::sleep_until(std::min(end, now + longest));
    }
}

DWORD SerialLine::ResetAck() {
    // The numbering restarts: no message goes on past the SYN.
    ForgetSent();
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<LineConnection> connection = ConnectionToWrite(&error);
    if (!connection) return error;
    {
        ll::LockGuard guard(m_stateLock);
        ++m_state.resetAckCount;
    }
    // A SYN the wire damaged would leave the printer inside the failed message, and the next
    // message's packets would join it: the line carries data again only once the SYN is
    // answered, and an unanswered one is sent again. A far end that answers none of them is
    // taken for gone, as on a reopen.
    for (int attempt = 1;; ++attempt) {
        Clock::time_point leaves;
        error = WriteSyn(connection, &leaves);
        if (error != ERROR_SUCCESS) return error;
        if (!m_settings.synAnswer) {
            std::this_thread::sleep_until(leaves);
            return ERROR_SUCCESS;
        }
        {
            ll::LockGuard guard(m_readLock);
            m_awaitingAnswer = connection->Serial();
            m_answerBy = leaves + AnswerWindow(*connection);
            m_answerForReset = true;
        }
        m_readTurnFree.notify_all();
        if (AwaitAnswer(connection, true)) return ERROR_SUCCESS;
        if (!IsCurrent(connection)) return ERROR_DEVICE_NOT_CONNECTED;
        if (attempt == kResetSynTries) {
            Unanswered(connection);
            return ERROR_DEVICE_NOT_CONNECTED;
        }
        {
            ll::LockGuard guard(m_stateLock);
            ++m_state.counters.resetSynsRepeated;
        }
        Trace("reset: SYN %d of %d not answered: sent again", attempt, kResetSynTries);
    }
}

DWORD SerialLine::AnswerPacket(const BYTE* packet, size_t length, void* out, DWORD* returned) {
    DRIVER_PACKET answer{};
    std::memcpy(answer.ucData, packet, length);
    answer.ulLength = static_cast<DWORD>(length);
    std::memcpy(out, &answer, sizeof(answer));
    *returned = sizeof(answer);
    ll::LockGuard guard(m_stateLock);
    ++m_state.counters.packetsIn;
    return ERROR_SUCCESS;
}

DWORD SerialLine::ReceiveCall(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    if (out == nullptr || outSize < sizeof(DRIVER_PACKET)) return ERROR_INSUFFICIENT_BUFFER;
    // A cancel that came after this thread's last call has ended nothing: it is forgotten.
    TakeCancel();
    // The wait the caller asks for, else the path's own time-out.
    DWORD waitMs = m_own->ReceiveTimeoutMs();
    RequestedReceiveWait(in, inSize, &waitMs);
    const Clock::time_point deadline =
        waitMs == INFINITE ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(waitMs);
    if (!TakeReadTurn(deadline)) return TakeCancel() ? ERROR_OPERATION_ABORTED : ERROR_SEM_TIMEOUT;
    ReadTurnHeld turn(*this);
    BYTE packet[LinePacketParser::kMaxPacket];
    size_t length = 0;
    const DWORD error = ReadLine(deadline, false, packet, &length);
    // Dropped bytes are told by the call that saw them, or not at all.
    m_droppedAnswered = m_parser.Counters().garbageBytes;
    if (error != ERROR_SUCCESS) return error;
    if (length == 0) {
        // A damaged packet, dropped: an empty answer, so that the link does not take the line
        // for quiet while the far end talks (a resend it cannot read is still a resend).
        DRIVER_PACKET answer{};
        std::memcpy(out, &answer, sizeof(answer));
        *returned = sizeof(answer);
        ll::LockGuard guard(m_stateLock);
        ++m_state.counters.damageAnswers;
        return ERROR_SUCCESS;
    }
    return AnswerPacket(packet, length, out, returned);
}

DWORD SerialLine::ReadLine(Clock::time_point deadline, bool answerOnly, BYTE* packet, size_t* length) {
    *length = 0;
    bool hungUp = false;  // the last wait saw the line hang up
    for (;;) {
        DWORD error = ERROR_SUCCESS;
        std::shared_ptr<LineConnection> connection = Connection(deadline, &error);
        if (!connection) {
            m_parser.Clear();
            PublishParser();
            // Nobody spins on a broken line: the call ends at its time-out or at the next reopen
            // try, whichever comes first, with the reason.
            if (!answerOnly && WaitForReopen(deadline)) return ERROR_OPERATION_ABORTED;
            return error;
        }
        if (!answerOnly && TakeCancel()) {
            PublishParser();
            return ERROR_OPERATION_ABORTED;
        }
        if (connection->Serial() != m_parserSerial) {
            // Nothing of an earlier connection's bytes is read as this one's.
            m_parser.Clear();
            m_parserSerial = connection->Serial();
        }
        if (!answerOnly) {
            bool reopened = false;
            {
                ll::LockGuard guard(m_stateLock);
                std::swap(reopened, m_synToCaller);
            }
            if (reopened) {
                // The caller hears of the new line as of a printer's restart.
                PublishParser();
                std::memcpy(packet, kSynPacket, sizeof(kSynPacket));
                *length = sizeof(kSynPacket);
                return ERROR_SUCCESS;
            }
        }
        Clock::time_point answerBy;
        bool forReset = false;
        bool awaited = AnswerAwaited(*connection, &answerBy, &forReset);
        if (answerOnly && !awaited) return ERROR_SUCCESS;
        // A reopened line is no printer's until it answers: nothing of it is taken. During a
        // reset's wait a receive takes what comes as ever; the reset's own look for the answer
        // takes nothing else (it has nobody to hand a packet to).
        bool unanswered = awaited && (!forReset || answerOnly);
        // Only a reopened line is dropped for want of an answer; a reset asks again itself.
        const bool dropUnanswered = awaited && !forReset;

        m_parser.SetTiming(connection->Timing());
        Clock::time_point judgeAt;
        const DWORD lost = ReadWaiting(*connection, hungUp, &judgeAt);
        if (lost != ERROR_SUCCESS) {
            Broken(connection, lost);
            m_parser.Clear();
            PublishParser();
            return ERROR_DEVICE_NOT_CONNECTED;
        }

        LinePacketKind kind = LinePacketKind::Data;
        while (m_parser.Next(packet, length, &kind, judgeAt)) {
            if (kind == LinePacketKind::Ack && packet[0] == kAck && m_synAcksOwed.load() > 0) {
                m_synAcksOwed.fetch_sub(1);
                if (Stamp(Clock::now()) <= m_synAckUntil.load()) {
                    {
                        ll::LockGuard guard(m_stateLock);
                        ++m_state.counters.synAcksConsumed;
                    }
                    if (awaited) {
                        Answered(*connection);
                        awaited = false;
                        unanswered = false;
                        if (answerOnly) {
                            PublishParser();
                            *length = 0;
                            return ERROR_SUCCESS;
                        }
                    }
                    continue;
                }
            }
            if (unanswered) {
                // Not yet known for a printer: nothing of it is taken, nor acknowledged.
                ll::LockGuard guard(m_stateLock);
                ++m_state.counters.droppedBeforeAnswer;
                continue;
            }
            PublishParser();
            if (kind == LinePacketKind::Data) {
                const BYTE ack = static_cast<BYTE>(kAck | (packet[*length - 1] & kSequenceBit));
                if (Write(connection, &ack, 1) == ERROR_SUCCESS) {
                    ll::LockGuard guard(m_stateLock);
                    ++m_state.counters.acksSent;
                }
                // Handed on even when the ACK could not go out: the far end sends it again and
                // the link drops the repeat.
            } else if (kind == LinePacketKind::Ack) {
                NoteAck(packet[0], *connection);
            }
            return ERROR_SUCCESS;
        }
        *length = 0;
        PublishParser();
        if (!answerOnly && m_parser.Counters().garbageBytes - m_droppedAnswered >= kDamageAnswerBytes) {
            return ERROR_SUCCESS;
        }

        const Clock::time_point now = Clock::now();
        if (awaited && now >= answerBy) {
            if (dropUnanswered) {
                Unanswered(connection);
                return ERROR_DEVICE_NOT_CONNECTED;
            }
            if (answerOnly) return ERROR_SEM_TIMEOUT;
        }
        // A packet on its way is no silent line: the call goes on until it has come whole or
        // its rest is given up, so that the link gives a half message up only on a line that is
        // quiet (at 9600 a long packet takes longer than its abandon time). Bounded by one
        // packet's wire time and the fragment gap past the time-out.
        const Clock::time_point latest =
            deadline == Clock::time_point::max()
                ? deadline
                : deadline + connection->Timing().WireTime(LinePacketParser::kMaxPacket) + connection->Timing().fragmentGap;
        // Bytes collected after damage come on a line that is not quiet either: the receive
        // goes on to the quiet point, where what they hold is decided.
        const bool arriving =
            !unanswered && (m_parser.Arriving() || (!answerOnly && m_parser.Collecting())) && now < latest;
        // A line not yet answered is not yet a line the link can use: it keeps hearing so.
        if (now >= deadline && !arriving) return dropUnanswered ? ERROR_DEVICE_NOT_CONNECTED : ERROR_SEM_TIMEOUT;
        Clock::time_point wakeAt = std::min(arriving ? latest : deadline, m_parser.WakeAt());
        if (awaited && answerBy > now) wakeAt = std::min(wakeAt, answerBy);
        // A receive also wakes for a cancel; the send's look for an answer has its own end.
        const DWORD failed = connection->WaitForBytes(wakeAt, &hungUp, answerOnly ? nullptr : &m_wake);
        if (failed != ERROR_SUCCESS) {
            Broken(connection, failed);
            return ERROR_DEVICE_NOT_CONNECTED;
        }
    }
}

DWORD SerialLine::ReadWaiting(LineConnection& connection, bool hungUp, Clock::time_point* judgeAt) {
    *judgeAt = m_parser.LastByte();
    for (int reads = 0; reads < kReadsPerLook; ++reads) {
        size_t room = 0;
        BYTE* space = m_parser.FreeSpace(&room);
        // A full buffer holds whole packets to hand out first; the line is not judged silent.
        if (room == 0) return ERROR_SUCCESS;
        const Clock::time_point before = Clock::now();
        size_t got = 0;
        const DWORD lost = connection.ReadNow(space, room, &got, hungUp);
        if (lost != ERROR_SUCCESS) return lost;
        if (got == 0) {
            // Empty when the read began: silent up to then.
            *judgeAt = before;
            return ERROR_SUCCESS;
        }
        m_own->Capture(linkcapture::Direction::ToPc, space, got);
        const Clock::time_point now = Clock::now();
        m_parser.Commit(got, now);
        *judgeAt = now;
        ll::LockGuard guard(m_stateLock);
        m_state.counters.bytesIn += static_cast<std::uint64_t>(got);
    }
    return ERROR_SUCCESS;
}

void SerialLine::PublishParser() {
    const Clock::time_point end = m_parser.IncomingEnd();
    m_incomingEnd = end == Clock::time_point{} ? 0 : Stamp(end);
    const ParserCounters& parsed = m_parser.Counters();
    ll::LockGuard guard(m_stateLock);
    SerialLineCounters& counters = m_state.counters;
    counters.garbageBytes = parsed.garbageBytes;
    counters.badChecksums = parsed.badChecksums;
    counters.staleFragments = parsed.staleFragments;
    counters.badSyns = parsed.badSyns;
    counters.resyncs = parsed.resyncs;
    counters.resyncDropped = parsed.resyncDropped;
    counters.resyncKept = parsed.resyncKept;
}

bool SerialLine::TakeReadTurn(Clock::time_point deadline) {
    const DWORD self = GetCurrentThreadId();
    ll::UniqueLock guard(m_readLock);
    while (m_reading) {
        if (m_cancelled.count(self) != 0) return false;
        if (deadline == Clock::time_point::max()) {
            guard.Wait(m_readTurnFree);
        } else if (!guard.WaitUntil(m_readTurnFree, deadline) && m_reading) {
            return false;
        }
    }
    m_reading = true;
    return true;
}

void SerialLine::GiveReadTurn() {
    {
        ll::LockGuard guard(m_readLock);
        m_reading = false;
    }
    m_readTurn.Given();
    // A send awaiting a SYN answer waits on the turn too.
    m_readTurnFree.notify_all();
}

SerialLineState SerialLine::State() {
    SerialLineState state;
    {
        ll::LockGuard guard(m_stateLock);
        state = m_state;
    }
    // The parser's counters are in m_state: published by the receive side after each look.
    state.open = true;
    return state;
}

}  // namespace linkdriver::detail
