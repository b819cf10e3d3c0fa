// CWinThread and AfxBeginThread: the controlling function's order of calls, auto-delete on the
// ending thread, suspended start, priorities and failed creation.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "mfc/Afx.h"
#include "win32/Win32.h"
#include "win32/Win32Testing.h"

namespace {

class ScopedEvent {
public:
    ScopedEvent() : m_handle(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~ScopedEvent() { CloseHandle(m_handle); }
    ScopedEvent(const ScopedEvent&) = delete;
    ScopedEvent& operator=(const ScopedEvent&) = delete;
    operator HANDLE() const { return m_handle; }

private:
    HANDLE m_handle;
};

HANDLE Duplicate(HANDLE handle) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return copy;
}

// Waits on the duplicate until the thread has ended, closes it; the exit code.
DWORD JoinDuplicate(HANDLE duplicate) {
    DWORD code = WAIT_FAILED;
    if (WaitForSingleObject(duplicate, INFINITE) == WAIT_OBJECT_0) GetExitCodeThread(duplicate, &code);
    CloseHandle(duplicate);
    return code;
}

// Records the calls of the controlling function, and on which thread the object went.
struct Record {
    std::string calls;
    DWORD destroyedOn = 0;
};

class RecordingThread : public CWinThread {
public:
    RecordingThread(Record& record, BOOL initResult) : m_record(record), m_initResult(initResult) {}
    ~RecordingThread() override {
        m_record.calls += "~";
        m_record.destroyedOn = GetCurrentThreadId();
    }
    BOOL InitInstance() override {
        m_record.calls += "I";
        return m_initResult;
    }
    int Run() override {
        m_record.calls += "R";
        CWinThread::Run();  // the base class's Run ends with ExitInstance
        return 11;
    }
    int ExitInstance() override {
        m_record.calls += "E";
        return 22;
    }

private:
    Record& m_record;
    const BOOL m_initResult;
};

struct ControlCase {
    const char* name;
    BOOL initResult;
    const char* calls;
    DWORD exitCode;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ControllingFunction : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControllingFunction, CallsInstanceFunctionsThenDeletesOnTheEndingThread) {
    const ControlCase& c = GetParam();
    const long before = win32_testing::LiveKernelObjects();
    Record record;
    auto* thread = new RecordingThread(record, c.initResult);
    ASSERT_TRUE(thread->CreateThread(CREATE_SUSPENDED));
    ASSERT_NE(thread->m_hThread, nullptr);
    ASSERT_NE(thread->m_nThreadID, 0u);
    const DWORD threadId = thread->m_nThreadID;
    HANDLE duplicate = Duplicate(thread->m_hThread);
    ASSERT_NE(duplicate, nullptr);
    EXPECT_EQ(thread->ResumeThread(), 1u);

    EXPECT_EQ(JoinDuplicate(duplicate), c.exitCode);
    EXPECT_EQ(record.calls, c.calls);
    EXPECT_EQ(record.destroyedOn, threadId);
    // The object closed m_hThread as it went: nothing is left behind.
    if (before >= 0) { EXPECT_EQ(win32_testing::LiveKernelObjects(), before); }
}

INSTANTIATE_TEST_SUITE_P(
    WinThread, ControllingFunction,
    ::testing::Values(ControlCase{"InitSucceeds", TRUE, "IRE~", 11},
                      ControlCase{"InitFails", FALSE, "IE~", 22}),
    [](const ::testing::TestParamInfo<ControlCase>& c) { return c.param.name; });

TEST(WinThread, WithoutAutoDeleteTheObjectOutlivesItsThread) {
    const long before = win32_testing::LiveKernelObjects();
    Record record;
    auto* thread = new RecordingThread(record, FALSE);
    thread->m_bAutoDelete = FALSE;
    ASSERT_TRUE(thread->CreateThread());
    ASSERT_EQ(WaitForSingleObject(thread->m_hThread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(*thread, &code));
    EXPECT_EQ(code, 22u);
    EXPECT_EQ(record.calls, "IE");
    // A second thread for the same object is refused.
    EXPECT_FALSE(thread->CreateThread());
    delete thread;
    EXPECT_EQ(record.calls, "IE~");
    if (before >= 0) { EXPECT_EQ(win32_testing::LiveKernelObjects(), before); }
}

struct ProcContext {
    HANDLE go;
    DWORD threadId = 0;
    int priority = 0;
};

UINT WaitForGo(LPVOID parameter) {
    auto* context = static_cast<ProcContext*>(parameter);
    context->threadId = GetCurrentThreadId();
    context->priority = GetThreadPriority(GetCurrentThread());
    return WaitForSingleObject(context->go, INFINITE) == WAIT_OBJECT_0 ? 5 : 6;
}

TEST(AfxBeginThread, SuspendedThreadGetsItsPriorityAndRunsTheProcedureWhenResumed) {
    const long before = win32_testing::LiveKernelObjects();
    ScopedEvent go;
    ProcContext context{go};
    CWinThread* thread =
        AfxBeginThread(WaitForGo, &context, THREAD_PRIORITY_TIME_CRITICAL, 0, CREATE_SUSPENDED);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(thread->m_bAutoDelete);
    EXPECT_EQ(thread->GetThreadPriority(), THREAD_PRIORITY_TIME_CRITICAL);
    const DWORD threadId = thread->m_nThreadID;
    HANDLE duplicate = Duplicate(*thread);
    ASSERT_NE(duplicate, nullptr);
    // Still suspended: the procedure has not started.
    EXPECT_EQ(WaitForSingleObject(duplicate, 50), WAIT_TIMEOUT);
    EXPECT_EQ(context.threadId, 0u);

    EXPECT_EQ(thread->ResumeThread(), 1u);  // the object is not touched again after this
    ASSERT_TRUE(SetEvent(go));
    EXPECT_EQ(JoinDuplicate(duplicate), 5u);
    EXPECT_EQ(context.threadId, threadId);
    EXPECT_EQ(context.priority, THREAD_PRIORITY_TIME_CRITICAL);
    if (before >= 0) { EXPECT_EQ(win32_testing::LiveKernelObjects(), before + 1); }  // only the event is left
}

struct SelfContext {
    HANDLE ready;
    HANDLE self = nullptr;
};

// Hands its own thread out through a duplicate of GetCurrentThread(): the one way to wait on
// a thread whose object (and m_hThread with it) is gone once it ends.
UINT HandOutSelf(LPVOID parameter) {
    auto* context = static_cast<SelfContext*>(parameter);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &context->self,
                    0, FALSE, DUPLICATE_SAME_ACCESS);
    SetEvent(context->ready);
    return 8;
}

TEST(AfxBeginThread, RunningThreadEndsAndDeletesItself) {
    const long before = win32_testing::LiveKernelObjects();
    {
        ScopedEvent ready;
        SelfContext context{ready};
        // Nothing of the returned object may be used: it may already have ended and gone.
        ASSERT_NE(AfxBeginThread(HandOutSelf, &context), nullptr);
        ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
        ASSERT_NE(context.self, nullptr);
        EXPECT_EQ(JoinDuplicate(context.self), 8u);
    }
    // The object closed m_hThread as it deleted itself; LeakSanitizer sees the object itself.
    if (before >= 0) { EXPECT_EQ(win32_testing::LiveKernelObjects(), before); }
}

TEST(AfxBeginThread, FailedCreationReturnsNullAndRunsNothing) {
    const long before = win32_testing::LiveKernelObjects();
    ScopedEvent go;
    ProcContext context{go};
    win32_testing::FailNextThreadCreations(1);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(AfxBeginThread(WaitForGo, &context), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

    win32_testing::FailNextThreadCreations(1);
    CWinThread thread(WaitForGo, &context);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(thread.CreateThread());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(thread.m_hThread, nullptr);
    EXPECT_EQ(thread.m_nThreadID, 0u);
    EXPECT_EQ(context.threadId, 0u);
    if (before >= 0) { EXPECT_EQ(win32_testing::LiveKernelObjects(), before + 1); }  // only the event
}

}  // namespace
