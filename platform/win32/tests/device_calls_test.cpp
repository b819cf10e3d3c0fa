// CreateFileW / DeviceIoControl / CloseHandle over device backends registered in process.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "win32/DeviceBackend.h"
#include "win32/Win32.h"

namespace {

// What one fake device saw; shared by the backend and its files so a test can look after close.
struct FakeLog {
    // Open, IoControl and the file's destructor take it to record here, since they may run on
    // different threads.
    std::mutex lock;
    std::vector<DWORD> codes;
    // Replaced by each call, while codes keeps growing; a call without input leaves it empty.
    std::vector<BYTE> lastInput;
    int opened = 0;
    int closed = 0;
};

// Answers every call: copies `answer` into the output, returns `returned` and `error`.
// A call of code kBlockCode waits until the test opens the gate.
struct FakeScript {
    // Independent of returned, so a script can claim more bytes than it writes: an empty answer
    // with returned = 9 plays a faulty device.
    std::vector<BYTE> answer;
    DWORD returned = 0;
    DWORD error = ERROR_SUCCESS;
    std::mutex lock;
    std::condition_variable changed;
    // Set by the first blocked call and not cleared again, so a test that starts waiting late
    // still sees it. A script therefore serves one blocked call; a second one needs a fresh
    // script.
    bool inBlockedCall = false;
    bool gateOpen = false;
    // Whether the file can end a blocked call (CancelSynchronousIo), and whose it ended.
    bool cancellable = false;
    // 0 stands for no cancellation, as no thread has that id.
    DWORD cancelledThread = 0;
};

const DWORD kBlockCode = 0x1234;

// One open of the fake device. It shares the log and the script but holds no reference to its
// backend, so whatever keeps the backend alive during an open is the code under test.
class FakeFile final : public win32::IDeviceFile {
public:
    FakeFile(std::shared_ptr<FakeLog> log, std::shared_ptr<FakeScript> script)
        : m_log(std::move(log)), m_script(std::move(script)) {}
    // Counts the moment the last user lets go of the file, which can be later than CloseHandle
    // when a call is still running.
    ~FakeFile() override {
        std::lock_guard<std::mutex> guard(m_log->lock);
        ++m_log->closed;
    }
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* returned) override {
        {
            // Held only while recording. If it were kept during the blocking wait below, opening
            // or destroying another file with the same log would hang.
            std::lock_guard<std::mutex> guard(m_log->lock);
            m_log->codes.push_back(code);
            const BYTE* bytes = static_cast<const BYTE*>(in);
            m_log->lastInput.assign(bytes, bytes + inSize);
        }
        if (code == kBlockCode) {
            // The wait gives this lock up while it sleeps, which lets the test open the gate and
            // CancelCall get in.
            std::unique_lock<std::mutex> guard(m_script->lock);
            m_script->inBlockedCall = true;
            m_script->changed.notify_all();
            // A cancellation for whatever thread ends the wait, but only the thread it names
            // returns the abort error. Had the wrong id been passed, the call would go on to its
            // scripted answer and the test would see it succeed.
            m_script->changed.wait(guard, [&] { return m_script->gateOpen || m_script->cancelledThread != 0; });
            if (m_script->cancelledThread == GetCurrentThreadId()) return ERROR_OPERATION_ABORTED;
        }
        // The copy is cut to the caller's buffer, whereas the scripted count is passed on uncut.
        // With no output buffer n is 0 and memcpy is not called on a null pointer.
        const size_t n = std::min<size_t>(m_script->answer.size(), outSize);
        if (n != 0) std::memcpy(out, m_script->answer.data(), n);
        *returned = m_script->returned;
        return m_script->error;
    }
    // Does not check that a call is in progress: it notes the id and wakes the waiter, which
    // decides for itself. A refusal changes nothing, so the blocked call sleeps on.
    bool CancelCall(DWORD threadId) override {
        std::lock_guard<std::mutex> guard(m_script->lock);
        if (!m_script->cancellable) return false;
        m_script->cancelledThread = threadId;
        m_script->changed.notify_all();
        return true;
    }

private:
    std::shared_ptr<FakeLog> m_log;
    std::shared_ptr<FakeScript> m_script;
};

class FakeBackend final : public win32::IDeviceBackend {
public:
    // Each file copies these two pointers when it is opened, so putting another script here
    // affects later opens only, and a test that keeps a copy can read it after the backend is
    // gone.
    std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
    std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
    DWORD openError = ERROR_SUCCESS;
    bool failOpen = false;

    std::unique_ptr<win32::IDeviceFile> Open(DWORD /*desiredAccess*/, DWORD* error) override {
        // The scripted error is handed over even when it is ERROR_SUCCESS, and a failed open is
        // not counted in opened.
        if (failOpen) {
            *error = openError;
            return nullptr;
        }
        std::lock_guard<std::mutex> guard(log->lock);
        ++log->opened;
        return std::make_unique<FakeFile>(log, script);
    }
};

HANDLE OpenDevice(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

class DeviceCallsTest : public ::testing::Test {
protected:
    // A path of this test's own, so nothing else registered in the process answers.
    const std::wstring m_path = L"\\\\.\\DeviceCallsTest0";
    std::shared_ptr<FakeBackend> m_backend = std::make_shared<FakeBackend>();

    void SetUp() override { win32::RegisterDeviceBackend(m_path, m_backend); }
    // Names no backend, so it removes whatever holds the path by then, be it m_backend or the
    // replacement a test registered. A test that has already unregistered the path loses nothing
    // by it.
    void TearDown() override { win32::UnregisterDeviceBackend(m_path); }
};

TEST_F(DeviceCallsTest, UnknownOrInexactPathIsFileNotFound) {
    // An absent name, one that differs only in case and one with a trailing blank: registered
    // paths match character for character.
    for (const std::wstring& path : {std::wstring(L"\\\\.\\NoSuchDevice"),
                                    std::wstring(L"\\\\.\\devicecallstest0"), m_path + L" "}) {
        // Cleared in each round, or the error left by the previous path could satisfy the check.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(OpenDevice(path), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    EXPECT_EQ(m_backend->log->opened, 0);
}

TEST_F(DeviceCallsTest, OpenErrorOfTheBackendIsPassedThrough) {
    m_backend->failOpen = true;
    struct Case {
        DWORD backendError;
        DWORD expected;
    };
    // A backend failing without an error must not leave ERROR_SUCCESS behind.
    for (const Case c : {Case{ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
                         Case{ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
                         Case{ERROR_SUCCESS, ERROR_GEN_FAILURE}}) {
        m_backend->openError = c.backendError;
        EXPECT_EQ(OpenDevice(m_path), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.expected);
    }
}

TEST_F(DeviceCallsTest, CallReachesTheFileAndReturnsItsBytes) {
    HANDLE device = OpenDevice(m_path);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, so null would slip past the check
    // above.
    ASSERT_NE(device, nullptr);
    m_backend->script->answer = {0xAA, 0xBB, 0xCC};
    m_backend->script->returned = 3;

    BYTE in[4] = {1, 2, 3, 4};
    BYTE out[8] = {};
    // A value the device does not report, so that reading 3 afterwards proves the count was
    // written.
    DWORD returned = 99;
    ASSERT_TRUE(DeviceIoControl(device, 0x80002004u, in, sizeof(in), out, sizeof(out), &returned,
                                nullptr));
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[2], 0xCC);
    EXPECT_EQ(m_backend->log->codes, std::vector<DWORD>{0x80002004u});
    EXPECT_EQ(m_backend->log->lastInput, std::vector<BYTE>({1, 2, 3, 4}));
    EXPECT_TRUE(CloseHandle(device));
}

TEST_F(DeviceCallsTest, FileErrorIsFalseWithLastErrorAndTheCountStillFilled) {
    HANDLE device = OpenDevice(m_path);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    m_backend->script->error = ERROR_SEM_TIMEOUT;
    m_backend->script->returned = 0;
    // Must turn into 0 although the call fails: the count is stored before the error is reported.
    DWORD returned = 99;
    BYTE out[4];
    EXPECT_FALSE(DeviceIoControl(device, 1, nullptr, 0, out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(returned, 0u);
    CloseHandle(device);
}

TEST_F(DeviceCallsTest, CountAboveTheOutputBufferIsADeviceFault) {
    HANDLE device = OpenDevice(m_path);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // One more than the 8 bytes of out. The scripted error stays ERROR_SUCCESS, so the failure can
    // only come from the check of the count, and the caller gets 0 instead of 9.
    m_backend->script->returned = 9;
    BYTE out[8];
    DWORD returned = 99;
    EXPECT_FALSE(DeviceIoControl(device, 1, nullptr, 0, out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(returned, 0u);
    CloseHandle(device);
}

TEST_F(DeviceCallsTest, BadArgumentsFailWithoutReachingTheFile) {
    HANDLE device = OpenDevice(m_path);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    BYTE buffer[4];
    DWORD returned = 0;
    // Only has to be non-null. The buffer is smaller than an OVERLAPPED, so this works only
    // because the call is refused before the pointer is followed.
    LPOVERLAPPED overlapped = reinterpret_cast<LPOVERLAPPED>(buffer);
    struct Case {
        const char* what;
        HANDLE handle;
        LPVOID in;
        DWORD inSize;
        LPVOID out;
        DWORD outSize;
        LPDWORD returned;
        LPOVERLAPPED overlapped;
        DWORD error;
    };
    // The first three handles belong to no device and get the kernel's error for a bad handle; the
    // other four rows use the open device and break one argument rule each.
    const Case cases[] = {
        {"null handle", nullptr, nullptr, 0, nullptr, 0, &returned, nullptr, ERROR_INVALID_HANDLE},
        {"invalid handle", INVALID_HANDLE_VALUE, nullptr, 0, nullptr, 0, &returned, nullptr,
         ERROR_INVALID_HANDLE},
        {"never issued", reinterpret_cast<HANDLE>(0x7ffff0), nullptr, 0, nullptr, 0, &returned,
         nullptr, ERROR_INVALID_HANDLE},
        {"overlapped", device, nullptr, 0, nullptr, 0, &returned, overlapped,
         ERROR_INVALID_PARAMETER},
        {"no count", device, nullptr, 0, nullptr, 0, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"input size without buffer", device, nullptr, 4, nullptr, 0, &returned, nullptr,
         ERROR_INVALID_PARAMETER},
        {"output size without buffer", device, nullptr, 0, nullptr, 4, &returned, nullptr,
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(DeviceIoControl(c.handle, 1, c.in, c.inSize, c.out, c.outSize, c.returned,
                                     c.overlapped));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A refused call must not run the device's code at all; a single recorded code would mean that
    // a check came too late.
    EXPECT_TRUE(m_backend->log->codes.empty());
    CloseHandle(device);
}

TEST_F(DeviceCallsTest, EachOpenIsItsOwnFileClosedByCloseHandle) {
    HANDLE first = OpenDevice(m_path);
    HANDLE second = OpenDevice(m_path);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_NE(first, second);
    EXPECT_EQ(m_backend->log->opened, 2);
    // A thread's first device call makes what the thread's calls need (on Windows a handle may
    // be among it, which would be given the value of a handle just closed): made before the
    // close, so that the stale handle below stays stale.
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(second, 1, nullptr, 0, nullptr, 0, &returned, nullptr));

    EXPECT_TRUE(CloseHandle(first));
    EXPECT_EQ(m_backend->log->closed, 1);
    // The entry went with the first close, so the old value is no device any more, while the
    // second open of the same path goes on working.
    EXPECT_FALSE(DeviceIoControl(first, 1, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(DeviceIoControl(second, 1, nullptr, 0, nullptr, 0, &returned, nullptr));

    EXPECT_FALSE(CloseHandle(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(m_backend->log->closed, 2);
}

TEST_F(DeviceCallsTest, UnregisterRefusesNewOpensButOpenHandlesKeepTheirBackend) {
    HANDLE device = OpenDevice(m_path);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Watches the backend without keeping it alive. The log gets a strong reference of its own,
    // because it is read after the backend has gone.
    std::weak_ptr<FakeBackend> backend = m_backend;
    std::shared_ptr<FakeLog> log = m_backend->log;
    win32::UnregisterDeviceBackend(m_path);
    // With the registration and the fixture's reference both dropped, only the open handle still
    // holds the backend.
    m_backend.reset();

    EXPECT_EQ(OpenDevice(m_path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(backend.expired());
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, 7, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_TRUE(CloseHandle(device));
    // The earlier call gave back its reference when it returned, so the close released the last
    // one and destroyed file and backend before returning.
    EXPECT_TRUE(backend.expired());
    EXPECT_EQ(log->closed, 1);
}

TEST_F(DeviceCallsTest, RegisteringAgainReplacesTheBackend) {
    auto replacement = std::make_shared<FakeBackend>();
    // The path is still registered from SetUp; the later registration takes the slot, and the open
    // must not touch the first backend.
    win32::RegisterDeviceBackend(m_path, replacement);
    HANDLE device = OpenDevice(m_path);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(replacement->log->opened, 1);
    EXPECT_EQ(m_backend->log->opened, 0);
    CloseHandle(device);
}

TEST_F(DeviceCallsTest, CloseDuringACallClosesTheFileOnlyAfterTheCall) {
    HANDLE device = OpenDevice(m_path);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::shared_ptr<FakeScript> script = m_backend->script;
    std::atomic<BOOL> result{FALSE};
    std::thread caller([&] {
        DWORD returned = 0;
        result = DeviceIoControl(device, kBlockCode, nullptr, 0, nullptr, 0, &returned, nullptr);
    });
    {
        std::unique_lock<std::mutex> guard(script->lock);
        // Without this wait the close could come first, and the call would fail on an unknown
        // handle instead of being caught midway.
        script->changed.wait(guard, [&] { return script->inBlockedCall; });
    }
    EXPECT_TRUE(CloseHandle(device));
    // The handle is gone at once, but the file is still in use by the call.
    EXPECT_EQ(m_backend->log->closed, 0);
    {
        std::lock_guard<std::mutex> guard(script->lock);
        // Changed under the lock so that it cannot fall between the waiter's test of the condition
        // and its going to sleep, where the notification would be lost.
        script->gateOpen = true;
    }
    script->changed.notify_all();
    // The call holds the last reference to the file and drops it on its own thread, so both checks
    // below have to wait for that thread.
    caller.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(m_backend->log->closed, 1);
}

// Carries the handle to the thread and the outcome back; the test reads the outcome only once the
// thread has ended.
struct BlockedCall {
    HANDLE device;
    BOOL result = FALSE;
    DWORD error = ERROR_SUCCESS;
};

DWORD WINAPI MakeBlockedCall(LPVOID parameter) {
    BlockedCall* call = static_cast<BlockedCall*>(parameter);
    DWORD returned = 0;
    call->result = DeviceIoControl(call->device, kBlockCode, nullptr, 0, nullptr, 0, &returned, nullptr);
    // The last error belongs to the thread that made the call, so it has to be fetched here and
    // not by the test.
    call->error = GetLastError();
    return 0;
}

// CancelSynchronousIo reaches the device of the call the thread is in, with that thread's id;
// a device that cannot end its calls, a thread in no call and a handle that is no thread's are
// refused.
TEST_F(DeviceCallsTest, CancelSynchronousIoEndsTheCallOfThatThreadOnly) {
    for (const bool cancellable : {true, false}) {
        SCOPED_TRACE(cancellable ? "a device that ends its calls" : "a device that cannot");
        // Put in place before the open, since the file takes its script then. A used script would
        // still have its flags set, and the wait below would pass before the call had begun.
        std::shared_ptr<FakeScript> script = m_backend->script = std::make_shared<FakeScript>();
        script->cancellable = cancellable;
        HANDLE device = OpenDevice(m_path);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        // Lives on this round's stack while the thread writes to it, so both branches wait for the
        // thread to end before the round is over.
        BlockedCall call{device};
        HANDLE thread = CreateThread(nullptr, 0, &MakeBlockedCall, &call, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        {
            std::unique_lock<std::mutex> guard(script->lock);
            script->changed.wait(guard, [&] { return script->inBlockedCall; });
        }
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CancelSynchronousIo(thread), cancellable ? TRUE : FALSE);
        if (cancellable) {
            // The gate is still closed here, so only the cancellation can have ended the call.
            EXPECT_EQ(WaitForSingleObject(thread, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
            EXPECT_EQ(script->cancelledThread, GetThreadId(thread));
            EXPECT_FALSE(call.result);
            EXPECT_EQ(call.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        } else {
            // When the device declines, the request goes on to the system, which finds no input or
            // output of its own to cancel in that thread.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
            {
                std::lock_guard<std::mutex> guard(script->lock);
                script->gateOpen = true;
            }
            script->changed.notify_all();
            EXPECT_EQ(WaitForSingleObject(thread, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
            // The declined request left the call unharmed: it ends normally once the gate opens.
            EXPECT_TRUE(call.result);
        }
        // The thread has ended: it is in no call.
        EXPECT_FALSE(CancelSynchronousIo(thread));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
        EXPECT_TRUE(CloseHandle(thread));
        EXPECT_TRUE(CloseHandle(device));
    }
    // A valid handle, but of an event: it leads to no thread id and so to no device call.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(CancelSynchronousIo(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
}

}  // namespace
