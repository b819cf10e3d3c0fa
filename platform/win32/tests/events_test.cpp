// The contract of events and waits that the queue, the acknowledged send and the thread
// handshakes rely on.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

#include "TestThreads.h"
#include "win32/Win32.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(Events, AutoResetLetsOneWaitThroughPerSignal) {
    ScopedHandle event(NewEvent());
    ASSERT_NE(event.get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    // Two sets before a wait are one signal, not two.
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    ScopedHandle initiallySet(NewEvent(false, true));
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_TIMEOUT);

    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(Events, AutoResetReleasesOneOfTwoBlockedWaiters) {
    SKIP_WITHOUT_WAITER_COUNTS();
    ScopedHandle event(NewEvent());
    ScopedHandle passed(NewEvent());
    std::atomic<int> through{0};
    auto waiter = [&]() -> DWORD {
        if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return 1;
        through.fetch_add(1);
        SetEvent(passed);
        return 0;
    };
    HANDLE first = StartThread(waiter);
    HANDLE second = StartThread(waiter);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(AwaitWaiters(event, 2));  // on failure, go on: the threads must still be joined

    ASSERT_TRUE(SetEvent(event));
    ASSERT_EQ(WaitForSingleObject(passed, INFINITE), WAIT_OBJECT_0);
    // A second waiter let through by the same signal would show up in this window.
    EXPECT_EQ(WaitForSingleObject(passed, 100), WAIT_TIMEOUT);
    EXPECT_EQ(through.load(), 1);

    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(JoinThread(first), 0u);
    EXPECT_EQ(JoinThread(second), 0u);
    EXPECT_EQ(through.load(), 2);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(Events, ManualResetStaysSetAndReleasesEveryWaiter) {
    ScopedHandle event(NewEvent(true));
    std::vector<HANDLE> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(StartThread([&]() -> DWORD {
            return WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0 ? 0 : 1;
        }));
        ASSERT_NE(waiters.back(), nullptr);
    }
    ASSERT_TRUE(SetEvent(event));
    for (HANDLE waiter : waiters) EXPECT_EQ(JoinThread(waiter), 0u);

    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

struct WaitAnyCase {
    const char* name;
    bool manual[2];
    bool set[2];
    DWORD expected;
    bool setAfter[2];
};

void PrintTo(const WaitAnyCase& c, std::ostream* os) { *os << c.name; }

class WaitAny : public ::testing::TestWithParam<WaitAnyCase> {};

TEST_P(WaitAny, TakesTheLowestSignalledIndexAndConsumesOnlyIt) {
    const WaitAnyCase& c = GetParam();
    ScopedHandle first(NewEvent(c.manual[0], c.set[0]));
    ScopedHandle second(NewEvent(c.manual[1], c.set[1]));
    const HANDLE handles[2] = {first, second};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), c.expected);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(WaitForSingleObject(handles[i], 0), c.setAfter[i] ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
            << "event " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Events, WaitAny,
    ::testing::Values(
        WaitAnyCase{"BothAutoSet", {false, false}, {true, true}, WAIT_OBJECT_0, {false, true}},
        WaitAnyCase{"SecondOnly", {false, false}, {false, true}, WAIT_OBJECT_0 + 1, {false, false}},
        WaitAnyCase{"FirstOnly", {false, false}, {true, false}, WAIT_OBJECT_0, {false, false}},
        WaitAnyCase{"ManualFirstStays", {true, false}, {true, true}, WAIT_OBJECT_0, {true, true}},
        WaitAnyCase{"ManualSecond", {false, true}, {false, true}, WAIT_OBJECT_0 + 1, {false, true}},
        WaitAnyCase{"NoneSet", {false, false}, {false, false}, WAIT_TIMEOUT, {false, false}}),
    [](const ::testing::TestParamInfo<WaitAnyCase>& c) { return c.param.name; });

TEST(Events, WaitAnyOverTheMostHandles) {
    std::vector<HANDLE> handles;
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) handles.push_back(NewEvent());
    ASSERT_TRUE(SetEvent(handles.back()));
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles.data(), FALSE, 0),
              WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS - 1);
    for (HANDLE handle : handles) CloseHandle(handle);
}

TEST(Events, SetFromAnotherThreadWakesTheWaiter) {
    ScopedHandle ack(NewEvent());
    ScopedHandle nak(NewEvent());
    ScopedHandle go(NewEvent());
    HANDLE setter = StartThread([&]() -> DWORD {
        WaitForSingleObject(go, INFINITE);
        SetEvent(nak);
        WaitForSingleObject(go, INFINITE);
        SetEvent(ack);
        return 0;
    });
    ASSERT_NE(setter, nullptr);
    const HANDLE both[2] = {ack, nak};

    ASSERT_TRUE(SetEvent(go));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    ASSERT_TRUE(SetEvent(go));
    EXPECT_EQ(WaitForSingleObject(ack, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(JoinThread(setter), 0u);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
}

// A set hands its signal to the thread already asleep on the event at that moment, so two
// sets in a row with one waiter are two signals: the waiter is released by the first, and the
// second is left for its next wait. The same for a wait-any: the object set first releases it,
// whatever its index, and only that object's signal is consumed.
struct HandOffCase {
    const char* name;
    int waitOn;        // 1: a single-object wait on events[0]; 2: a wait-any on both
    int setOrder[2];   // the events set, in this order, once the waiter is asleep
    DWORD released;    // what the sleeping wait returns
    DWORD next;        // what a wait-any of zero time on both returns afterwards
};

void PrintTo(const HandOffCase& c, std::ostream* os) { *os << c.name; }

class HandOff : public ::testing::TestWithParam<HandOffCase> {};

TEST_P(HandOff, SetReleasesTheSleeperAtOnceAndASecondSetStays) {
    SKIP_WITHOUT_WAITER_COUNTS();
    const HandOffCase& c = GetParam();
    ScopedHandle events[2] = {ScopedHandle(NewEvent()), ScopedHandle(NewEvent())};
    const HANDLE both[2] = {events[0], events[1]};
    // Rounds, because without the hand-off the waiter merges the sets only when it is slow to
    // wake; with it, every round is the same.
    for (int round = 0; round < 50; ++round) {
        DWORD released = WAIT_FAILED;
        DWORD next = WAIT_FAILED;
        ScopedHandle setsDone(NewEvent(true));
        HANDLE waiter = StartThread([&]() -> DWORD {
            released = c.waitOn == 1 ? WaitForSingleObject(both[0], INFINITE)
                                     : WaitForMultipleObjects(2, both, FALSE, INFINITE);
            WaitForSingleObject(setsDone, INFINITE);
            next = WaitForMultipleObjects(2, both, FALSE, 0);
            return 0;
        });
        ASSERT_NE(waiter, nullptr);
        EXPECT_TRUE(AwaitWaiters(both[c.setOrder[0]], 1));
        ASSERT_TRUE(SetEvent(both[c.setOrder[0]]));
        ASSERT_TRUE(SetEvent(both[c.setOrder[1]]));
        ASSERT_TRUE(SetEvent(setsDone));
        EXPECT_EQ(JoinThread(waiter), 0u);
        ASSERT_EQ(released, c.released) << "round " << round;
        ASSERT_EQ(next, c.next) << "round " << round;
        ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Events, HandOff,
    ::testing::Values(HandOffCase{"TwoSetsOneWaiter", 1, {0, 0}, WAIT_OBJECT_0, WAIT_OBJECT_0},
                      HandOffCase{"WaitAnyHigherSetFirst", 2, {1, 0}, WAIT_OBJECT_0 + 1, WAIT_OBJECT_0},
                      HandOffCase{"WaitAnyLowerSetFirst", 2, {0, 1}, WAIT_OBJECT_0, WAIT_OBJECT_0 + 1},
                      HandOffCase{"WaitAnySameTwice", 2, {1, 1}, WAIT_OBJECT_0 + 1, WAIT_OBJECT_0 + 1}),
    [](const ::testing::TestParamInfo<HandOffCase>& c) { return c.param.name; });

// Time-outs a caller measures with the monotonic clock and with GetTickCount, as the queue's
// Take does, never come out short.
class TimedWait : public ::testing::TestWithParam<DWORD> {};

TEST_P(TimedWait, NeverReturnsBeforeTheDeadline) {
    const DWORD timeout = GetParam();
    ScopedHandle first(NewEvent());
    ScopedHandle second(NewEvent(true));
    const HANDLE both[2] = {first, second};
    for (int single = 0; single < 2; ++single) {
        const Clock::time_point start = Clock::now();
        const DWORD ticks = GetTickCount();
        const DWORD result = single ? WaitForSingleObject(first, timeout)
                                    : WaitForMultipleObjects(2, both, FALSE, timeout);
        const DWORD tickElapsed = GetTickCount() - ticks;
        const long long elapsed = MillisecondsSince(start);
        EXPECT_EQ(result, WAIT_TIMEOUT);
        EXPECT_GE(elapsed, static_cast<long long>(timeout));
        EXPECT_GE(tickElapsed, timeout);
        EXPECT_LT(elapsed, static_cast<long long>(timeout) + 5000);
    }
}

INSTANTIATE_TEST_SUITE_P(Events, TimedWait, ::testing::Values(1u, 15u, 50u, 120u));

TEST(Events, WaiterThatLosesTheSignalWaitsOutItsTime) {
    SKIP_WITHOUT_WAITER_COUNTS();
    // One signal wakes both timed waiters; the one that does not get it must go back to sleep
    // for the rest of its time instead of returning early. The time-out is long enough for
    // both to be asleep before it runs out on a loaded machine.
    constexpr DWORD kTimeout = 1000;
    ScopedHandle event(NewEvent());
    struct Outcome {
        DWORD result = WAIT_FAILED;
        long long elapsed = 0;
    } outcomes[2];
    HANDLE waiters[2];
    for (int i = 0; i < 2; ++i) {
        Outcome* own = &outcomes[i];
        waiters[i] = StartThread([&, own]() -> DWORD {
            const Clock::time_point start = Clock::now();
            own->result = WaitForSingleObject(event, kTimeout);
            own->elapsed = MillisecondsSince(start);
            return 0;
        });
        ASSERT_NE(waiters[i], nullptr);
    }
    EXPECT_TRUE(AwaitWaiters(event, 2));  // on failure, go on: the threads must still be joined
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(JoinThread(waiters[0]), 0u);
    EXPECT_EQ(JoinThread(waiters[1]), 0u);

    const int winner = outcomes[0].result == WAIT_OBJECT_0 ? 0 : 1;
    EXPECT_EQ(outcomes[winner].result, WAIT_OBJECT_0);
    EXPECT_EQ(outcomes[1 - winner].result, WAIT_TIMEOUT);
    EXPECT_GE(outcomes[1 - winner].elapsed, static_cast<long long>(kTimeout));
}

TEST(Events, TimeOutCrossingASetNeitherLosesNorDoublesTheSignal) {
    ScopedHandle event(NewEvent());
    ScopedHandle go(NewEvent());
    ScopedHandle setDone(NewEvent());
    std::atomic<bool> stop{false};
    HANDLE setter = StartThread([&]() -> DWORD {
        for (;;) {
            WaitForSingleObject(go, INFINITE);
            if (stop) return 0;
            SetEvent(event);
            SetEvent(setDone);
        }
    });
    ASSERT_NE(setter, nullptr);
    for (int round = 0; round < 400; ++round) {
        ASSERT_TRUE(SetEvent(go));
        const DWORD first = WaitForSingleObject(event, static_cast<DWORD>(round % 2));
        ASSERT_EQ(WaitForSingleObject(setDone, INFINITE), WAIT_OBJECT_0);
        const DWORD second = WaitForSingleObject(event, 0);
        // Exactly one of the two waits took the one signal.
        ASSERT_NE(first == WAIT_OBJECT_0, second == WAIT_OBJECT_0) << "round " << round;
        ASSERT_TRUE(first == WAIT_OBJECT_0 || first == WAIT_TIMEOUT);
    }
    stop = true;
    SetEvent(go);
    EXPECT_EQ(JoinThread(setter), 0u);
}

TEST(Events, RefusedRequests) {
    ScopedHandle first(NewEvent(false, true));
    ScopedHandle second(NewEvent(false, true));
#if !defined(_WIN32)
    // Named events and wait-all are Windows's own; the POSIX layer refuses them.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"Shared"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));

    const HANDLE both[2] = {first, second};
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
#endif

    std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, first.get());
    for (DWORD count : {DWORD{0}, static_cast<DWORD>(MAXIMUM_WAIT_OBJECTS + 1)}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForMultipleObjects(count, tooMany.data(), FALSE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << count;
    }
#if !defined(_WIN32)
    // One handle twice, in any place, is refused as on Win32 (wine's wait-any takes it).
    const HANDLE twice[3][3] = {{first, first, second}, {first, second, first}, {second, first, first}};
    for (const auto& handles : twice) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
#endif
    // Nothing refused consumed a signal.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
}

TEST(Events, RacingWaitsTakeEverySignalExactlyOnce) {
    // Two wait-any threads and a single-object wait race for the signals of two auto-reset
    // events; every round sets each event once, after its previous signal has been taken. A
    // signal taken twice, or lost, shows in the counts.
    constexpr int kRounds = 2000;
    ScopedHandle events[2] = {ScopedHandle(NewEvent()), ScopedHandle(NewEvent())};
    const HANDLE both[2] = {events[0], events[1]};
    std::atomic<int> taken[2] = {{0}, {0}};
    std::atomic<bool> stop{false};
    auto waitAny = [&]() -> DWORD {
        while (!stop.load()) {
            const DWORD result = WaitForMultipleObjects(2, both, FALSE, 20);
            if (result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1) {
                taken[result - WAIT_OBJECT_0].fetch_add(1);
            } else if (result != WAIT_TIMEOUT) {
                return 1;
            }
        }
        return 0;
    };
    auto waitFirst = [&]() -> DWORD {
        while (!stop.load()) {
            const DWORD result = WaitForSingleObject(events[0], 20);
            if (result == WAIT_OBJECT_0) {
                taken[0].fetch_add(1);
            } else if (result != WAIT_TIMEOUT) {
                return 1;
            }
        }
        return 0;
    };
    HANDLE threads[3] = {StartThread(waitAny), StartThread(waitAny), StartThread(waitFirst)};
    for (HANDLE thread : threads) ASSERT_NE(thread, nullptr);

    // On a failure the loop ends early: the threads must still be stopped and joined.
    const auto giveUp = Clock::now() + std::chrono::seconds(20);
    for (int round = 1; round <= kRounds; ++round) {
        EXPECT_TRUE(SetEvent(events[0]));
        EXPECT_TRUE(SetEvent(events[1]));
        while ((taken[0].load() < round || taken[1].load() < round) && Clock::now() < giveUp) {
            std::this_thread::yield();
        }
        const bool inStep = taken[0].load() == round && taken[1].load() == round;
        EXPECT_TRUE(inStep) << "round " << round << ": " << taken[0].load() << " and "
                            << taken[1].load() << " taken";
        if (!inStep) break;
    }
    stop = true;
    for (HANDLE thread : threads) EXPECT_EQ(JoinThread(thread), 0u);
    EXPECT_EQ(taken[0].load(), kRounds);
    EXPECT_EQ(taken[1].load(), kRounds);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
}

}  // namespace
