// The contract of thread handles: suspended start, waiting on a thread's end, exit codes,
// duplicates that outlive the thread object, ids, priorities and failed creation.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "TestThreads.h"
#include "win32/Win32.h"
#include "win32/Win32Testing.h"

namespace {

// Drives threads through StartThread and holds them at known points with events, so that each
// check on a wait, exit code, priority or object count meets a thread in a known state. The usual
// path is to expect WAIT_TIMEOUT while the thread is held, set its event, then take the exit code
// with JoinThread, which also uses up the handle. Thread bodies capture the test's locals by
// reference, so a thread's end has to be seen before those locals go out of scope. Results written
// by a thread are read only after an event or a join has ordered the two sides.
TEST(Threads, SuspendedThreadDoesNotStartUntilResumed) {
    ScopedHandle started(NewEvent());
    DWORD threadId = 0;
    HANDLE thread = StartThread(
        [&]() -> DWORD {
            SetEvent(started);
            return 42;
        },
        CREATE_SUSPENDED, &threadId);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(threadId, 0u);

    // The 100 ms gives a thread that wrongly started time to set the event; a wait of 0 could time
    // out merely because it had not been scheduled yet.
    EXPECT_EQ(WaitForSingleObject(started, 100), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    // ResumeThread returns the suspend count from before the call: 1 for a thread created
    // suspended, which drops to 0 and lets it run.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(WaitForSingleObject(started, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // A thread that has ended stays signalled, for every wait.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    // The ended thread had a suspend count of 0, so 0 comes back here rather than the failure
    // value (DWORD)-1.
    EXPECT_EQ(ResumeThread(thread), 0u);
    EXPECT_EQ(JoinThread(thread), 42u);
}

// A thread-local object whose destructor does work a waiter must find done: it says it has
// begun, waits to be let go, then marks itself done.
struct EndWork {
    // The handles and the flag are borrowed from the test, which keeps them alive until it has
    // seen the thread end.
    HANDLE begun = nullptr;
    HANDLE letGo = nullptr;
    std::atomic<bool>* done = nullptr;
    ~EndWork() {
        // A thread that never filled in its own copy has nothing to report, so its destructor must
        // not touch the null pointers.
        if (begun == nullptr) return;
        SetEvent(begun);
        // The wait is bounded at 10 s, so a thread's exit cannot hang for good when letGo is never
        // set.
        WaitForSingleObject(letGo, 10000);
        // Stored last: a waiter released before the destructor finished would still read false.
        done->store(true);
    }
};
thread_local EndWork t_endWork;

// The thread's handle is signalled only once its thread-local destructors have run, for a
// thread of CreateThread and for one this layer adopted (a waiter holds a duplicate of its
// GetCurrentThread()).
TEST(Threads, EndIsSignalledAfterThreadLocalDestructors) {
    for (const bool adopted : {false, true}) {
        SCOPED_TRACE(adopted ? "adopted thread" : "CreateThread");
        ScopedHandle begun(NewEvent(true));
        ScopedHandle letGo(NewEvent(true));
        ScopedHandle ready(NewEvent(true));
        std::atomic<bool> done{false};
        HANDLE thread = nullptr;
        // Must run on the thread under test, since t_endWork names a separate object on each
        // thread and only that thread's copy is destroyed at its exit.
        auto body = [&] {
            t_endWork.begun = begun;
            t_endWork.letGo = letGo;
            t_endWork.done = &done;
        };
        std::thread adoptedThread;
        if (adopted) {
            adoptedThread = std::thread([&] {
                body();
                // The thread has to make this duplicate itself: GetCurrentThread() means whichever
                // thread calls it, so the test thread would get a handle to itself.
                DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                                &thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
                SetEvent(ready);
            });
            // The adopted thread writes the handle variable, so it may be read only after ready is
            // set.
            ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
        } else {
            thread = StartThread([&]() -> DWORD {
                body();
                return 3;
            });
        }
        ASSERT_NE(thread, nullptr);
        // Once begun is set the body has returned and the destructor is running, so the time-out
        // below tests the destructor phase and not the body.
        ASSERT_EQ(WaitForSingleObject(begun, INFINITE), WAIT_OBJECT_0);
        // The destructor is still at work: the thread has not ended.
        EXPECT_EQ(WaitForSingleObject(thread, 100), WAIT_TIMEOUT);
        ASSERT_TRUE(SetEvent(letGo));
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(done.load());
        if (!adopted) {
            EXPECT_EQ(JoinThread(thread), 3u);
        } else {
            CloseHandle(thread);
            // A std::thread still joinable when destroyed ends the process, so the join is needed
            // even though the wait has already seen the end.
            adoptedThread.join();
        }
    }
}

TEST(Threads, WaitOnThreadEndsWhenItsRoutineHasReturned) {
    ScopedHandle finish(NewEvent());
    ScopedHandle unrelated(NewEvent());
    HANDLE thread = StartThread([&]() -> DWORD {
        WaitForSingleObject(finish, INFINITE);
        return 7;
    });
    ASSERT_NE(thread, nullptr);
    // The event that is never set comes first, so a wait ended by the thread must report index 1,
    // WAIT_OBJECT_0 + 1, and cannot be mistaken for the event.
    const HANDLE both[2] = {unrelated, thread};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    ASSERT_TRUE(SetEvent(finish));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, DuplicateOutlivesTheOriginalHandleAndTheThread) {
    // Counted before the event exists; the inner scope closes that event again, so the count at
    // the end compares like with like.
    const long before = win32_testing::LiveKernelObjects();
    {
        ScopedHandle finish(NewEvent());
        HANDLE thread = StartThread([&]() -> DWORD {
            WaitForSingleObject(finish, INFINITE);
            return 9;
        });
        ASSERT_NE(thread, nullptr);
        HANDLE duplicate = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &duplicate, 0,
                                    FALSE, DUPLICATE_SAME_ACCESS));
        ASSERT_NE(duplicate, nullptr);
        ASSERT_NE(duplicate, thread);
        // The thread is still blocked on finish here, so the duplicate alone must carry both the
        // later wait and the exit code 9.
        EXPECT_TRUE(CloseHandle(thread));

        ASSERT_TRUE(SetEvent(finish));
        EXPECT_EQ(JoinThread(duplicate), 9u);
    }
    // Once a wait has seen the end and the last handle is closed, the object is gone.
    EXPECT_EQ(win32_testing::LiveKernelObjects(), before);
}

TEST(Threads, DuplicateCloseSourceLeavesOnlyTheNewHandle) {
    HANDLE thread = StartThread([]() -> DWORD { return 3; });
    ASSERT_NE(thread, nullptr);
    HANDLE duplicate = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &duplicate, 0,
                                FALSE, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    // Clears the error first, so the value read below can only come from the failed CloseHandle.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CloseHandle(thread));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(JoinThread(duplicate), 3u);
}

TEST(Threads, PseudoHandleOfTheCurrentThreadDuplicatesToARealOne) {
    ScopedHandle ready(NewEvent());
    ScopedHandle finish(NewEvent());
    HANDLE self = nullptr;
    HANDLE thread = StartThread([&]() -> DWORD {
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                             0, FALSE, DUPLICATE_SAME_ACCESS)) {
            return 1;
        }
        // The pseudo handle is understood by the thread functions, and closing it does nothing.
        if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL)) return 2;
        if (GetThreadPriority(GetCurrentThread()) != THREAD_PRIORITY_ABOVE_NORMAL) return 3;
        // A running thread is not signalled, so a zero wait on itself times out; an INFINITE one
        // would never return.
        if (WaitForSingleObject(GetCurrentThread(), 0) != WAIT_TIMEOUT) return 4;
        if (!CloseHandle(GetCurrentThread())) return 5;
        SetEvent(ready);
        WaitForSingleObject(finish, INFINITE);
        return 0;
    });
    ASSERT_NE(thread, nullptr);
    // The thread's own handle is gone; its object lives on while it runs.
    EXPECT_TRUE(CloseHandle(thread));
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    ASSERT_NE(self, nullptr);
    EXPECT_NE(self, GetCurrentThread());
    EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
    // Asked from the test thread, where the pseudo handle would name the test thread instead; only
    // a real handle reaches the other thread's priority.
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_ABOVE_NORMAL);
    ASSERT_TRUE(SetEvent(finish));
    EXPECT_EQ(JoinThread(self), 0u);
}

TEST(Threads, ThreadStartedElsewhereIsAdoptedOnFirstUse) {
    const long before = win32_testing::LiveKernelObjects();
    ScopedHandle ready(NewEvent());
    ScopedHandle finish(NewEvent());
    HANDLE self = nullptr;
    // Starts at a value that is no priority level, so a priority that was never read back cannot
    // pass the check.
    int priority = THREAD_PRIORITY_ERROR_RETURN;
    std::thread foreign([&] {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        priority = GetThreadPriority(GetCurrentThread());
        SetEvent(ready);
        WaitForSingleObject(finish, INFINITE);
    });
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(priority, THREAD_PRIORITY_HIGHEST);
    EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(finish));
    foreign.join();
    // Its end is signalled as the thread exits.
    EXPECT_EQ(WaitForSingleObject(self, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(self));
    // Adopted objects are not the program's own: they never show in the count.
    EXPECT_EQ(win32_testing::LiveKernelObjects(), before + 2);  // the two events
}

TEST(Threads, IdsAreNonzeroAndDistinctAmongLiveThreads) {
    // One SetEvent has to release both threads, so this event must stay set after the first wait.
    ScopedHandle ready(NewEvent(true));
    DWORD seen[2] = {0, 0};
    DWORD reported[2] = {0, 0};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = StartThread(
            [&, i]() -> DWORD {
                seen[i] = GetCurrentThreadId();
                // Each thread stays alive until both have been created; an id may be used again
                // once its thread has ended, so otherwise the two could match.
                return WaitForSingleObject(ready, INFINITE) == WAIT_OBJECT_0 ? 0 : 1;
            },
            0, &reported[i]);
        ASSERT_NE(threads[i], nullptr);
    }
    ASSERT_TRUE(SetEvent(ready));
    for (HANDLE thread : threads) EXPECT_EQ(JoinThread(thread), 0u);
    EXPECT_EQ(seen[0], reported[0]);
    EXPECT_EQ(seen[1], reported[1]);
    EXPECT_NE(seen[0], 0u);
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(GetCurrentThreadId(), 0u);
    EXPECT_NE(GetCurrentThreadId(), seen[0]);
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
    EXPECT_NE(GetCurrentProcessId(), 0u);
}

TEST(Threads, FailedCreationsRunNothingAndLeakNothing) {
    const long before = win32_testing::LiveKernelObjects();
    std::atomic<int> runs{0};
    auto body = [&]() -> DWORD {
        runs.fetch_add(1);
        return 0;
    };
    // The count must match the loop below: a failure left over would strike the creation that is
    // meant to succeed.
    win32_testing::FailNextThreadCreations(2);
    for (int i = 0; i < 2; ++i) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(StartThread(body), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
    EXPECT_EQ(win32_testing::LiveKernelObjects(), before);
    HANDLE thread = StartThread(body);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(JoinThread(thread), 0u);
    // Three creations were tried and only the last may run the body, so any count above 1 means a
    // failed one ran it too.
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(win32_testing::LiveKernelObjects(), before);
}

TEST(Threads, PriorityIsRecordedAndBoostAccepted) {
    ScopedHandle finish(NewEvent());
    // The thread returns the result of its own wait, which is why the final join expects
    // WAIT_OBJECT_0.
    HANDLE thread = StartThread([&]() -> DWORD { return WaitForSingleObject(finish, INFINITE); },
                                CREATE_SUSPENDED);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_TRUE(SetThreadPriorityBoost(thread, TRUE));
    SetLastError(ERROR_SUCCESS);
    // 7 lies between THREAD_PRIORITY_HIGHEST (2) and THREAD_PRIORITY_TIME_CRITICAL (15) and is no
    // level of its own; the refusal must leave the recorded priority as it was.
    EXPECT_FALSE(SetThreadPriority(thread, 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
    ResumeThread(thread);
    ASSERT_TRUE(SetEvent(finish));
    // Waits instead of joining, because the handle is still needed for the priority calls on the
    // ended thread.
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // A thread that has ended keeps its recorded priority; nothing is applied to it any more.
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_LOWEST));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_LOWEST);
    EXPECT_EQ(JoinThread(thread), WAIT_OBJECT_0);
}

// Whether this process may use SCHED_FIFO at all, tried on a throw-away thread.
bool ProcessMayUseFifo() {
    bool allowed = false;
    HANDLE probe = StartThread([&]() -> DWORD {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        // Set on the probe thread itself, so the caller's policy is untouched. The call returns an
        // error number, with 0 for success, and the lowest FIFO priority is enough to learn
        // whether it is permitted.
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        return 0;
    });
    JoinThread(probe);
    return allowed;
}

TEST(Threads, TimeCriticalRunsFifoWherePermitted) {
    const char* noRealtime = std::getenv("LL_NO_REALTIME");
    // Only the exact value 1 turns FIFO off; with the variable unset or set to 0, the process's
    // permission alone decides.
    const bool expectFifo =
        ProcessMayUseFifo() && !(noRealtime != nullptr && std::strcmp(noRealtime, "1") == 0);
    // Both events are used once per round, so each wait must consume its signal; one that stayed
    // set would let the second round run before the priority was changed.
    ScopedHandle step(NewEvent());
    ScopedHandle checked(NewEvent());
    // The thread's policy while time-critical, then after going back to normal; and the
    // policy and priority of a thread it creates while time-critical.
    int policies[2] = {-1, -1};
    int childPolicy = -1;
    int childPriority = THREAD_PRIORITY_ERROR_RETURN;
    // Reads the policy of the calling thread, so it has to be called on the thread being measured.
    auto policyNow = []() {
        int policy = -1;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
        return policy;
    };
    HANDLE thread = StartThread(
        [&]() -> DWORD {
            HANDLE child = StartThread([&]() -> DWORD {
                childPolicy = policyNow();
                return 0;
            });
            // Read before JoinThread, which gives up the child's handle.
            childPriority = GetThreadPriority(child);
            JoinThread(child);
            // Round one records the policy while time-critical, then parks on step until the test
            // has lowered the priority; round two records the policy after that.
            for (int& policy : policies) {
                policy = policyNow();
                SetEvent(checked);
                WaitForSingleObject(step, INFINITE);
            }
            return 0;
        },
        CREATE_SUSPENDED);
    ASSERT_NE(thread, nullptr);
    // Set while the thread is suspended, so it is time-critical before its first statement and
    // when it creates the child.
    ASSERT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
    ResumeThread(thread);
    ASSERT_EQ(WaitForSingleObject(checked, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_NORMAL));
    ASSERT_TRUE(SetEvent(step));
    ASSERT_EQ(WaitForSingleObject(checked, INFINITE), WAIT_OBJECT_0);
    // This second step records nothing more; it only lets the thread leave its loop and return.
    ASSERT_TRUE(SetEvent(step));
    EXPECT_EQ(JoinThread(thread), 0u);
    // Without permission the priority call still succeeds, and the thread simply stays on
    // SCHED_OTHER.
    EXPECT_EQ(policies[0], expectFifo ? SCHED_FIFO : SCHED_OTHER);
    EXPECT_EQ(policies[1], SCHED_OTHER);
    EXPECT_EQ(childPolicy, SCHED_OTHER);
    EXPECT_EQ(childPriority, THREAD_PRIORITY_NORMAL);
}

}  // namespace
