// The hosts' one stop-signal handler.

#include "StopSignals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#include <unistd.h>
#endif

namespace {

#if !defined(_WIN32)

bool Blocked(int signal) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

// One test: the handler is the process's, and a stop once come stays.
TEST(StopSignals, AStopWaitsForTheWaitThenWakesItForGood) {
    ASSERT_TRUE(hostcommon::StopSignals::Install({SIGHUP}));
    EXPECT_FALSE(hostcommon::StopSignals::Requested());
    // Threads started from here keep the signals out.
    bool blockedThere = false;
    std::thread([&] { blockedThere = Blocked(SIGINT) && Blocked(SIGTERM) && Blocked(SIGHUP); }).join();
    EXPECT_TRUE(blockedThere);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    pollfd line{ends[0], POLLIN, 0};
    EXPECT_EQ(hostcommon::StopSignals::Poll(&line, 1, 0), 0);
    ASSERT_EQ(write(ends[1], "x", 1), 1);
    EXPECT_EQ(hostcommon::StopSignals::Poll(&line, 1, 1000), 1);
    EXPECT_NE(line.revents & POLLIN, 0);
    EXPECT_FALSE(hostcommon::StopSignals::Requested());

    // Blocked, it waits for the wait; a wait without end then ends with it.
    kill(getpid(), SIGTERM);
    EXPECT_FALSE(hostcommon::StopSignals::Requested());
    pollfd nothing{-1, POLLIN, 0};
    EXPECT_EQ(hostcommon::StopSignals::Poll(&nothing, 1, -1), 0);
    EXPECT_TRUE(hostcommon::StopSignals::Requested());
    EXPECT_TRUE(hostcommon::StopSignals::Flag());
    // The waiter stays readable: every later wait sees the stop.
    pollfd waiter{hostcommon::StopSignals::WaitFd(), POLLIN, 0};
    EXPECT_EQ(poll(&waiter, 1, 0), 1);
    EXPECT_EQ(hostcommon::StopSignals::Poll(&nothing, 1, -1), 0);

    // A thread that takes them runs the handler itself (SIGHUP was named).
    std::thread([] {
        hostcommon::StopSignals::ReceiveHere();
        EXPECT_FALSE(Blocked(SIGHUP));
        raise(SIGHUP);
    }).join();
    close(ends[0]);
    close(ends[1]);
}

#else

TEST(StopSignals, SetsTheFlag) {
    ASSERT_TRUE(hostcommon::StopSignals::Install());
    EXPECT_FALSE(hostcommon::StopSignals::Requested());
    raise(SIGINT);
    EXPECT_TRUE(hostcommon::StopSignals::Requested());
}

#endif

}  // namespace
