// What every handle function does with a handle that is not (or no longer) one of its kind.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "TestThreads.h"
#include "win32/Win32.h"
#include "win32/Win32Testing.h"

namespace {

// A function that must refuse handle; true when it reported failure the way its contract says.
struct HandleCall {
    const char* name;
    std::function<bool(HANDLE)> fails;
};

const HandleCall kCalls[] = {
    {"CloseHandle", [](HANDLE h) { return CloseHandle(h) == FALSE; }},
    {"SetEvent", [](HANDLE h) { return SetEvent(h) == FALSE; }},
    {"ResetEvent", [](HANDLE h) { return ResetEvent(h) == FALSE; }},
    {"WaitForSingleObject", [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_FAILED; }},
    {"WaitForMultipleObjects",
     [](HANDLE h) {
         ScopedHandle good(NewEvent(false, true));
         const HANDLE handles[2] = {good, h};
         const bool failed = WaitForMultipleObjects(2, handles, FALSE, 0) == WAIT_FAILED;
         // The refused wait took nothing from the good handle.
         return failed && WaitForSingleObject(good, 0) == WAIT_OBJECT_0;
     }},
    {"DuplicateHandle",
     [](HANDLE h) {
         HANDLE out = nullptr;
         return DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, FALSE,
                                DUPLICATE_SAME_ACCESS) == FALSE &&
                out == nullptr;
     }},
};

const HandleCall kThreadCalls[] = {
    {"ResumeThread", [](HANDLE h) { return ResumeThread(h) == static_cast<DWORD>(-1); }},
    {"GetExitCodeThread",
     [](HANDLE h) {
         DWORD code = 0;
         return GetExitCodeThread(h, &code) == FALSE;
     }},
    {"SetThreadPriority", [](HANDLE h) { return SetThreadPriority(h, 0) == FALSE; }},
    {"GetThreadPriority",
     [](HANDLE h) { return GetThreadPriority(h) == THREAD_PRIORITY_ERROR_RETURN; }},
    {"SetThreadPriorityBoost", [](HANDLE h) { return SetThreadPriorityBoost(h, TRUE) == FALSE; }},
};

void ExpectRefused(const HandleCall& call, HANDLE handle, const char* what) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_TRUE(call.fails(handle)) << call.name << " on " << what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << call.name << " on " << what;
}

TEST(Handles, BadHandlesFailWithInvalidHandle) {
    HANDLE closed = NewEvent();
    ASSERT_TRUE(CloseHandle(closed));
    const struct {
        const char* what;
        HANDLE handle;
    } bad[] = {{"null", nullptr}, {"closed", closed}};
    for (const auto& b : bad) {
        for (const HandleCall& call : kCalls) ExpectRefused(call, b.handle, b.what);
        for (const HandleCall& call : kThreadCalls) ExpectRefused(call, b.handle, b.what);
    }
}

// INVALID_HANDLE_VALUE is the process pseudo handle: no event or thread, and not closed, but
// a wait on it blocks for its time, as a wait of the process on itself does on Win32.
TEST(Handles, ProcessPseudoHandleIsInvalidHandleValueAndItsWaitsBlock) {
    ASSERT_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE);
    ExpectRefused(kCalls[0], INVALID_HANDLE_VALUE, "INVALID_HANDLE_VALUE");  // CloseHandle
    ExpectRefused(kCalls[1], INVALID_HANDLE_VALUE, "INVALID_HANDLE_VALUE");  // SetEvent
    ExpectRefused(kCalls[2], INVALID_HANDLE_VALUE, "INVALID_HANDLE_VALUE");  // ResetEvent
    for (const HandleCall& call : kThreadCalls) ExpectRefused(call, INVALID_HANDLE_VALUE, "INVALID_HANDLE_VALUE");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 50), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    ScopedHandle event(NewEvent());
    const HANDLE both[2] = {INVALID_HANDLE_VALUE, event};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);

    // Its duplicate is a real handle to the process, and just as unending.
    HANDLE process = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(),
                                &process, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(process));

    // An unbounded wait stays asleep: seen asleep on it, and still so after a while.
    ScopedHandle started(NewEvent(true));
    HANDLE sleeper = StartThread([&]() -> DWORD {
        SetEvent(started);
        return WaitForSingleObject(GetCurrentProcess(), INFINITE);
    });
    ASSERT_NE(sleeper, nullptr);
    ASSERT_EQ(WaitForSingleObject(started, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(AwaitWaiters(GetCurrentProcess(), 1));
    EXPECT_EQ(WaitForSingleObject(sleeper, 100), WAIT_TIMEOUT);
    // The thread stays blocked for the life of the process; only its handle goes.
    CloseHandle(sleeper);
}

TEST(Handles, HandlesOfTheWrongKindAreRefused) {
    ScopedHandle event(NewEvent());
    for (const HandleCall& call : kThreadCalls) ExpectRefused(call, event, "an event");

    ScopedHandle finish(NewEvent());
    HANDLE thread = StartThread([&]() -> DWORD { return WaitForSingleObject(finish, INFINITE); });
    ASSERT_NE(thread, nullptr);
    ExpectRefused(kCalls[1], thread, "a thread");  // SetEvent
    ExpectRefused(kCalls[2], thread, "a thread");  // ResetEvent
    SetEvent(finish);
    EXPECT_EQ(JoinThread(thread), WAIT_OBJECT_0);
}

TEST(Handles, DuplicateNeedsThisProcess) {
    ScopedHandle event(NewEvent());
    HANDLE out = nullptr;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(DuplicateHandle(nullptr, event, GetCurrentProcess(), &out, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), event, event, &out, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(out, nullptr);
}

TEST(Handles, EventDuplicateIsTheSameEventAndObjectsAreCounted) {
    const long before = win32_testing::LiveKernelObjects();
    HANDLE event = NewEvent();
    HANDLE duplicate = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &duplicate, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(win32_testing::LiveKernelObjects(), before + 1);
    ASSERT_TRUE(SetEvent(event));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(WaitForSingleObject(duplicate, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(duplicate));
    EXPECT_EQ(win32_testing::LiveKernelObjects(), before);
}

TEST(Handles, ClosedHandleStaysDeadWhenItsPlaceIsUsedAgain) {
    HANDLE closed = NewEvent();
    ASSERT_TRUE(CloseHandle(closed));
    // New handles may take the closed one's place in the table; the old value must not come
    // back to life as one of them.
    std::vector<HANDLE> fresh;
    for (int i = 0; i < 16; ++i) {
        fresh.push_back(NewEvent(true, true));
        EXPECT_NE(fresh.back(), closed);
    }
    ExpectRefused(kCalls[2], closed, "a closed handle whose place was reused");  // ResetEvent
    ExpectRefused(kCalls[3], closed, "a closed handle whose place was reused");  // wait
    for (HANDLE handle : fresh) {
        EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);  // the refused reset hit none
        CloseHandle(handle);
    }
}

TEST(Handles, ThousandsOfLiveHandlesAreDistinctAndKeepTheirOwnState) {
    const long before = win32_testing::LiveKernelObjects();
    constexpr int kCount = 3000;
    std::vector<HANDLE> events;
    for (int i = 0; i < kCount; ++i) {
        events.push_back(NewEvent(true, i % 3 == 0));
        ASSERT_NE(events.back(), nullptr) << i;
    }
    EXPECT_EQ(win32_testing::LiveKernelObjects(), before + kCount);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(WaitForSingleObject(events[i], 0), i % 3 == 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT) << i;
    }
    for (HANDLE event : events) EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(win32_testing::LiveKernelObjects(), before);
}

TEST(Handles, ObjectOutlivesACloseDuringAWaitOnIt) {
    const long before = win32_testing::LiveKernelObjects();
    HANDLE event = NewEvent();
    HANDLE duplicate = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &duplicate, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    HANDLE waiter = StartThread([&]() -> DWORD { return WaitForSingleObject(event, INFINITE); });
    ASSERT_NE(waiter, nullptr);
    EXPECT_TRUE(AwaitWaiters(duplicate, 1));
    // The handle the wait went in with is gone; the wait still ends on a set through another.
    EXPECT_TRUE(CloseHandle(event));
    ASSERT_TRUE(SetEvent(duplicate));
    EXPECT_EQ(JoinThread(waiter), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(duplicate));
    EXPECT_EQ(win32_testing::LiveKernelObjects(), before);

    // Closing the only handle of an object a wait is on: the wait runs out its time on the
    // object it has, and the object goes when the wait has left it. (Should the wait be over
    // before the close on a very slow machine, the close simply comes after it.)
    HANDLE only = NewEvent();
    waiter = StartThread([&]() -> DWORD { return WaitForSingleObject(only, 1000); });
    ASSERT_NE(waiter, nullptr);
    AwaitWaiters(only, 1);
    EXPECT_TRUE(CloseHandle(only));
    EXPECT_EQ(JoinThread(waiter), WAIT_TIMEOUT);
    EXPECT_EQ(win32_testing::LiveKernelObjects(), before);
}

}  // namespace
