// The simulated printer's device calls and its own thread.

#include "PrinterCore.h"

#include <algorithm>
#include <cstring>

#include "linkdriver/LinkDevice.h"
#include "WireFormat.h"

namespace simprinter::detail {
namespace {

// What the contract faults fabricate: a well-formed packet behind a length the caller must not
// trust, so that a caller who copies it anyway shows it.
const BYTE kBrokenAnswerBytes[] = {wire::kStxLast, 0x03, 0x71, 0x28, 0x01, 0x0D};

std::shared_ptr<IPrinterModel> ModelOrDefault(std::shared_ptr<IPrinterModel> model) {
    return model ? std::move(model) : std::make_shared<EchoPrinterModel>();
}

DWORD ReadRegisterWord(const void* in, DWORD inSize, DWORD* value) {
    if (in == nullptr || inSize < 4) return ERROR_INVALID_PARAMETER;
    const BYTE* bytes = static_cast<const BYTE*>(in);
    *value = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
             static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
    return ERROR_SUCCESS;
}

}  // namespace

PrinterCore::PrinterCore(const SimulatedPrinterOptions& options)
    : m_receiveTimeoutMs(options.receiveTimeoutMs),
      m_onMessageToPc(options.onMessageToPc),
      m_onMessageCut(options.onMessageCut),
      m_model(ModelOrDefault(options.model)),
      m_session(options.seed, options.onMessageToPc || options.onMessageCut, &m_state.counters) {}

PrinterCore::~PrinterCore() {
    // Stop has run (SimulatedPrinter's destructor calls it), and the thread has ended or been
    // detached by a Stop on itself: nothing is left joinable here.
    CloseCapture();
}

void PrinterCore::Start() {
    std::shared_ptr<PrinterCore> self = shared_from_this();
    m_thread = std::thread([self] { self->ThreadMain(); });
}

void PrinterCore::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopped = true;
        CloseCapture();
    }
    {
        std::lock_guard<std::mutex> guard(m_workLock);
        m_workStopped = true;
    }
    m_toPcChanged.notify_all();
    m_workChanged.notify_all();
    m_workDone.notify_all();
    std::lock_guard<std::mutex> stopGuard(m_stopLock);
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // A model stopping its own printer: the thread ends as soon as the model returns, and
        // it holds its own reference to the core until then.
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

void PrinterCore::ThreadMain() {
    std::unique_lock<std::mutex> guard(m_workLock);
    for (;;) {
        m_workChanged.wait(guard, [&] { return m_workStopped || !m_work.empty(); });
        if (m_workStopped) break;
        PcMessage message = std::move(m_work.front());
        m_work.pop_front();
        std::shared_ptr<IPrinterModel> model = m_model;
        m_modelBusy = true;
        // The model runs without the lock: it calls SendMessage, and the PC's calls go on
        // meanwhile.
        guard.unlock();
        try {
            model->OnMessage(message, *this);
        } catch (...) {
            // A model that throws loses that one answer; the printer goes on.
        }
        model.reset();
        guard.lock();
        m_modelBusy = false;
        if (m_work.empty()) {
            guard.unlock();
            m_workDone.notify_all();
            guard.lock();
        }
    }
    m_modelBusy = false;
    guard.unlock();
    m_workDone.notify_all();
}

bool PrinterCore::OpenHandle(bool exclusive, DWORD* error) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopped) {
        *error = ERROR_DEVICE_NOT_CONNECTED;
        return false;
    }
    if (m_openHandles != 0 && (exclusive || m_exclusiveOpen)) {
        *error = ERROR_SHARING_VIOLATION;
        return false;
    }
    ++m_openHandles;
    m_exclusiveOpen = exclusive;
    return true;
}

void PrinterCore::CloseHandle() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (--m_openHandles == 0) m_exclusiveOpen = false;
}

DWORD PrinterCore::IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                             DWORD* returned) {
    std::unique_lock<std::mutex> guard(m_lock);
    *returned = 0;
    // A cancel that came after this thread's last call has ended nothing: it is forgotten.
    if (!m_cancelled.empty()) m_cancelled.erase(GetCurrentThreadId());
    if (m_stopped) return ERROR_DEVICE_NOT_CONNECTED;
    const DWORD injected = m_session.Faults().OnCall(code);
    if (injected != ERROR_SUCCESS) {
        ++m_state.counters.deviceErrors;
        return injected;
    }
    DWORD value = 0;
    DWORD error = ERROR_SUCCESS;
    switch (code) {
        case IOCTL_LINK_SEND_PACKET: {
            const DWORD result = SendCall(in, inSize);
            const bool workQueued = m_workQueued;
            m_workQueued = false;
            guard.unlock();
            // Woken only now: it would otherwise wake to find m_lock still held.
            if (workQueued) m_workChanged.notify_one();
            // A Talks message: announced before the call returns, and before the ACK queued
            // behind it can go.
            Announce();
            m_toPcChanged.notify_all();
            return result;
        }
        case IOCTL_LINK_RECEIVE_PACKET:
            return ReceiveCall(guard, in, inSize, out, outSize, returned);
        case IOCTL_LINK_CHECK_POWER:
            if (outSize < 1) return ERROR_INSUFFICIENT_BUFFER;
            *static_cast<BYTE*>(out) = m_state.powerState;
            *returned = 1;
            return ERROR_SUCCESS;
        case IOCTL_LINK_POWER_ON:
            m_state.powerState = 1;
            return ERROR_SUCCESS;
        case IOCTL_LINK_POWER_OFF:
            m_state.powerState = 0;
            return ERROR_SUCCESS;
        case IOCTL_LINK_RESET_ACK:
            ++m_state.resetAckCount;
            m_session.ResetAck();
            return ERROR_SUCCESS;
        case IOCTL_LINK_RX_PATTERN:
            error = ReadRegisterWord(in, inSize, &value);
            if (error == ERROR_SUCCESS) m_state.rxPattern = value;
            return error;
        case IOCTL_LINK_RX_END:
            ++m_state.rxEndCount;
            return ERROR_SUCCESS;
        case IOCTL_LINK_DESKEW:
            error = ReadRegisterWord(in, inSize, &value);
            if (error == ERROR_SUCCESS) m_state.deskew = value;
            return error;
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

DWORD PrinterCore::SendCall(const void* in, DWORD inSize) {
    if (in == nullptr || inSize < sizeof(DRIVER_PACKET)) return ERROR_INVALID_PARAMETER;
    DRIVER_PACKET request;
    std::memcpy(&request, in, sizeof(request));
    const DWORD length = request.ulLength;
    if (length == 0 || length > DRIVER_PACKET_DATA_SIZE) return ERROR_INVALID_PARAMETER;
    using linkcapture::Direction;
    if (m_session.Faults().Take(Fault::Collision)) {
        ++m_state.counters.collisions;
        CaptureNotCrossed(Direction::ToPrinter, length, "collision: the send call failed; nothing crossed");
        return LINK_ERROR_COLLISION;
    }

    ++m_state.counters.packetsFromPc;
    // A packet lost on the line never reaches the printer, so no bytes of it are captured; a
    // damaged one is captured as the printer got it.
    std::vector<BYTE> packet(request.ucData, request.ucData + length);
    std::vector<BYTE> noise;
    if (!m_session.Arrive(&packet, &noise)) {
        CaptureNotCrossed(Direction::ToPrinter, length, "fault lost-packet: lost on the line; the printer never got it");
        return ERROR_SUCCESS;
    }
    const char* const note = m_session.PcPacketNote();
    PcMessage message;
    if (!noise.empty()) {
        // Noise ahead of the packet: the printer reads it as a packet of its own.
        if (m_session.Take(noise.data(), static_cast<DWORD>(noise.size()), &message)) TakeMessage(std::move(message));
        Capture(Direction::ToPrinter, noise.data(), noise.size(), PrinterSession::PcNoiseNote());
    }
    if (packet.empty()) {
        // Its one byte dropped: nothing of it reached the printer.
        CaptureNotCrossed(Direction::ToPrinter, length, note);
    } else {
        const bool completes = m_session.Take(packet.data(), static_cast<DWORD>(packet.size()), &message);
        // Captured once the printer has taken it, still under the lock and so before any answer it
        // queued can be handed out: the notes of what the faults did to it are known by then.
        Capture(Direction::ToPrinter, packet.data(), packet.size(), m_session.PcPacketNote());
        if (completes) TakeMessage(std::move(message));
    }
    for (unsigned lost = m_session.TakeLostAcks(); lost != 0; --lost) {
        CaptureNotCrossed(Direction::ToPc, 1, "fault lost-ack: the ACK never crossed");
    }
    return ERROR_SUCCESS;
}

void PrinterCore::TakeMessage(PcMessage message) {
    ++m_state.counters.messagesFromPc;
    m_history.push_back(message);
    if (m_history.size() > kMessageHistoryLimit) m_history.pop_front();
    std::lock_guard<std::mutex> workGuard(m_workLock);
    // A model that never answers is not handed the message: the printer's thread stays asleep.
    if (m_workStopped || !m_model->Answers()) return;
    m_work.push_back(std::move(message));
    m_workQueued = true;
}

void PrinterCore::CancelCall(DWORD thread) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_cancelled.insert(thread);
    }
    m_toPcChanged.notify_all();
}

DWORD PrinterCore::ReceiveCall(std::unique_lock<std::mutex>& guard, const void* in, DWORD inSize, void* out,
                               DWORD outSize, DWORD* returned) {
    if (outSize < sizeof(DRIVER_PACKET)) return ERROR_INSUFFICIENT_BUFFER;
    if (m_session.Faults().Take(Fault::LengthAboveMax)) {
        return BrokenAnswer(out, wire::kMaxPacket + 1, sizeof(DRIVER_PACKET), returned);
    }
    if (m_session.Faults().Take(Fault::LengthAboveReturned)) {
        const DWORD length = sizeof(kBrokenAnswerBytes);
        return BrokenAnswer(out, length, length - 1, returned);
    }

    ++m_receivesInProgress;
    m_receivesChanged.notify_all();
    struct InProgress {
        PrinterCore* core;
        ~InProgress() {
            --core->m_receivesInProgress;
            core->m_receivesChanged.notify_all();
        }
    } inProgress{this};  // still under the lock on every way out

    // The wait the caller asks for, else the printer's own time-out.
    DWORD waitMs = m_receiveTimeoutMs;
    RequestedReceiveWait(in, inSize, &waitMs);
    const bool forever = waitMs == INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : waitMs);
    const DWORD self = GetCurrentThreadId();
    const std::uint64_t faultsSet = m_receiveFaultsSet;
    PrinterSession::ToPc packet;
    for (;;) {
        if (m_stopped) return ERROR_DEVICE_NOT_CONNECTED;
        if (m_cancelled.erase(self) != 0) return ERROR_OPERATION_ABORTED;
        // Device errors just scripted for the receive strike the calls from now: a call
        // waiting (perhaps without end) gives way to them as if its time-out had passed.
        if (m_receiveFaultsSet != faultsSet) return ERROR_SEM_TIMEOUT;
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = Clock::time_point::max();
        if (m_session.HandOut(now, &packet, &wake)) break;
        if (!forever && now >= deadline) return ERROR_SEM_TIMEOUT;
        // The wait gives up the lock: a send on another handle goes on while this one waits.
        const Clock::time_point until = forever ? wake : std::min(wake, deadline);
        if (until == Clock::time_point::max()) {
            m_toPcChanged.wait(guard);
        } else {
            m_toPcChanged.wait_until(guard, until);
        }
    }

    DRIVER_PACKET answer{};
    std::memcpy(answer.ucData, packet.bytes.data(), packet.bytes.size());
    answer.ulLength = static_cast<DWORD>(packet.bytes.size());
    std::memcpy(out, &answer, sizeof(answer));
    *returned = sizeof(answer);
    ++m_state.counters.packetsToPc;
    // Captured as it is handed out, under the lock, so the file keeps the order of crossing.
    Capture(linkcapture::Direction::ToPc, packet.bytes.data(), packet.bytes.size(), packet.captureNote);
    CaptureDriverAck(packet);
    return ERROR_SUCCESS;
}

void PrinterCore::CaptureDriverAck(const PrinterSession::ToPc& packet) {
    // The link layer acknowledges no packet itself; its driver does, as the packet is taken. The
    // printer is that driver here: its ACK is given as the receive call hands the packet out, and
    // it goes into the capture as a serial line's tap records the driver's ACK on the wire. Like
    // the serial driver, it acknowledges a data packet whose length and sum check out, nothing else.
    if (!m_capture || packet.bytes.empty() || wire::KindOf(packet.bytes[0]) != wire::Kind::Data) return;
    if (wire::PassesAsUnit(packet.bytes.data(), packet.bytes.size(), false)) {
        const BYTE ack = static_cast<BYTE>(wire::kAck | (packet.bytes.back() & wire::kSequenceBit));
        Capture(linkcapture::Direction::ToPrinter, &ack, 1, nullptr);
    } else if (packet.message) {
        CaptureNotCrossed(linkcapture::Direction::ToPrinter, 1,
                          "no ACK: the driver acknowledges no damaged packet, and the printer does not send it again");
    }
}

DWORD PrinterCore::BrokenAnswer(void* out, DWORD ulLength, DWORD count, DWORD* returned) {
    DRIVER_PACKET answer{};
    std::memcpy(answer.ucData, kBrokenAnswerBytes, sizeof(kBrokenAnswerBytes));
    answer.ulLength = ulLength;
    std::memcpy(out, &answer, sizeof(answer));
    *returned = count;
    ++m_state.counters.brokenAnswers;
    return ERROR_SUCCESS;
}

void PrinterCore::Announce() {
    // Without observers the session owes no announcement: no second trip through m_lock for
    // every packet from the PC.
    if (!m_onMessageToPc && !m_onMessageCut) return;
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_announcing) return;
    m_announcing = true;
    PrinterSession::Announcement next;
    while (m_session.NextAnnouncement(&next)) {
        guard.unlock();
        const auto& observer = next.cut ? m_onMessageCut : m_onMessageToPc;
        try {
            if (observer) observer(next.message->type, next.message->data);
        } catch (...) {
            // An observer that throws misses that one call; the message goes out all the same.
        }
        guard.lock();
        m_session.Announced(next);
        if (!next.cut) m_toPcChanged.notify_all();
    }
    m_announcing = false;
}

void PrinterCore::SendMessage(WORD type, const std::vector<BYTE>& data) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopped) return;
        m_session.QueueMessage(type, data);
    }
    Announce();
    m_toPcChanged.notify_all();
}

bool PrinterCore::SendRawPacket(const std::vector<BYTE>& bytes) {
    if (bytes.empty() || bytes.size() > DRIVER_PACKET_DATA_SIZE) return false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopped) return false;
        m_session.QueueRaw(bytes);
    }
    m_toPcChanged.notify_all();
    return true;
}

void PrinterCore::Capture(linkcapture::Direction direction, const BYTE* bytes, size_t count, const char* note) {
    // The writer flushes packet by packet, so that a reader of the file (or a crash) sees whole
    // packets.
    if (m_capture) m_capture->Packet(direction, linkcapture::CaptureClockNow(), bytes, count, note);
}

void PrinterCore::CaptureNotCrossed(linkcapture::Direction direction, size_t length, const char* why) {
    if (m_capture) m_capture->NotCrossed(direction, linkcapture::CaptureClockNow(), length, why);
}

void PrinterCore::CloseCapture() { m_capture.reset(); }

bool PrinterCore::StartCapture(const std::string& path, linkcapture::Format format) {
    std::lock_guard<std::mutex> guard(m_lock);
    CloseCapture();
    if (m_stopped) return false;
    m_capture = linkcapture::CaptureWriter::Open(path, format);
    return m_capture != nullptr;
}

void PrinterCore::StopCapture() {
    std::lock_guard<std::mutex> guard(m_lock);
    CloseCapture();
}

void PrinterCore::SetReceiveTimeout(DWORD milliseconds) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_receiveTimeoutMs = milliseconds;
}

void PrinterCore::SetModel(std::shared_ptr<IPrinterModel> model) {
    std::shared_ptr<IPrinterModel> replaced;  // released outside the lock
    std::lock_guard<std::mutex> guard(m_workLock);
    replaced = std::move(m_model);
    m_model = ModelOrDefault(std::move(model));
}

void PrinterCore::ForcePowerState(BYTE state) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_state.powerState = state;
}

void PrinterCore::ScriptFault(Fault fault, unsigned count) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_session.Faults().Script(fault, count);
}

void PrinterCore::SetFaultRate(Fault fault, double probability) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_session.Faults().SetRate(fault, probability);
}

void PrinterCore::SetStopQuietTime(std::chrono::milliseconds quiet) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_session.SetStopQuietTime(quiet);
}

void PrinterCore::SetRestartSettleTime(std::chrono::milliseconds settle) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_session.SetRestartSettleTime(settle);
}

void PrinterCore::SetLateAckDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_session.SetLateAckDelay(delay);
}

void PrinterCore::ScriptDeviceError(DWORD code, unsigned nthCall, DWORD error) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_session.Faults().ScriptDeviceError(code, nthCall, error);
        if (code == IOCTL_LINK_RECEIVE_PACKET) ++m_receiveFaultsSet;
    }
    m_toPcChanged.notify_all();
}

void PrinterCore::SetDeviceErrorRate(DWORD code, double probability, DWORD error) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_session.Faults().SetDeviceErrorRate(code, probability, error);
        if (code == IOCTL_LINK_RECEIVE_PACKET) ++m_receiveFaultsSet;
    }
    m_toPcChanged.notify_all();
}

void PrinterCore::ClearFaults() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_session.Faults().Clear();
}

PrinterState PrinterCore::State() const {
    std::lock_guard<std::mutex> guard(m_lock);
    PrinterState state = m_state;
    state.messagesFromPc.assign(m_history.begin(), m_history.end());
    state.counters.openHandles = m_openHandles;
    state.counters.queuedToPc = static_cast<unsigned>(m_session.Queued());
    state.counters.receivesInProgress = m_receivesInProgress;
    return state;
}

bool PrinterCore::WaitForReceivesInProgress(unsigned count,
                                            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_receivesChanged.wait_for(guard, timeout, [&] { return m_receivesInProgress >= count; });
}

bool PrinterCore::WaitUntilIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(m_workLock);
    return m_workDone.wait_for(guard, timeout, [&] {
        return m_workStopped || (m_work.empty() && !m_modelBusy);
    });
}

}  // namespace simprinter::detail
