// What every handle function does with a handle that is not (or no longer) one of its kind.

#include <gtest/gtest.h>

#include <functional>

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
    } bad[] = {{"null", nullptr}, {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE}, {"closed", closed}};
    for (const auto& b : bad) {
        for (const HandleCall& call : kCalls) ExpectRefused(call, b.handle, b.what);
        for (const HandleCall& call : kThreadCalls) ExpectRefused(call, b.handle, b.what);
    }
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

}  // namespace
