// The scriptable test device.

#include "linkdriver/TestDevice.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>

#include "win32/DeviceBackend.h"

namespace linkdriver {

// ---- AnswerGate ------------------------------------------------------------------------------

void AnswerGate::Open() {
    {
        // The flag is set under the lock so that a waiter which has just found the gate shut, and
        // is not yet asleep, cannot miss the wake. None of these methods shuts the gate again, so
        // later waits pass straight through.
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = true;
    }
    m_changed.notify_all();
}

bool AnswerGate::IsOpen() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_open;
}

unsigned AnswerGate::Waiting() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_waiting;
}

// Counts the calls blocked at this moment, not those that ever came. A call that meets an open
// gate raises and lowers m_waiting within one hold of the lock, so it is never seen here. When the
// time runs out, the result is whether the count is reached then.
bool AnswerGate::WaitForWaiting(unsigned count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return m_waiting >= count; });
}

bool AnswerGate::Wait() {
    std::unique_lock<std::mutex> guard(m_lock);
    ++m_waiting;
    // The same condition wakes watchers of the count and calls held at the gate, each with its own
    // predicate, hence notify_all throughout.
    m_changed.notify_all();  // a test may be waiting for the call to arrive here
    m_changed.wait(guard, [&] { return m_open || m_aborted; });
    --m_waiting;
    // An abort wins over an open: a gate that is both answers false, and the device call then
    // fails.
    return m_open && !m_aborted;
}

void AnswerGate::Abort() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The mark stays, so a gate shared by several answers is of no more use to any of them
        // once aborted.
        m_aborted = true;
    }
    m_changed.notify_all();
}

// ---- DeviceAnswer ----------------------------------------------------------------------------

DeviceAnswer DeviceAnswer::Success(std::vector<BYTE> output) {
    DeviceAnswer answer;
    answer.output = std::move(output);
    return answer;
}

DeviceAnswer DeviceAnswer::Error(DWORD error) {
    DeviceAnswer answer;
    answer.error = error;
    return answer;
}

// Bytes beyond the size of ucData are cut from the data, yet ulLength still tells their full
// number.
DeviceAnswer DeviceAnswer::Packet(const std::vector<BYTE>& bytes) {
    return PacketWithLength(bytes, static_cast<DWORD>(bytes.size()));
}

// ulLength and returned are passed on unchecked, so a script can give lengths that disagree with
// the data. The output is always one whole DRIVER_PACKET, zero after the bytes copied.
DeviceAnswer DeviceAnswer::PacketWithLength(const std::vector<BYTE>& bytes, DWORD ulLength,
                                            DWORD returned) {
    DRIVER_PACKET packet{};
    std::memcpy(packet.ucData, bytes.data(), std::min<size_t>(bytes.size(), sizeof(packet.ucData)));
    packet.ulReserved = 0;
    packet.ulLength = ulLength;
    DeviceAnswer answer;
    answer.output.resize(sizeof(packet));
    std::memcpy(answer.output.data(), &packet, sizeof(packet));
    answer.returned = returned;
    return answer;
}

// Changes a copy, so one answer can serve as the base for several. With both a delay and a gate,
// the delay runs first.
DeviceAnswer DeviceAnswer::After(std::chrono::milliseconds wait) const {
    DeviceAnswer answer = *this;
    answer.delay = wait;
    return answer;
}

DeviceAnswer DeviceAnswer::WaitingOn(std::shared_ptr<AnswerGate> waitOn) const {
    DeviceAnswer answer = *this;
    answer.gate = std::move(waitOn);
    return answer;
}

// ---- The device's state, shared by the device object, its backend and its files -------------

struct TestDevice::State {
    // Guards every field below. Where a gate's lock is needed too, this one is taken first
    // (Shutdown); a call waits at a gate without holding it.
    mutable std::mutex lock;
    mutable std::condition_variable changed;  // a call was recorded, or the device shut down
    bool shutDown = false;
    // Answers by control code, each used once, first in first out. With none left, the code's
    // entry in defaults serves, then BuiltInDefault.
    std::map<DWORD, std::deque<DeviceAnswer>> scripts;
    std::map<DWORD, DeviceAnswer> defaults;
    std::vector<RecordedCall> calls;
    DWORD openError = ERROR_SUCCESS;
    // Opens still to be refused with openError, which counts for nothing while this is 0.
    unsigned failingOpens = 0;
    // Successful opens so far, which is also the index of the next file: the first gets 0. Refused
    // opens use up no index.
    unsigned opened = 0;
    unsigned open = 0;
    // Gates that calls wait on now, so that a shutdown can release them.
    std::multiset<std::shared_ptr<AnswerGate>> gatesInUse;
    // The threads whose call is cancelled; a thread's mark goes at its next call.
    std::set<DWORD> cancelled;

    // Ends the thread's delay wait. One condition serves all threads, so all are woken and each
    // looks for its own mark.
    void Cancel(DWORD thread) {
        std::lock_guard<std::mutex> guard(lock);
        cancelled.insert(thread);
        changed.notify_all();
    }
    DWORD Call(unsigned file, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
               DWORD* returned);
};

namespace {

DeviceAnswer BuiltInDefault(DWORD code, const void* in, DWORD inSize) {
    if (code == IOCTL_LINK_RECEIVE_PACKET) {
        DWORD wait = 0;
        if (!RequestedReceiveWait(in, inSize, &wait)) {
            return DeviceAnswer::Error(ERROR_SEM_TIMEOUT).After(kTestDeviceReceiveWait);
        }
        // INFINITE needs its own case, as taken for a number it would end after 4294967295 ms,
        // about 49.7 days. A requested wait of 0 leaves no delay, so the time-out is answered at
        // once.
        return DeviceAnswer::Error(ERROR_SEM_TIMEOUT)
            .After(wait == INFINITE ? kUntilCancelled : std::chrono::milliseconds(wait));
    }
    return DeviceAnswer::Success();
}

class TestDeviceFile final : public win32::IDeviceFile {
public:
    TestDeviceFile(std::shared_ptr<TestDevice::State> state, unsigned index)
        : m_state(std::move(state)), m_index(index) {}
    ~TestDeviceFile() override {
        std::lock_guard<std::mutex> guard(m_state->lock);
        --m_state->open;
    }
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* returned) override {
        return m_state->Call(m_index, code, in, inSize, out, outSize, returned);
    }
    bool CancelCall(DWORD thread) override {
        m_state->Cancel(thread);
        return true;
    }

private:
    std::shared_ptr<TestDevice::State> m_state;
    const unsigned m_index;
};

class TestDeviceBackend final : public win32::IDeviceBackend {
public:
    explicit TestDeviceBackend(std::shared_ptr<TestDevice::State> state)
        : m_state(std::move(state)) {}
    std::unique_ptr<win32::IDeviceFile> Open(DWORD /*desiredAccess*/, DWORD* error) override {
        std::lock_guard<std::mutex> guard(m_state->lock);
        // Tested before the scripted failures, so an open after the shutdown does not use one up.
        if (m_state->shutDown) {
            *error = ERROR_DEVICE_NOT_CONNECTED;
            return nullptr;
        }
        if (m_state->failingOpens != 0) {
            --m_state->failingOpens;
            *error = m_state->openError;
            return nullptr;
        }
        ++m_state->open;
        return std::make_unique<TestDeviceFile>(m_state, m_state->opened++);
    }

private:
    std::shared_ptr<TestDevice::State> m_state;
};

}  // namespace

DWORD TestDevice::State::Call(unsigned file, DWORD code, const void* in, DWORD inSize, void* out,
                              DWORD outSize, DWORD* returned) {
    DeviceAnswer answer;
    const DWORD self = GetCurrentThreadId();
    {
        std::lock_guard<std::mutex> guard(lock);
        // A cancel that came after this thread's last call has ended nothing: it is forgotten.
        cancelled.erase(self);
        // Recorded before the shutdown test and before any wait, so a recorded call has arrived
        // but need not have ended, and calls on a shut down device are recorded too.
        RecordedCall call;
        call.code = code;
        const BYTE* bytes = static_cast<const BYTE*>(in);
        if (bytes != nullptr) call.input.assign(bytes, bytes + inSize);
        call.outputSize = outSize;
        call.file = file;
        calls.push_back(std::move(call));
        changed.notify_all();
        if (shutDown) return ERROR_DEVICE_NOT_CONNECTED;
        auto script = scripts.find(code);
        if (script != scripts.end() && !script->second.empty()) {
            answer = std::move(script->second.front());
            script->second.pop_front();
        } else {
            auto fallback = defaults.find(code);
            // A default is copied and stays for the next call, unlike a scripted answer.
            answer = fallback != defaults.end() ? fallback->second : BuiltInDefault(code, in, inSize);
        }
        if (answer.gate) gatesInUse.insert(answer.gate);
    }

    // Waits run without the device's lock, so that calls on other handles go on meanwhile.
    bool released = true;
    bool cancelledNow = false;
    if (answer.delay.count() > 0) {
        std::unique_lock<std::mutex> guard(lock);
        const auto ended = [&] { return shutDown || cancelled.count(self) != 0; };
        if (answer.delay == kUntilCancelled) {
            changed.wait(guard, ended);
        } else {
            changed.wait_for(guard, answer.delay, ended);
        }
        // Erasing both reads the mark and uses it up. A cancel that lands just as the delay runs
        // out still counts.
        cancelledNow = cancelled.erase(self) != 0;
        released = !shutDown && !cancelledNow;
    }
    if (answer.gate) {
        // The shutdown aborts the gates in gatesInUse under the lock; one taken after that
        // would never be aborted, hence the check before the wait.
        if (released) released = answer.gate->Wait();
        std::lock_guard<std::mutex> guard(lock);
        // Erases one entry by iterator: erasing by value would also drop the entries of other
        // calls held at the same gate, and a shutdown could no longer release them.
        gatesInUse.erase(gatesInUse.find(answer.gate));
    }
    // Tested first, so a call both cancelled and shut down reports the cancel.
    if (cancelledNow) return ERROR_OPERATION_ABORTED;
    if (!released) return ERROR_DEVICE_NOT_CONNECTED;

    // Output longer than the caller's buffer is cut: 10 bytes into a buffer of 4 copy 4 and report
    // 4, unless the answer sets its own count. The output is delivered even along with an error.
    const size_t copied = std::min<size_t>(answer.output.size(), outSize);
    if (copied != 0) std::memcpy(out, answer.output.data(), copied);
    *returned = answer.returned ? *answer.returned : static_cast<DWORD>(copied);
    return answer.error;
}

// ---- TestDevice ------------------------------------------------------------------------------

TestDevice::TestDevice(std::wstring path)
    : m_path(std::move(path)), m_state(std::make_shared<State>()) {
    // The backend and its files share the state, not this object, so a handle may outlive the
    // device.
    win32::RegisterDeviceBackend(m_path, std::make_shared<TestDeviceBackend>(m_state));
}

TestDevice::~TestDevice() {
    // An open that already has the backend in hand is still refused, by the shutDown flag. Calls
    // under way are woken but not waited for.
    win32::UnregisterDeviceBackend(m_path);
    Shutdown();
}

void TestDevice::Shutdown() {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->shutDown = true;
    // Under the device's lock, so no call can take a gate between this and its own check.
    for (const std::shared_ptr<AnswerGate>& gate : m_state->gatesInUse) gate->Abort();
    m_state->changed.notify_all();
}

void TestDevice::Script(DWORD code, DeviceAnswer answer) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->scripts[code].push_back(std::move(answer));
}

void TestDevice::SetDefault(DWORD code, DeviceAnswer answer) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->defaults[code] = std::move(answer);
}

void TestDevice::FailOpens(DWORD error, unsigned count) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->openError = error;
    // Replaces what was left of an earlier count: 2 fails the next two opens, 0 ends the failures.
    m_state->failingOpens = count;
}

std::vector<RecordedCall> TestDevice::Calls() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->calls;
}

std::vector<RecordedCall> TestDevice::CallsOf(DWORD code) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    std::vector<RecordedCall> found;
    for (const RecordedCall& call : m_state->calls) {
        if (call.code == code) found.push_back(call);
    }
    return found;
}

bool TestDevice::WaitForCalls(DWORD code, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(m_state->lock);
    // Counts from the device's first call, not from now: with two calls of the code already
    // recorded, waiting for 2 returns at once.
    return m_state->changed.wait_for(guard, timeout, [&] {
        return static_cast<size_t>(std::count_if(
                   m_state->calls.begin(), m_state->calls.end(),
                   [&](const RecordedCall& call) { return call.code == code; })) >= count;
    });
}

size_t TestDevice::PendingAnswers(DWORD code) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    auto it = m_state->scripts.find(code);
    // An answer leaves the queue when a call takes it, so one still in its delay or at its gate is
    // no longer counted.
    return it == m_state->scripts.end() ? 0 : it->second.size();
}

unsigned TestDevice::OpenCount() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->opened;
}

unsigned TestDevice::OpenHandles() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->open;
}

}  // namespace linkdriver
