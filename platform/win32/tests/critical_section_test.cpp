// Critical sections are recursive for their owner and exclude every other thread.

#include <gtest/gtest.h>

#include "TestThreads.h"
#include "win32/Win32.h"

// These tests enter a section again while inside and leave it from a thread that is not, on
// purpose; the lock analysis knows no recursive locks and would report each.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

// Gives each test a fresh critical section, made before it and deleted after it. The owner may
// enter again, so only another thread can tell whether the section is free: OtherThreadGetsIn
// starts one, lets it try once and joins it. Threads a test starts have to be joined before it
// returns, because TearDown deletes the section they use.
class CriticalSection : public ::testing::Test {
protected:
    void SetUp() override { InitializeCriticalSection(&m_section); }
    void TearDown() override { DeleteCriticalSection(&m_section); }

    // TryEnter on another thread; leaves again at once when it got in.
    bool OtherThreadGetsIn() {
        HANDLE thread = StartThread([this]() -> DWORD {
            // The exit code carries the answer out through JoinThread: 1 for got in, 0 for
            // refused.
            if (!TryEnterCriticalSection(&m_section)) return 0;
            LeaveCriticalSection(&m_section);
            return 1;
        });
        return JoinThread(thread) == 1;
    }

    CRITICAL_SECTION m_section;
};

TEST_F(CriticalSection, OwnerEntersAgainAndOthersWaitForTheLastLeave) {
    EnterCriticalSection(&m_section);
    EnterCriticalSection(&m_section);
    // A successful try by the owner adds a nesting level like an enter, so three leaves are needed
    // below.
    EXPECT_TRUE(TryEnterCriticalSection(&m_section));
    EXPECT_FALSE(OtherThreadGetsIn());
    LeaveCriticalSection(&m_section);
    LeaveCriticalSection(&m_section);
    // Two of the three levels are given back; the last one must still keep others out.
    EXPECT_FALSE(OtherThreadGetsIn());
    LeaveCriticalSection(&m_section);
    EXPECT_TRUE(OtherThreadGetsIn());
}

TEST_F(CriticalSection, ExcludesConcurrentWriters) {
    long counter = 0;  // guarded by m_section only
    constexpr int kRounds = 50000;
    auto writer = [&]() -> DWORD {
        for (int i = 0; i < kRounds; ++i) {
            EnterCriticalSection(&m_section);
            EnterCriticalSection(&m_section);
            // A plain increment: if both writers were ever inside together, updates could be lost
            // and the total would fall short of 100000.
            ++counter;
            LeaveCriticalSection(&m_section);
            LeaveCriticalSection(&m_section);
        }
        return 0;
    };
    HANDLE first = StartThread(writer);
    HANDLE second = StartThread(writer);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(JoinThread(first), 0u);
    EXPECT_EQ(JoinThread(second), 0u);
    EnterCriticalSection(&m_section);
    EXPECT_EQ(counter, 2L * kRounds);
    LeaveCriticalSection(&m_section);
}

TEST_F(CriticalSection, LeaveByAThreadThatIsNotInsideLeavesTheOwnerInside) {
    EnterCriticalSection(&m_section);
    HANDLE stray = StartThread([this]() -> DWORD {
        LeaveCriticalSection(&m_section);
        return 0;
    });
    ASSERT_EQ(JoinThread(stray), 0u);
    // This thread still holds its one level. Had the stray leave counted, the other thread would
    // get in here.
    EXPECT_FALSE(OtherThreadGetsIn());
    LeaveCriticalSection(&m_section);
    EXPECT_TRUE(OtherThreadGetsIn());
}

}  // namespace
