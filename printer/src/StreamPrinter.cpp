// The simulated printer over a byte stream: a reading thread (the PC's bytes, ACKs both
// ways), a sending thread (the printer's packets, each waiting for its ACK) and the model's
// thread. One lock guards the state; a second one, the write lock, keeps one write whole on
// the wire and is never held while waiting for the first.

#include "printer/StreamPrinter.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FaultPlan.h"
#include "capture/LineTap.h"
#include "PrinterLink.h"
#include "WireFormat.h"

namespace simprinter::detail {
namespace {

using Clock = std::chrono::steady_clock;
// As long as the PC driver's: serial-device servers batch bytes with pauses of their own.
const std::chrono::milliseconds kFragmentGap{200};
const size_t kSynLength = 3;
const BYTE kSynPacket[kSynLength] = {wire::kSyn, 0x00, 0x00};

// What the stream's garbage fault sends: bytes that start no packet at the far end's parser.
std::vector<BYTE> StreamGarbage(std::mt19937& generator) {
    static const BYTE kNoStarts[] = {0x00, 0x11, 0x2A, 0x3C, 0x55, 0x7F, 0x9B, 0xC3, 0xD1};
    std::vector<BYTE> bytes(1 + generator() % 7);
    for (BYTE& b : bytes) b = kNoStarts[generator() % sizeof(kNoStarts)];
    return bytes;
}

}  // namespace

class StreamPrinterCore final : public IPrinterPort,
                                public std::enable_shared_from_this<StreamPrinterCore> {
public:
    StreamPrinterCore(int fd, const StreamPrinterOptions& options)
        : m_fd(fd),
          m_options(options),
          m_model(options.model ? options.model : std::make_shared<EchoPrinterModel>()),
          m_faults(options.seed),
          m_garbage(options.seed ^ 0x5EEDu) {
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
        m_sender = std::thread([self] { self->SenderMain(); });
        m_modelThread = std::thread([self] { self->ModelMain(); });
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopped = true;
        }
        m_changed.notify_all();
        m_senderWake.notify_all();
        m_modelWake.notify_all();
        if (m_wakeWrite >= 0) {
            const BYTE one = 1;
            (void)!write(m_wakeWrite, &one, 1);
        }
        std::lock_guard<std::mutex> stopGuard(m_stopLock);
        for (std::thread* thread : {&m_readerThread, &m_sender, &m_modelThread}) {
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
        return m_changed.wait_for(guard, timeout, [&] { return m_stopped || m_state.streamEnded; });
    }

    void SendMessage(WORD type, const std::vector<BYTE>& data) override {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopped) return;
            m_outgoing.push_back(OutMessage{type, data});
        }
        m_senderWake.notify_one();
    }

    void ScriptFault(Fault fault, unsigned count) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_faults.Script(fault, count);
    }
    void SetFaultRate(Fault fault, double probability) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_faults.SetRate(fault, probability);
    }
    void ClearFaults() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_faults.Clear();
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
        StreamPrinterState state = m_state;
        state.counters.queuedToPc = static_cast<unsigned>(m_outgoing.size()) + (m_sending ? 1u : 0u);
        state.messagesFromPc.assign(m_history.begin(), m_history.end());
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
            return m_stopped || (m_outgoing.empty() && !m_sending && m_work.empty() && !m_modelBusy);
        });
    }

private:
    struct OutMessage {
        WORD type;
        std::vector<BYTE> data;
        bool talk = false;  // the Talks fault's
    };
    struct DelayedWrite {
        Clock::time_point due;
        std::vector<BYTE> bytes;
        const char* note;
    };
    // An ACK (or SYN's answer) to write; no bytes: one the fault plan lost, for the capture.
    struct AckWrite {
        std::vector<BYTE> bytes;
        const char* note;
    };

    // Writes whole, or not at all once the stream has gone; never with m_lock held. note: the
    // capture's comment on it (what a fault did), or null.
    bool Write(const BYTE* bytes, size_t count, const char* note = nullptr) {
        std::lock_guard<std::mutex> guard(m_writeLock);
        size_t done = 0;
        while (done < count) {
            const ssize_t n = write(m_fd, bytes + done, count - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            pollfd waiting{m_fd, POLLOUT, 0};
            if (poll(&waiting, 1, 1000) <= 0) return false;
            if (IsStopped()) return false;
        }
        Capture(linkcapture::Direction::ToPc, bytes, count, note);
        std::lock_guard<std::mutex> state(m_lock);
        m_state.counters.bytesOut += count;
        return true;
    }
    bool Write(const std::vector<BYTE>& bytes, const char* note = nullptr) {
        return Write(bytes.data(), bytes.size(), note);
    }

    // The tap cuts each direction's bytes into packets for a pcapng capture; a raw one gets
    // them as they came.
    void Capture(linkcapture::Direction direction, const BYTE* bytes, size_t count, const char* note = nullptr) {
        std::lock_guard<std::mutex> guard(m_captureLock);
        if (!m_capture) return;
        if (note != nullptr) m_capture->Note(direction, note);
        m_capture->Bytes(direction, bytes, count);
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

    // --- the reading side ---

    void ReaderMain() {
        std::vector<BYTE> buffer;
        Clock::time_point lastByte = Clock::now();
        BYTE chunk[4096];
        for (;;) {
            int timeoutMs = -1;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_stopped) return;
                const Clock::time_point now = Clock::now();
                Clock::time_point wake = Clock::time_point::max();
                if (!m_delayed.empty()) wake = m_delayed.front().due;
                if (!buffer.empty()) wake = std::min(wake, lastByte + kFragmentGap);
                if (wake != Clock::time_point::max()) {
                    timeoutMs = static_cast<int>(std::max<long long>(
                        0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1));
                }
            }
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
            const int ready = poll(fds, 2, timeoutMs);
            if (ready < 0 && errno != EINTR) break;
            if (IsStopped()) return;
            WriteDueAcks();
            if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t got = read(m_fd, chunk, sizeof(chunk));
                if (got > 0) {
                    Capture(linkcapture::Direction::ToPrinter, chunk, static_cast<size_t>(got));
                    buffer.insert(buffer.end(), chunk, chunk + got);
                    lastByte = Clock::now();
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_state.counters.bytesIn += static_cast<std::uint64_t>(got);
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    break;
                }
            }
            Parse(buffer, Clock::now() - lastByte >= kFragmentGap);
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_state.streamEnded = true;
        }
        m_changed.notify_all();
        m_senderWake.notify_all();
    }

    void Parse(std::vector<BYTE>& buffer, bool stale) {
        size_t at = 0;
        while (at < buffer.size()) {
            const BYTE first = buffer[at];
            const size_t available = buffer.size() - at;
            size_t length = 0;
            switch (wire::KindOf(first)) {
                case wire::Kind::Ack:
                    length = 1;
                    break;
                case wire::Kind::Syn:
                    length = kSynLength;
                    break;
                case wire::Kind::Data:
                    if ((first & 0xF0) == 0xE0 || first == wire::kStxLast) {
                        length = available < 2 ? 0 : static_cast<size_t>(buffer[at + 1]) + 3;
                    } else {
                        length = static_cast<size_t>(first & 0x0F) + 2;
                    }
                    break;
            }
            if (length == 0 || length > available) {
                if (!stale) break;
                SkipGarbage(1);
                ++at;
                continue;
            }
            const BYTE* packet = buffer.data() + at;
            if (wire::KindOf(first) == wire::Kind::Data) {
                const wire::DataFrame frame = wire::FrameOf(packet, length);
                if (!frame.ok || wire::Checksum7(packet, length - 1) != (packet[length - 1] & 0x7F)) {
                    std::lock_guard<std::mutex> guard(m_lock);
                    ++m_state.counters.invalidPackets;
                    ++m_state.counters.garbageBytes;
                    ++at;
                    continue;
                }
            }
            OnPacket(packet, length);
            at += length;
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));
    }

    void SkipGarbage(unsigned count) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_state.counters.garbageBytes += count;
    }

    void OnPacket(const BYTE* packet, size_t length) {
        std::vector<AckWrite> writes;
        const char* dropped = nullptr;  // what the fault plan did to the PC's packet
        bool talks = false;
        bool work = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_state.counters.packetsFromPc;
            switch (wire::KindOf(packet[0])) {
                case wire::Kind::Ack:
                    ++m_state.counters.acksFromPc;
                    if (m_sending && !m_acked && (packet[0] & wire::kSequenceBit) == m_sendingBit) {
                        m_acked = true;
                        m_senderWake.notify_one();
                    } else {
                        ++m_state.counters.strayAcks;
                    }
                    return;
                case wire::Kind::Syn:
                    ++m_state.counters.synsFromPc;
                    m_reader.RestartSequence();
                    m_reader.DropPartialMessage();
                    writes.push_back(AckWrite{{wire::kAck}, nullptr});
                    break;
                case wire::Kind::Data: {
                    if (m_faults.Take(Fault::LostPacketFromPc)) {
                        dropped = "fault lost-packet: lost on the line; the printer never got it";
                        break;
                    }
                    if (m_faults.Take(Fault::CorruptPacketFromPc)) {
                        ++m_state.counters.invalidPackets;
                        dropped = "fault corrupt-packet: a byte was changed on the line; the printer drops it unacknowledged";
                        break;
                    }
                    m_lastPcPacket = Clock::now();
                    if (m_restartPending && m_reader.StartsMessage(packet, static_cast<DWORD>(length))) {
                        // A new message from the PC: nothing it sent before can come again.
                        // The sending thread announces the restart at its next packet.
                        RestartReceiving();
                        m_restartSyn = true;
                        talks = true;  // wakes the sending thread
                    }
                    if (m_faults.Take(Fault::Talks)) {
                        QueueTalk();
                        talks = true;
                    }
                    const PcPacketOutcome outcome = m_reader.Read(packet, static_cast<DWORD>(length));
                    if (outcome.kind == PcPacketKind::Repeat) ++m_state.counters.repeatedPackets;
                    if (outcome.kind != PcPacketKind::Repeat && outcome.kind != PcPacketKind::Accepted) {
                        ++m_state.counters.invalidPackets;
                        return;
                    }
                    QueueAck(outcome.sequenceBit, writes);
                    if (outcome.kind == PcPacketKind::Accepted && outcome.completesMessage) {
                        PcMessage message = m_reader.TakeMessage();
                        if (outcome.messageTooLong) {
                            ++m_state.counters.oversizeMessages;
                        } else {
                            ++m_state.counters.messagesFromPc;
                            m_history.push_back(message);
                            if (m_history.size() > kMessageHistoryLimit) m_history.pop_front();
                            m_work.push_back(std::move(message));
                            work = true;
                        }
                    }
                    break;
                }
            }
        }
        if (dropped != nullptr) {
            CaptureNotCrossed(linkcapture::Direction::ToPrinter, length, dropped);
            return;
        }
        // The ACK goes out before the model can answer: the model's thread waits for m_work.
        WriteAcks(writes);
        // Each thread is woken only for what it waits for: a wake-up that finds nothing to do
        // costs the printer two context switches a packet.
        if (talks) m_senderWake.notify_one();
        if (work) m_modelWake.notify_one();
        m_changed.notify_all();
    }

    // m_lock held. A lost ACK is a write without bytes: the capture's block for it.
    void QueueAck(BYTE sequenceBit, std::vector<AckWrite>& writes) {
        if (m_faults.Take(Fault::LostAck)) {
            writes.push_back(AckWrite{{}, "fault lost-ack: the ACK never crossed"});
            return;
        }
        const BYTE ack = static_cast<BYTE>(wire::kAck | sequenceBit);
        const int copies = m_faults.Take(Fault::DoubledAck) ? 2 : 1;
        const bool late = m_faults.Take(Fault::LateAck);
        // The ACKs keep their order: one written past a late ACK would let the PC move on and
        // take the late one for a later packet of the same bit.
        Clock::time_point due = Clock::now() + (late ? m_options.lateAckDelay : Clock::duration::zero());
        if (!m_delayed.empty()) due = std::max(due, m_delayed.back().due);
        for (int i = 0; i < copies; ++i) {
            const char* note = i == 1 ? "fault doubled-ack: sent twice" : late ? "fault late-ack: held back" : nullptr;
            if (late || !m_delayed.empty()) {
                m_delayed.push_back(DelayedWrite{due, {ack}, note});
            } else {
                writes.push_back(AckWrite{{ack}, note});
            }
        }
    }

    void WriteAcks(const std::vector<AckWrite>& writes) {
        for (const AckWrite& write : writes) {
            if (write.bytes.empty()) {
                CaptureNotCrossed(linkcapture::Direction::ToPc, 1, write.note);
                continue;
            }
            if (Write(write.bytes, write.note)) {
                std::lock_guard<std::mutex> guard(m_lock);
                ++m_state.counters.acksSent;
                m_lastAckWritten = Clock::now();
            }
        }
    }

    // m_lock held: a message of the printer's own, of random type and size, ahead of the ACK.
    void QueueTalk() {
        const WORD type = static_cast<WORD>(0x3000 + m_garbage() % 0x1000);
        std::vector<BYTE> data(1 + m_garbage() % 400);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(m_garbage());
        data[0] = static_cast<BYTE>(type & 0xFF);
        m_outgoing.push_front(OutMessage{type, std::move(data), true});
    }

    void WriteDueAcks() {
        std::vector<AckWrite> due;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            const Clock::time_point now = Clock::now();
            while (!m_delayed.empty() && m_delayed.front().due <= now) {
                due.push_back(AckWrite{std::move(m_delayed.front().bytes), m_delayed.front().note});
                m_delayed.pop_front();
            }
        }
        WriteAcks(due);
    }

    // --- the sending side ---

    void SenderMain() {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            m_senderWake.wait(guard, [&] { return m_stopped || !m_outgoing.empty() || m_restartSyn; });
            if (m_stopped) return;
            if (m_outgoing.empty()) {
                // A restart with nothing of its own to send: the SYN alone.
                AnnounceRestart(guard);
                continue;
            }
            OutMessage message = std::move(m_outgoing.front());
            m_outgoing.pop_front();
            m_sending = true;
            if (m_faults.Take(Fault::Restarts)) m_restartPending = true;
            if (m_restartPending && PcSettled(Clock::now())) {
                RestartReceiving();
                m_restartSyn = true;
            }
            const bool restart = m_restartSyn;
            if (restart) {
                // Both numberings start again.
                m_restartSyn = false;
                m_txSequence = 0;
            }
            std::vector<std::vector<BYTE>> packets = FrameMessageToPc(message.type, message.data, &m_txSequence);
            const bool stopsMid = packets.size() > 1 && m_faults.Take(Fault::StopsMidMessage);
            bool delivered = true;
            guard.unlock();
            Observe(m_options.onMessageToPc, message);
            if (restart) Write(kSynPacket, kSynLength, "fault restart: the printer restarted");
            for (size_t i = 0; i < packets.size() && delivered; ++i) {
                const char* note = nullptr;
                if (i == 0 && stopsMid) note = "fault stop-mid-message: the rest of this message is never sent";
                if (i == 0 && message.talk) note = "fault talks: the printer starts a message of its own";
                delivered = SendPacket(guard, packets[i], note);
                guard.lock();
                if (m_restartSyn) {
                    // The printer restarted under its message: the rest is never sent.
                    delivered = delivered && i + 1 == packets.size();
                    guard.unlock();
                    if (!delivered) break;
                } else {
                    guard.unlock();
                }
                if (stopsMid && i == 0) {
                    std::this_thread::sleep_for(m_options.stopQuietTime);
                    delivered = false;
                    // The bits of the packets never sent are given back, so the next message
                    // starts where the PC expects it.
                    guard.lock();
                    m_txSequence = static_cast<BYTE>(packets[0].back() & wire::kSequenceBit) ^ wire::kSequenceBit;
                    guard.unlock();
                }
            }
            if (!delivered) Observe(m_options.onMessageCut, message);
            guard.lock();
            if (m_restartSyn) AnnounceRestart(guard);
            if (delivered) {
                ++m_state.counters.messagesToPc;
            } else {
                ++m_state.counters.messagesGivenUp;
            }
            m_sending = false;
            m_changed.notify_all();
        }
    }

    // m_lock held. A restart drops what was half received; the next packet from the PC is
    // taken whatever its bit.
    void RestartReceiving() {
        m_restartPending = false;
        m_reader.RestartSequence();
        m_reader.DropPartialMessage();
        ++m_state.counters.restarts;
    }

    // m_lock held. The PC cannot send its last packet again: no message of its half read, no
    // ACK held back, its last packet and the last ACK written the settle time ago (an ACK the
    // fault plan lost is never written, but the PC sends that packet again at once).
    bool PcSettled(Clock::time_point now) const {
        return !m_reader.InMessage() && m_delayed.empty() && now - m_lastAckWritten >= m_options.restartSettleTime &&
               now - m_lastPcPacket >= m_options.restartSettleTime;
    }

    // m_lock held, and held again on return: the SYN of a restart that came while the PC was
    // sending; the printer's numbering starts again.
    void AnnounceRestart(std::unique_lock<std::mutex>& guard) {
        m_restartSyn = false;
        m_txSequence = 0;
        guard.unlock();
        Write(kSynPacket, kSynLength, "fault restart: the printer restarted");
        guard.lock();
    }

    static void Observe(const std::function<void(WORD, const std::vector<BYTE>&)>& observer, const OutMessage& message) {
        if (!observer) return;
        try {
            observer(message.type, message.data);
        } catch (...) {
            // An observer that throws misses that one call; the message goes out all the same.
        }
    }

    // Sends one packet until the PC's driver acknowledges it or the tries are spent. Called
    // without m_lock; returns with it released.
    bool SendPacket(std::unique_lock<std::mutex>& guard, const std::vector<BYTE>& packet, const char* note) {
        const BYTE bit = packet.back() & wire::kSequenceBit;
        for (unsigned attempt = 0; attempt < m_options.tries; ++attempt) {
            guard.lock();
            if (m_stopped || m_state.streamEnded) {
                guard.unlock();
                return false;
            }
            m_sendingBit = bit;
            m_acked = false;
            const bool garbage = m_faults.Take(Fault::Garbage);
            const bool repeated = m_faults.Take(Fault::RepeatedPacket);
            const bool late = m_faults.Take(Fault::LateAnswer);
            std::vector<BYTE> noise = garbage ? StreamGarbage(m_garbage) : std::vector<BYTE>();
            ++m_state.counters.packetsToPc;
            if (attempt > 0) ++m_state.counters.resends;
            guard.unlock();
            if (late) std::this_thread::sleep_for(m_options.lateAckDelay);
            if (!noise.empty()) Write(noise, "fault garbage: bytes that start no packet");
            if (!Write(packet, late ? "fault late-answer: held back" : attempt == 0 ? note : nullptr)) return false;
            if (repeated) Write(packet, "fault repeat: the same packet again");
            guard.lock();
            const bool acked = m_senderWake.wait_for(guard, m_options.ackTimeout,
                                                  [&] { return m_acked || m_stopped; });
            const bool ok = acked && m_acked;
            guard.unlock();
            if (ok) return true;
        }
        return false;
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

    mutable std::mutex m_lock;
    // m_changed: for the waits of the printer's users (every change); the sending thread and
    // the model's thread each have their own.
    mutable std::condition_variable m_changed;
    std::condition_variable m_senderWake;  // m_outgoing, m_acked, the stop, the stream's end
    std::condition_variable m_modelWake;   // m_work, the stop
    bool m_stopped = false;
    FaultPlan m_faults;
    std::mt19937 m_garbage;
    PcMessageReader m_reader;
    BYTE m_txSequence = 0;
    std::deque<OutMessage> m_outgoing;
    bool m_sending = false;
    BYTE m_sendingBit = 0;
    bool m_acked = false;
    std::deque<DelayedWrite> m_delayed;
    Clock::time_point m_lastAckWritten{};
    Clock::time_point m_lastPcPacket{};  // the last data packet the printer got from the PC
    // A restart drawn while the PC could still send its last packet again (or is in the middle
    // of a message) waits for the first packet of the PC's next message, or for the PC to have
    // settled when the printer starts a message of its own (the embedded printer's rule).
    bool m_restartPending = false;
    // The printer has restarted; the sending thread writes the SYN before its next packet.
    bool m_restartSyn = false;
    std::deque<PcMessage> m_work;
    bool m_modelBusy = false;
    std::deque<PcMessage> m_history;
    StreamPrinterState m_state;

    std::mutex m_writeLock;
    std::mutex m_captureLock;
    std::unique_ptr<linkcapture::LineTap> m_capture;

    std::mutex m_stopLock;
    std::thread m_readerThread;
    std::thread m_sender;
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
