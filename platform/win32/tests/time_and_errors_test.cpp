// Clocks, Sleep, the per-thread last error and the empty window-message queue.

#include <gtest/gtest.h>

#include "TestThreads.h"
#include "win32/Win32.h"

namespace {

TEST(Time, CountersAreMonotonicAndAgreeWithSleep) {
    LARGE_INTEGER frequency{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
#if defined(_WIN32)
    EXPECT_GT(frequency.QuadPart, 0);  // the system's own
#else
    EXPECT_EQ(frequency.QuadPart, 1000000000);  // nanoseconds of the monotonic clock
#endif

    LARGE_INTEGER before{}, after{};
    const DWORD ticksBefore = GetTickCount();
    const ULONGLONG ticks64Before = GetTickCount64();
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    Sleep(30);
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    const DWORD tickElapsed = GetTickCount() - ticksBefore;
    const ULONGLONG tick64Elapsed = GetTickCount64() - ticks64Before;

    EXPECT_GE(after.QuadPart - before.QuadPart, 30LL * frequency.QuadPart / 1000);
#if defined(_WIN32)
    // The system's tick moves in steps of its timer interrupt (up to 16 ms).
    const DWORD tickStep = 16;
#else
    const DWORD tickStep = 0;
#endif
    EXPECT_GE(tickElapsed + tickStep, 30u);
    EXPECT_GE(tick64Elapsed + tickStep, 30u);
    EXPECT_LT(tickElapsed, 10000u);
    // The 32-bit count is the low part of the 64-bit one.
    EXPECT_LE(static_cast<DWORD>(GetTickCount64()) - GetTickCount(), 1u);
}

TEST(Errors, LastErrorBelongsToEachThread) {
    SetLastError(ERROR_SEM_TIMEOUT);
    HANDLE thread = StartThread([]() -> DWORD {
        const DWORD inherited = GetLastError();
        SetLastError(ERROR_FILE_NOT_FOUND);
        return inherited;
    });
    ASSERT_NE(thread, nullptr);
    // JoinThread's own calls succeed and leave the error alone, as Win32 functions do.
    EXPECT_EQ(JoinThread(thread), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
}

TEST(Messages, ThreadsHaveNoWindowMessages) {
    MSG message{};
    EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE));
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
}

}  // namespace
