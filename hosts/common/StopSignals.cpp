/*
 * Catches stop signals for the whole process and shows them as a flag and, on POSIX, a readable
 * pipe. The handler sets the flag and writes a byte that nothing here reads back, so the pipe
 * stays readable. Install comes first: it makes the pipe and the signal set that ReceiveHere and
 * Poll work with.
 */
#include "StopSignals.h"

#include <csignal>
#include <vector>

#if !defined(_WIN32)
#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#endif

namespace hostcommon {
namespace {

std::atomic<bool> g_requested{false};

#if defined(_WIN32)

void OnStop(int) { g_requested = true; }

#else

int g_wakeRead = -1;
int g_wakeWrite = -1;
sigset_t g_signals;

// Runs in the middle of other code, so it keeps to an atomic store and write(), and restores errno
// for the code it interrupted. The flag is set before the byte is written, so a thread woken by
// the pipe finds Requested true.
void OnStop(int) {
    const int saved = errno;
    g_requested = true;
    const char one = 1;
    (void)!write(g_wakeWrite, &one, 1);  // non-blocking: a full pipe is readable already
    errno = saved;
}

#endif

}  // namespace

#if defined(_WIN32)

bool StopSignals::Install(std::initializer_list<int> others) {
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    for (int other : others) std::signal(other, OnStop);
    return true;
}

#else

bool StopSignals::Install(std::initializer_list<int> others) {
    // The pipe is made once; a later Install adds its signals to the same set.
    if (g_wakeRead < 0) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        g_wakeRead = ends[0];
        g_wakeWrite = ends[1];
        sigemptyset(&g_signals);
    }
    std::vector<int> signals = {SIGINT, SIGTERM};
    signals.insert(signals.end(), others.begin(), others.end());
    struct sigaction onStop {};
    onStop.sa_handler = OnStop;
    sigemptyset(&onStop.sa_mask);
    onStop.sa_flags = 0;  // no SA_RESTART: a blocked read ends with EINTR
    for (int signal : signals) {
        sigaddset(&g_signals, signal);
        sigaction(signal, &onStop, nullptr);
    }
    pthread_sigmask(SIG_BLOCK, &g_signals, nullptr);
    return true;
}

int StopSignals::WaitFd() { return g_wakeRead; }

void StopSignals::ReceiveHere() { pthread_sigmask(SIG_UNBLOCK, &g_signals, nullptr); }

int StopSignals::Poll(pollfd* fds, nfds_t count, int timeoutMs) {
    std::vector<pollfd> all(fds, fds + count);
    all.push_back({g_wakeRead, POLLIN, 0});
    sigset_t during;
    // With a null set this call only reads the thread's mask. The loop then takes the stop signals
    // out of the copy, and others the caller blocked stay blocked.
    pthread_sigmask(SIG_BLOCK, nullptr, &during);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&g_signals, signal) == 1) sigdelset(&during, signal);
    }
    // 1500 ms becomes 1 s and 500000000 ns.
    timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    // ppoll puts the mask in place for the wait and restores it in one step, so the handler runs
    // on this thread only during the wait.
    const int ready = ppoll(all.data(), all.size(), timeoutMs < 0 ? nullptr : &timeout, &during);
    int counted = 0;
    for (nfds_t i = 0; i < count; ++i) {
        // After a failed ppoll the results mean nothing, so the caller gets zeros. A stop seen
        // through the pipe alone leaves counted at 0.
        fds[i].revents = ready < 0 ? 0 : all[i].revents;
        if (fds[i].revents != 0) ++counted;
    }
    if (ready < 0) return errno == EINTR ? 0 : -1;
    return counted;
}

#endif

bool StopSignals::Requested() { return g_requested; }

const std::atomic<bool>& StopSignals::Flag() { return g_requested; }

}  // namespace hostcommon
