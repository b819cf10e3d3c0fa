#pragma once
// A scriptable link device for unit tests: registered under a path of the test's own, it
// answers each control call as the test has scripted it and records every call.
//
// Per control code there is a queue of scripted answers, taken one per call in order; when a
// code's queue is empty its default answer serves (the receive code: ERROR_SEM_TIMEOUT after
// the wait the request asks for (SetReceiveWait, LinkDevice.h; INFINITE: none), else after
// kTestDeviceReceiveWait; every other code: success with no output), which SetDefault
// replaces. Destroying the device (or Shutdown) releases every call still waiting in a delay or
// on a gate with ERROR_DEVICE_NOT_CONNECTED, and every later call fails with it.
// CancelSynchronousIo ends a call waiting in a delay with ERROR_OPERATION_ABORTED; a call
// waiting on a gate waits on until the gate opens.
//
// Thread-safe: calls on several handles, and the test's own scripting, may run at once; a call
// waiting in a delay or on a gate holds no lock.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "linkdriver/LinkDevice.h"
#include "win32/Win32.h"

namespace linkdriver {

const std::chrono::milliseconds kTestDeviceReceiveWait{10};
// As an answer's delay: until the call is cancelled or the device shut down.
const std::chrono::milliseconds kUntilCancelled = std::chrono::milliseconds::max();

// Holds back the calls whose answer waits on it until the test opens it.
class AnswerGate {
public:
    // Releases every call waiting on the gate now, and lets later ones through at once.
    void Open();
    bool IsOpen() const;
    // How many calls are waiting on the gate now.
    unsigned Waiting() const;
    // Waits until count calls wait on the gate at once; false when timeout passes first.
    bool WaitForWaiting(unsigned count, std::chrono::milliseconds timeout) const;

private:
    friend class TestDevice;
    // Returns true when opened by the test, false when aborted by the device's shutdown.
    bool Wait();
    void Abort();

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    bool m_open = false;
    bool m_aborted = false;
    unsigned m_waiting = 0;
};

struct DeviceAnswer {
    DWORD error = ERROR_SUCCESS;
    std::vector<BYTE> output;      // copied into the caller's buffer, at most its size
    std::optional<DWORD> returned; // the byte count reported; unset: the bytes copied
    std::chrono::milliseconds delay{0};
    std::shared_ptr<AnswerGate> gate;  // when set, the answer waits until it opens

    static DeviceAnswer Success(std::vector<BYTE> output = {});
    static DeviceAnswer Error(DWORD error);
    // A receive answer carrying one packet: a DRIVER_PACKET with ulLength = bytes.size(),
    // returned as 268 bytes.
    static DeviceAnswer Packet(const std::vector<BYTE>& bytes);
    // A receive answer with the length and byte count given, e.g. one that breaks the device
    // contract (ulLength above 258, or above the count).
    static DeviceAnswer PacketWithLength(const std::vector<BYTE>& bytes, DWORD ulLength,
                                         DWORD returned = sizeof(DRIVER_PACKET));
    DeviceAnswer After(std::chrono::milliseconds wait) const;
    DeviceAnswer WaitingOn(std::shared_ptr<AnswerGate> waitOn) const;
};

struct RecordedCall {
    DWORD code = 0;
    std::vector<BYTE> input;  // the input bytes as the call passed them
    DWORD outputSize = 0;
    unsigned file = 0;        // which handle: 0 for the first the device opened, 1 the next, ...
};

class TestDevice {
public:
    // Registers the device under path (replacing any device there).
    explicit TestDevice(std::wstring path);
    // Unregisters the path and shuts the device down.
    ~TestDevice();
    TestDevice(const TestDevice&) = delete;
    TestDevice& operator=(const TestDevice&) = delete;

    const std::wstring& Path() const { return m_path; }

    // Appends answer to the queue of code.
    void Script(DWORD code, DeviceAnswer answer);
    void SetDefault(DWORD code, DeviceAnswer answer);
    // The next count opens fail with error (0 would pass no error: refused as a failure).
    void FailOpens(DWORD error, unsigned count = 1);
    // Releases every waiting call with ERROR_DEVICE_NOT_CONNECTED; later calls fail with it.
    void Shutdown();

    std::vector<RecordedCall> Calls() const;
    std::vector<RecordedCall> CallsOf(DWORD code) const;
    // Waits until count calls of code have been made (recorded as they begin, so a call
    // waiting on a gate counts); false when timeout passes first.
    bool WaitForCalls(DWORD code, size_t count, std::chrono::milliseconds timeout) const;
    // Scripted answers of code not yet taken.
    size_t PendingAnswers(DWORD code) const;
    unsigned OpenCount() const;   // handles opened so far
    unsigned OpenHandles() const; // handles open now

    struct State;

private:
    std::wstring m_path;
    std::shared_ptr<State> m_state;
};

}  // namespace linkdriver
