// The simulated printer over a byte stream: the embedded printer's session behind a reading
// thread (the PC's bytes, parsed into units with the printer's own framing), a writing thread
// (everything the session hands out, the printer's data packets each waiting for its ACK) and
// the model's thread. One lock guards the session and the state; the write lock keeps one unit
// whole on the wire and is never taken with the first held.

#include "printer/StreamPrinter.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PrinterSession.h"
#include "WireFormat.h"
#include "capture/LineTap.h"

namespace simprinter::detail {
namespace {

using Clock = std::chrono::steady_clock;
// A start whose rest has not come this long after its first byte, past the unit's own wire
// time, is given up: long enough for the pauses of serial-device servers that batch bytes,
// short of the PC's ACK time-out, so that a damaged header claiming many bytes does not keep
// the PC's ACKs from the printer for long. In line time: at least 16 byte times.
// The PC's packets the wait for its ACK of one of the printer's is moved on for, at most.
const unsigned kAckWaitStretches = 2;
const std::chrono::milliseconds kFragmentGapFloor{50};
const unsigned kFragmentGapBytes = 16;
// After damaged bytes the parser drops bytes until the line has been quiet this long.
const std::chrono::milliseconds kResyncQuietFloor{5};
const unsigned kResyncQuietBytes = 8;
const size_t kSynLength = 3;

const char kLostPacketNote[] = "fault lost-packet: lost on the line; the printer never got it";

// How many bytes the unit starting at bytes[0] has by its first bytes; 0 while a long form's
// length byte has not come. Sets *noStart for a first byte that starts no packet at all.
size_t UnitLength(const BYTE* bytes, size_t available, bool* noStart) {
    *noStart = false;
    const BYTE first = bytes[0];
    switch (wire::KindOf(first)) {
        case wire::Kind::Ack:
            return 1;
        case wire::Kind::Syn:
            return kSynLength;
        case wire::Kind::Data:
            break;
    }
    if ((first & 0xF0) == 0xE0 || first == wire::kStxLast) {
        if (available < 2) return 0;
        if (bytes[1] == 0) *noStart = true;
        return static_cast<size_t>(bytes[1]) + 3;
    }
    if ((first & 0x0F) == 0) *noStart = true;
    return static_cast<size_t>(first & 0x0F) + 2;
}

}  // namespace

class StreamPrinterCore final : public IPrinterPort, public std::enable_shared_from_this<StreamPrinterCore> {
public:
    StreamPrinterCore(int fd, const StreamPrinterOptions& options)
        : m_fd(fd),
          m_options(options),
          m_model(options.model ? options.model : std::make_shared<EchoPrinterModel>()),
          m_session(options.seed, options.onMessageToPc || options.onMessageCut, &m_sessionCounters) {
        m_session.SetByteStream(true);
        m_session.SetLateAckDelay(options.lateAckDelay);
        m_session.SetStopQuietTime(options.stopQuietTime);
        m_session.SetRestartSettleTime(options.restartSettleTime);
        if (options.baud != 0) {
            const unsigned bits = options.bitsPerByte == 0 ? 10 : options.bitsPerByte;
            m_byteTime = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
                static_cast<long long>(1000000000.0 * bits / options.baud)));
        }
        m_fragmentGap = std::max<Clock::duration>(kFragmentGapFloor, m_byteTime * kFragmentGapBytes);
        m_resyncQuiet = std::max<Clock::duration>(kResyncQuietFloor, m_byteTime * kResyncQuietBytes);
        int pipeFds[2] = {-1, -1};
        if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
            m_wakeRead = pipeFds[0];
            m_wakeWrite = pipeFds[1];
        }
        const int flags = fcntl(m_fd, F_GETFL);
        if (flags >= 0) fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    }

    ~StreamPrinterCore() {
        m_capture.reset();
        if (m_fd >= 0) close(m_fd);
        if (m_wakeRead >= 0) close(m_wakeRead);
        if (m_wakeWrite >= 0) close(m_wakeWrite);
    }

    void Start() {
        std::shared_ptr<StreamPrinterCore> self = shared_from_this();
        m_readerThread = std::thread([self] { self->ReaderMain(); });
        m_writerThread = std::thread([self] { self->WriterMain(); });
        m_modelThread = std::thread([self] { self->ModelMain(); });
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopped = true;
        }
        m_changed.notify_all();
        m_writerWake.notify_all();
        m_paceWake.notify_all();
        m_modelWake.notify_all();
        if (m_wakeWrite >= 0) {
            const BYTE one = 1;
            (void)!write(m_wakeWrite, &one, 1);
        }
        std::lock_guard<std::mutex> stopGuard(m_stopLock);
        for (std::thread* thread : {&m_readerThread, &m_writerThread, &m_modelThread}) {
            if (!thread->joinable()) continue;
            if (thread->get_id() == std::this_thread::get_id()) {
                thread->detach();
            } else {
                thread->join();
            }
        }
    }

    bool WaitEnded(std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, timeout, [&] { return m_stopped || m_streamEnded; });
    }

    void SendMessage(WORD type, const std::vector<BYTE>& data) override {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopped) return;
            m_session.QueueMessage(type, data);
        }
        m_writerWake.notify_one();
    }

    void ScriptFault(Fault fault, unsigned count) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_session.Faults().Script(fault, count);
    }
    void SetFaultRate(Fault fault, double probability) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_session.Faults().SetRate(fault, probability);
    }
    void ClearFaults() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_session.Faults().Clear();
    }
    bool StartCapture(const std::string& path, bool append) {
        std::lock_guard<std::mutex> guard(m_captureLock);
        m_capture.reset();
        std::unique_ptr<linkcapture::CaptureWriter> writer =
            linkcapture::CaptureWriter::Open(path, linkcapture::FormatForPath(path), append);
        if (writer) m_capture = std::make_unique<linkcapture::LineTap>(std::move(writer));
        return m_capture != nullptr;
    }

    StreamPrinterState State() const {
        std::lock_guard<std::mutex> guard(m_lock);
        StreamPrinterState state;
        state.streamEnded = m_streamEnded;
        state.messagesFromPc.assign(m_history.begin(), m_history.end());
        StreamPrinterCounters& c = state.counters;
        c = m_counters;
        const PrinterCounters& s = m_sessionCounters;
        c.acksSent = s.acksSent;
        c.repeatedPackets = s.repeatedPackets;
        c.synsFromPc = s.synsFromPc;
        c.oversizeMessages = s.oversizeMessages;
        c.messagesGivenUp = s.messagesCut;
        c.restarts = s.restarts;
        c.packetsLostFromPc = s.packetsLostFromPc;
        c.packetsCorruptedFromPc = s.packetsCorruptedFromPc;
        c.damagedToPc = s.damagedToPc;
        c.undetectableToPc = s.undetectableToPc;
        c.damagedFromPc = s.damagedFromPc;
        c.undetectableFromPc = s.undetectableFromPc;
        c.queuedToPc = static_cast<unsigned>(m_session.MessagesQueued(m_flight.message));
        return state;
    }

    std::vector<PcMessage> WaitForMessages(size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait_for(guard, timeout, [&] { return m_history.size() >= count; });
        return std::vector<PcMessage>(m_history.begin(), m_history.end());
    }

    bool WaitUntilIdle(std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, timeout, [&] {
            return m_stopped || (m_session.Queued() == 0 && !m_session.Announcing() && !m_observing &&
                                 !m_flight.active && !m_writing && m_work.empty() && !m_modelBusy);
        });
    }

private:
    // The printer's data packet on the wire, waiting for the PC's ACK.
    struct Flight {
        bool active = false;
        std::shared_ptr<PrinterSession::OutMessage> message;
        std::vector<BYTE> clean;  // as the printer means it; each send crosses the wire anew
        BYTE bit = 0;
        unsigned sends = 0;
        bool acked = false;
        Clock::time_point deadline = Clock::time_point::max();
        unsigned restarts = 0;  // the session's count when it went: a restart ends the wait
        // The wait moved on for a packet of the PC's: the ACK may be behind the one on the line
        // when the printer's packet ended and behind one the PC had already queued, no more.
        unsigned stretches = 0;
        Clock::time_point stretchedFor = Clock::time_point::min();  // that packet's first byte
        bool startsQuiet = false;  // the one packet of a stopped message: the quiet runs from its end
    };

    // Writes one unit whole, paced when the line has a rate, and returns when its last byte has
    // left (on the wire: its end); never with m_lock held. note: the capture's comment on it.
    Clock::time_point WriteUnit(const std::vector<BYTE>& bytes, const char* note) {
        std::lock_guard<std::mutex> guard(m_writeLock);
        const Clock::time_point start = Clock::now();
        const size_t count = bytes.size();
        size_t done = 0;
        bool failed = false;
        while (done < count && !failed) {
            size_t due = count;
            if (m_byteTime != Clock::duration::zero()) {
                // Byte i leaves i byte times after the first.
                const auto elapsed = Clock::now() - start;
                due = std::min(count, static_cast<size_t>(elapsed / m_byteTime) + 1);
                if (due <= done) {
                    PaceUntil(start + m_byteTime * static_cast<long>(done));
                    continue;
                }
            }
            const ssize_t n = write(m_fd, bytes.data() + done, due - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                failed = true;
                break;
            }
            pollfd waiting{m_fd, POLLOUT, 0};
            if (poll(&waiting, 1, 1000) <= 0 || IsStopped()) failed = true;
        }
        if (m_byteTime != Clock::duration::zero() && !failed) PaceUntil(start + m_byteTime * static_cast<long>(count));
        Capture(linkcapture::Direction::ToPc, bytes.data(), done, note);
        std::lock_guard<std::mutex> state(m_lock);
        m_counters.bytesOut += done;
        return Clock::now();
    }

    // Sleeps until then, or until the stop.
    void PaceUntil(Clock::time_point then) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_paceWake.wait_until(guard, then, [&] { return m_stopped; });
    }

    // The tap cuts each direction's bytes into packets for a pcapng capture; a raw one gets
    // them as they came.
    void Capture(linkcapture::Direction direction, const BYTE* bytes, size_t count, const char* note = nullptr) {
        std::lock_guard<std::mutex> guard(m_captureLock);
        if (!m_capture) return;
        if (note != nullptr) m_capture->Note(direction, note);
        if (count != 0) m_capture->Bytes(direction, bytes, count);
    }
    // A packet the fault plan kept from crossing: a block without bytes in a pcapng capture.
    void CaptureNotCrossed(linkcapture::Direction direction, size_t length, const char* why) {
        std::lock_guard<std::mutex> guard(m_captureLock);
        if (m_capture) m_capture->NotCrossed(direction, length, why);
    }

    bool IsStopped() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_stopped;
    }

    // --- the reading side: the reading thread's alone, but for what it hands the session ---

    struct Arrival {
        BYTE byte;
        Clock::time_point due;  // when it reaches the parser
    };

    void ReaderMain() {
        BYTE chunk[4096];
        for (;;) {
            const Clock::time_point now = Clock::now();
            Clock::time_point wake = Clock::time_point::max();
            if (!m_arriving.empty()) wake = m_arriving.front().due;
            if (m_resync) {
                wake = std::min(wake, m_lastArrival + m_resyncQuiet);
            } else if (!m_buffer.empty() && m_unitStart != Clock::time_point::min()) {
                wake = std::min(wake, m_unitDeadline);
            }
            int timeoutMs = -1;
            if (wake != Clock::time_point::max()) {
                timeoutMs = static_cast<int>(std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1));
            }
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
            const int ready = poll(fds, 2, timeoutMs);
            if (ready < 0 && errno != EINTR) break;
            if (IsStopped()) return;
            if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t got = read(m_fd, chunk, sizeof(chunk));
                if (got > 0) {
                    Arrive(chunk, static_cast<size_t>(got));
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    break;
                }
            }
            Release(Clock::now());
            Parse(Clock::now());
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_streamEnded = true;
        }
        m_changed.notify_all();
        m_writerWake.notify_all();
    }

    // Bytes just read: at the line's rate each reaches the parser a byte time after the one
    // before, and no sooner than it was read.
    void Arrive(const BYTE* bytes, size_t count) {
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_counters.bytesIn += count;
        }
        if (m_byteTime == Clock::duration::zero()) {
            if (m_buffer.empty()) m_firstArrival = now;
            m_buffer.insert(m_buffer.end(), bytes, bytes + count);
            m_lastArrival = now;
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            m_lastDue = std::max(now, m_lastDue + m_byteTime);
            m_arriving.push_back(Arrival{bytes[i], m_lastDue});
        }
    }

    void Release(Clock::time_point now) {
        while (!m_arriving.empty() && m_arriving.front().due <= now) {
            if (m_buffer.empty()) m_firstArrival = m_arriving.front().due;
            m_buffer.push_back(m_arriving.front().byte);
            m_lastArrival = m_arriving.front().due;
            m_arriving.pop_front();
        }
    }

    // Consumes count bytes from the front of the buffer.
    void Consume(size_t count) {
        // The next unit starts with the byte after these: it came no later than now.
        m_unitStart = Clock::time_point::min();
        m_firstArrival = m_buffer.size() > count ? m_lastArrival : Clock::time_point::min();
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(count));
        m_lineDone = m_lineDone > count ? m_lineDone - count : 0;
        m_damageAhead = m_damageAhead > count ? m_damageAhead - count : 0;
        m_sentUnitAt -= static_cast<std::ptrdiff_t>(count);
        while (!m_notes.empty() && m_notes.front().first < count) m_notes.pop_front();
        for (auto& note : m_notes) note.first -= count;
    }

    // The capture's comment for the unit at the buffer's front (what the wire did to it).
    const char* TakeNote() {
        const char* note = nullptr;
        while (!m_notes.empty() && m_notes.front().first == 0) {
            note = m_notes.front().second;
            m_notes.pop_front();
        }
        return note;
    }

    // Bytes that will not be read: dropped while getting back in step.
    void Drop(size_t count) {
        Capture(linkcapture::Direction::ToPrinter, m_buffer.data(), count, TakeNote());
        Consume(count);
        std::lock_guard<std::mutex> guard(m_lock);
        m_counters.garbageBytes += static_cast<unsigned>(count);
    }

    // A unit that fails the checks: the parser reads nothing more until the line is quiet.
    void Resync() {
        m_resync = true;
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_counters.invalidPackets;
    }

    void Parse(Clock::time_point now) {
        for (;;) {
            if (m_resync) {
                if (!m_buffer.empty()) Drop(m_buffer.size());
                if (!m_arriving.empty() || now - m_lastArrival < m_resyncQuiet) return;
                m_resync = false;
                std::lock_guard<std::mutex> guard(m_lock);
                ++m_counters.resyncs;
                continue;
            }
            SetPcBusy(Clock::time_point::min());
            if (m_buffer.empty()) {
                m_unitStart = Clock::time_point::min();
                return;
            }
            bool noStart = false;
            const size_t length = UnitLength(m_buffer.data(), m_buffer.size(), &noStart);
            if (noStart) {
                CountUnit();
                Drop(std::min(m_buffer.size(), size_t(2)));
                Resync();
                continue;
            }
            if (length == 0 || length > m_buffer.size()) {
                // Late from the unit's first byte on, allowing its wire time: the PC sends a
                // packet whole, and bytes that keep coming must not keep a broken start open
                // (a damaged header that claims 250 bytes would swallow the PC's ACKs).
                if (m_unitStart == Clock::time_point::min()) m_unitStart = m_firstArrival;
                m_unitDeadline = m_unitStart + m_fragmentGap + m_byteTime * static_cast<long>(length);
                if (now >= m_unitDeadline && m_arriving.empty()) {
                    // The rest is late: given up as a fragment.
                    CountUnit();
                    Drop(m_buffer.size());
                    Resync();
                    continue;
                }
                if (length != 0) {
                    // A packet from the PC on the wire: its rest takes its wire time.
                    const size_t missing = length - m_buffer.size() - std::min(length - m_buffer.size(), m_arriving.size());
                    const Clock::time_point last = m_arriving.empty() ? m_lastArrival : m_arriving.back().due;
                    SetPcBusy(last + m_byteTime * static_cast<long>(missing));
                }
                return;
            }
            if (m_lineDone == 0) {
                // Not yet through the wire's faults: they strike it now, as it arrives, and
                // the parser reads on from the bytes as they came out.
                CrossTheWire(length);
                continue;
            }
            ReadUnit(length);
        }
    }

    void SetPcBusy(Clock::time_point until) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pcBusyUntil = until;
        m_pcBusyUnit = m_unitStart;
        // The PC's ACK of the printer's packet cannot come before the PC's packet has ended.
        // Not for good: on a busy line the PC always has a packet coming, and a printer that
        // waited out every one would never send its packet again (seen at 9600: 34 s).
        // Counted per packet of the PC's (by its first byte's arrival), not per byte of it.
        if (m_flight.active && until != Clock::time_point::min() && m_flight.deadline != Clock::time_point::max() &&
            (m_flight.stretchedFor == m_unitStart || m_flight.stretches < kAckWaitStretches)) {
            if (m_flight.stretchedFor != m_unitStart) ++m_flight.stretches;
            m_flight.stretchedFor = m_unitStart;
            m_flight.deadline = std::max(m_flight.deadline, until + m_options.ackTimeout);
        }
    }

    void CountUnit() {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_counters.packetsFromPc;
    }

    // The unit of length bytes at the front, as the PC sent it, crosses the wire: lost, or
    // damaged in place, with noise ahead of it.
    void CrossTheWire(size_t length) {
        std::vector<BYTE> unit(m_buffer.begin(), m_buffer.begin() + static_cast<long>(length));
        m_sentUnit = unit;
        std::vector<BYTE> noise;
        const char* note = nullptr;
        bool arrived = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            const unsigned damaged = m_sessionCounters.damagedFromPc;
            const unsigned undetectable = m_sessionCounters.undetectableFromPc;
            arrived = m_session.Arrive(&unit, &noise);
            note = m_session.PcPacketNote();
            m_damageAhead = m_sessionCounters.damagedFromPc != damaged ? noise.size() + unit.size() : 0;
            m_damageCounted = m_sessionCounters.undetectableFromPc != undetectable;
        }
        m_sentUnitAt = static_cast<std::ptrdiff_t>(noise.size());
        // Only bytes that have crossed carry notes, and none has yet.
        m_notes.clear();
        if (!arrived) {
            CaptureNotCrossed(linkcapture::Direction::ToPrinter, length, kLostPacketNote);
            Consume(length);
            return;
        }
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(length));
        m_buffer.insert(m_buffer.begin(), unit.begin(), unit.end());
        m_buffer.insert(m_buffer.begin(), noise.begin(), noise.end());
        m_lineDone = noise.size() + unit.size();
        if (!noise.empty()) m_notes.push_back({0, PrinterSession::PcNoiseNote()});
        if (unit.empty()) {
            // Its one byte dropped: nothing of it reached the printer.
            CaptureNotCrossed(linkcapture::Direction::ToPrinter, length, note);
        } else if (note != nullptr) {
            m_notes.push_back({noise.size(), note});
        }
    }

    // The unit of length bytes at the front has crossed the wire: checked with the printer's
    // framing, then read.
    void ReadUnit(size_t length) {
        const BYTE* unit = m_buffer.data();
        CountUnit();
        const wire::Kind kind = wire::KindOf(unit[0]);
        const bool valid = wire::PassesAsUnit(unit, length, true);
        const bool asSent = m_sentUnitAt == 0 && length == m_sentUnit.size() &&
                            std::equal(unit, unit + length, m_sentUnit.begin());
        if (valid && m_damageAhead != 0 && !m_damageCounted && !asSent) {
            // A unit the wire damaged passes after all: a byte lost from it was made up by
            // the next bytes on the line, which no look at the damaged unit alone could know.
            // The format cannot see it, and it is counted so, once.
            m_damageCounted = true;
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_sessionCounters.undetectableFromPc;
        }
        const char* note = TakeNote();
        Capture(linkcapture::Direction::ToPrinter, unit, length, note);
        if (kind == wire::Kind::Ack) {
            OnAck(unit[0]);
            Consume(length);
            return;
        }
        if (!valid && kind == wire::Kind::Syn) {
            Consume(length);
            Resync();
            return;
        }
        unsigned lostAcks = 0;
        bool work = false;
        std::vector<std::vector<BYTE>> acks;  // due now, written by this thread
        std::vector<const char*> ackNotes;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            PcMessage message;
            // A bad data packet is the session's too (it counts it, and a Talks fault may
            // strike at it), but nothing is read out of its bytes.
            if (m_session.Take(unit, static_cast<DWORD>(length), &message)) {
                ++m_counters.messagesFromPc;
                m_history.push_back(message);
                if (m_history.size() > kMessageHistoryLimit) m_history.pop_front();
                m_work.push_back(std::move(message));
                work = true;
            }
            lostAcks = m_session.TakeLostAcks();
            // On an unpaced line the ACKs due now go out from here, sparing the writing thread
            // a wake-up per packet; they keep the session's order, since no other thread
            // writes meanwhile.
            if (m_byteTime == Clock::duration::zero() && !m_writing) {
                const Clock::time_point now = Clock::now();
                Clock::time_point wake = Clock::time_point::max();
                PrinterSession::ToPc ack;
                while (m_session.HandOut(now, &ack, &wake, PrinterSession::Only::Acks)) {
                    acks.push_back(std::move(ack.bytes));
                    ackNotes.push_back(ack.captureNote);
                }
                m_writing = !acks.empty();
            }
        }
        for (unsigned i = 0; i < lostAcks; ++i) {
            CaptureNotCrossed(linkcapture::Direction::ToPc, 1, "fault lost-ack: the ACK never crossed");
        }
        if (!acks.empty()) {
            for (size_t i = 0; i < acks.size(); ++i) WriteUnit(acks[i], ackNotes[i]);
            std::lock_guard<std::mutex> guard(m_lock);
            m_writing = false;
        }
        Consume(length);
        if (!valid) Resync();
        // Each thread is woken only for what it waits for: a wake-up that finds nothing to do
        // costs the printer two context switches a packet.
        m_writerWake.notify_one();
        if (work) m_modelWake.notify_one();
        m_changed.notify_all();
    }
    void OnAck(BYTE ack) {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_counters.acksFromPc;
        if (m_flight.active && !m_flight.acked && (ack & wire::kSequenceBit) == m_flight.bit) {
            m_flight.acked = true;
            m_writerWake.notify_one();
        } else {
            ++m_counters.strayAcks;
        }
    }

    // --- the writing side ---

    static void Observe(const std::function<void(WORD, const std::vector<BYTE>&)>& observer,
                        const PrinterSession::OutMessage& message) {
        if (!observer) return;
        try {
            observer(message.type, message.data);
        } catch (...) {
            // An observer that throws misses that one call; the message goes out all the same.
        }
    }

    void WriterMain() {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            if (m_stopped || m_streamEnded) return;
            PrinterSession::Announcement announcement;
            if (m_session.NextAnnouncement(&announcement)) {
                m_observing = true;
                guard.unlock();
                Observe(announcement.cut ? m_options.onMessageCut : m_options.onMessageToPc, *announcement.message);
                guard.lock();
                m_observing = false;
                m_session.Announced(announcement);
                m_changed.notify_all();
                continue;
            }
            if (m_writing) {
                // The reading thread is writing ACKs: the line is its until it is done.
                m_writerWake.wait(guard);
                continue;
            }
            const Clock::time_point now = Clock::now();
            Clock::time_point wake = Clock::time_point::max();
            if (m_flight.active) {
                if (m_flight.acked) {
                    // The last packet of a message acknowledged: the message went out whole.
                    if (m_flight.clean[0] != wire::kStxMore) ++m_counters.messagesToPc;
                    EndFlight();
                    continue;
                }
                if (m_sessionCounters.restarts != m_flight.restarts) {
                    // The printer restarted under it: the session has cut what was left, and
                    // the packet in flight is never sent again.
                    m_session.RestartedInFlight(m_flight.message);
                    EndFlight();
                    continue;
                }
                // The PC's UART cannot put the ACK inside a packet it is sending (the reading
                // thread moves the deadline on when it sees one start).
                const Clock::time_point deadline = m_flight.deadline;
                if (now >= deadline) {
                    if (m_flight.sends < m_options.tries) {
                        Resend(guard);
                    } else {
                        m_session.GiveUp(m_flight.message);
                        EndFlight();
                    }
                    continue;
                }
                wake = deadline;
            }
            PrinterSession::ToPc packet;
            if (m_session.HandOut(now, &packet, &wake,
                                  m_flight.active ? PrinterSession::Only::AcksAndRepeat : PrinterSession::Only::Everything)) {
                const bool awaits = packet.message && !packet.isRepeat;
                if (packet.message) ++m_counters.packetsToPc;
                if (awaits) {
                    m_flight = Flight{};
                    m_flight.active = true;
                    m_flight.message = packet.message;
                    m_flight.clean = packet.clean.empty() ? packet.bytes : packet.clean;
                    m_flight.bit = m_flight.clean.back() & wire::kSequenceBit;
                    m_flight.sends = 1;
                    m_flight.restarts = m_sessionCounters.restarts;
                    m_flight.startsQuiet = packet.startsQuiet;
                }
                const Clock::time_point end = Send(guard, packet.bytes, packet.captureNote, awaits);
                if (packet.startsQuiet) m_session.QuietAfter(end);
                continue;
            }
            if (wake == Clock::time_point::max()) {
                m_writerWake.wait(guard);
            } else {
                m_writerWake.wait_until(guard, wake);
            }
        }
    }

    // m_lock held, and held again on return: writes a unit; the packet in flight waits for its
    // ACK from the unit's end on the wire, which is returned.
    Clock::time_point Send(std::unique_lock<std::mutex>& guard, const std::vector<BYTE>& bytes, const char* note,
                           bool awaits) {
        m_writing = true;
        guard.unlock();
        const Clock::time_point end = WriteUnit(bytes, note);
        guard.lock();
        m_writing = false;
        if (awaits && m_flight.active) {
            m_flight.deadline = end + m_options.ackTimeout;
            m_flight.stretches = 0;
            m_flight.stretchedFor = Clock::time_point::min();
            if (m_pcBusyUntil > end) {
                m_flight.deadline += m_pcBusyUntil - end;
                m_flight.stretches = 1;
                m_flight.stretchedFor = m_pcBusyUnit;
            }
        }
        m_changed.notify_all();
        return end;
    }

    // m_lock held: the packet in flight again, across the wire anew.
    void Resend(std::unique_lock<std::mutex>& guard) {
        ++m_flight.sends;
        ++m_counters.packetsToPc;
        ++m_counters.resends;
        m_flight.deadline = Clock::time_point::max();
        std::vector<BYTE> noise;
        if (m_session.NoiseToPc(&noise)) Send(guard, noise, "fault noise: line noise between two packets", false);
        PrinterSession::ToPc copy(m_flight.clean, Clock::now());
        m_session.DamageToPc(&copy);
        if (!noise.empty()) m_session.CountNoiseAhead(noise, copy.bytes);
        const bool startsQuiet = m_flight.startsQuiet;
        const Clock::time_point end = Send(guard, copy.bytes, copy.captureNote, true);
        if (startsQuiet) m_session.QuietAfter(end);
    }

    void EndFlight() {
        m_flight = Flight{};
        m_changed.notify_all();
    }

    // --- the model ---

    void ModelMain() {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            m_modelWake.wait(guard, [&] { return m_stopped || !m_work.empty(); });
            if (m_stopped) return;
            PcMessage message = std::move(m_work.front());
            m_work.pop_front();
            m_modelBusy = true;
            std::shared_ptr<IPrinterModel> model = m_model;
            guard.unlock();
            try {
                model->OnMessage(message, *this);
            } catch (...) {
                // A model that throws loses that one answer; the printer goes on.
            }
            guard.lock();
            m_modelBusy = false;
            m_changed.notify_all();
        }
    }

    const int m_fd;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    const StreamPrinterOptions m_options;
    const std::shared_ptr<IPrinterModel> m_model;
    Clock::duration m_byteTime = Clock::duration::zero();
    Clock::duration m_fragmentGap;
    Clock::duration m_resyncQuiet;

    mutable std::mutex m_lock;
    // m_changed: for the waits of the printer's users (every change); the writing thread and
    // the model's thread each have their own.
    mutable std::condition_variable m_changed;
    std::condition_variable m_writerWake;  // the session's queue, an ACK, the stop, the stream's end
    std::condition_variable m_paceWake;    // the stop, for a paced write
    std::condition_variable m_modelWake;   // m_work, the stop
    bool m_stopped = false;
    bool m_streamEnded = false;
    PrinterCounters m_sessionCounters;
    PrinterSession m_session;  // counts into m_sessionCounters
    StreamPrinterCounters m_counters;  // the stream's own
    Flight m_flight;
    bool m_writing = false;
    bool m_observing = false;  // the writing thread is calling an observer
    // When the rest of the packet the PC is sending now will have reached the printer.
    Clock::time_point m_pcBusyUntil = Clock::time_point::min();
    Clock::time_point m_pcBusyUnit = Clock::time_point::min();  // m_lock: the first byte of that packet
    std::deque<PcMessage> m_work;
    bool m_modelBusy = false;
    std::deque<PcMessage> m_history;

    // The reading thread's own.
    std::deque<Arrival> m_arriving;          // read, not yet at the parser (paced)
    Clock::time_point m_lastDue{};
    std::vector<BYTE> m_buffer;              // at the parser, not yet read
    Clock::time_point m_lastArrival{};       // when the last byte reached the parser
    Clock::time_point m_firstArrival{};      // when the buffer's first byte reached it (about)
    Clock::time_point m_unitStart = Clock::time_point::min();  // the unit waiting for its rest
    Clock::time_point m_unitDeadline{};      // when its rest is late
    size_t m_lineDone = 0;                   // the buffer's first bytes that have crossed the wire
    std::deque<std::pair<size_t, const char*>> m_notes;  // capture comments by buffer offset
    // Bytes at the buffer's front that came out of a crossing the wire damaged, and whether
    // that damage has been counted as one the format cannot see.
    size_t m_damageAhead = 0;
    bool m_damageCounted = false;
    // The last unit that crossed, as the PC sent it, and where it now starts in the buffer
    // (behind the noise put ahead of it; below 0 once consumed): read as sent, it is no damage.
    std::vector<BYTE> m_sentUnit;
    std::ptrdiff_t m_sentUnitAt = -1;
    bool m_resync = false;                   // dropping bytes until the line is quiet

    std::mutex m_writeLock;
    std::mutex m_captureLock;
    std::unique_ptr<linkcapture::LineTap> m_capture;

    std::mutex m_stopLock;
    std::thread m_readerThread;
    std::thread m_writerThread;
    std::thread m_modelThread;
};

}  // namespace simprinter::detail

namespace simprinter {

StreamPrinter::StreamPrinter(int fd, StreamPrinterOptions options)
    : m_core(std::make_shared<detail::StreamPrinterCore>(fd, options)) {
    m_core->Start();
}

StreamPrinter::~StreamPrinter() { Stop(); }

void StreamPrinter::Stop() { m_core->Stop(); }
bool StreamPrinter::WaitEnded(std::chrono::milliseconds timeout) const { return m_core->WaitEnded(timeout); }
void StreamPrinter::SendMessage(WORD type, const std::vector<BYTE>& data) { m_core->SendMessage(type, data); }
void StreamPrinter::ScriptFault(Fault fault, unsigned count) { m_core->ScriptFault(fault, count); }
void StreamPrinter::SetFaultRate(Fault fault, double probability) { m_core->SetFaultRate(fault, probability); }
void StreamPrinter::ClearFaults() { m_core->ClearFaults(); }
bool StreamPrinter::StartCapture(const std::string& path, bool append) {
    return m_core->StartCapture(path, append);
}
StreamPrinterState StreamPrinter::State() const { return m_core->State(); }
std::vector<PcMessage> StreamPrinter::WaitForMessages(size_t count, std::chrono::milliseconds timeout) const {
    return m_core->WaitForMessages(count, timeout);
}
bool StreamPrinter::WaitUntilIdle(std::chrono::milliseconds timeout) const { return m_core->WaitUntilIdle(timeout); }

}  // namespace simprinter
