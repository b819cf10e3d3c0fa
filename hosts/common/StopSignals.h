#pragma once
// The stop signals of a host (SIGINT and SIGTERM, and any others it names), caught by one
// handler for the whole process: it sets a flag any thread may read, and makes a waiter's
// descriptor readable for a main loop that polls (it stays readable: every later wait sees the
// stop at once).
//
// POSIX: Install blocks the signals in the calling thread, so every thread started from it
// keeps them blocked; they reach only a thread that lets them in, for good (ReceiveHere, for a
// blocking read that is to end with EINTR) or for the time of a wait (Poll). Windows: the
// runtime calls the handler on a thread of its own; a console read ends with it.

#include <atomic>
#include <initializer_list>

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace hostcommon {

class StopSignals {
public:
    // Catches SIGINT, SIGTERM and the others given; false when the waiter cannot be made.
    static bool Install(std::initializer_list<int> others = {});
    // True once a stop signal came.
    static bool Requested();
    // The flag itself, for code that reads it where it waits.
    static const std::atomic<bool>& Flag();

#if !defined(_WIN32)
    // Readable once a stop signal came; -1 before Install.
    static int WaitFd();
    // The calling thread takes the signals from now on.
    static void ReceiveHere();
    // poll(2) of fds and the waiter, with the signals let in for the wait only: the count of
    // fds ready (the waiter not counted), 0 at the time-out or at a stop, -1 on an error of
    // poll's other than EINTR.
    static int Poll(pollfd* fds, nfds_t count, int timeoutMs);
#endif
};

}  // namespace hostcommon
