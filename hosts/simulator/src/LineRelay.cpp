/*
 * Pumps bytes between the line and one end of a socket pair on a single thread, which polls both
 * and two pipes. Break requests are left under m_requestLock and announced on the wake pipe; the
 * thread turns them into an absolute byte count and reads no further than that. The stop pipe ends
 * every wait, also one in the middle of a write. An end that comes by itself goes through Finish,
 * which shuts the printer's stream and calls onEnd; Stop joins the thread and closes the line.
 */
#include "LineRelay.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace linksim {
namespace {

// Without this a write to a full descriptor would block inside the kernel, where the stop pipe
// cannot reach it.
void NonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

LineRelay::LineRelay(int lineFd, std::function<void()> onEnd) : m_line(lineFd), m_onEnd(std::move(onEnd)) {
    int pair[2];
    int wake[2];
    int stop[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(pair[0]);
        close(pair[1]);
        return;
    }
    if (pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
        for (int fd : {pair[0], pair[1], wake[0], wake[1]}) close(fd);
        return;
    }
    // The members are filled only once all three pairs exist, so a relay that did not start keeps
    // -1 in them and has no thread.
    m_stopRead = stop[0];
    m_stopWrite = stop[1];
    m_printer = pair[0];
    m_printerEnd = pair[1];
    m_wakeRead = wake[0];
    m_wakeWrite = wake[1];
    NonBlocking(m_line);
    NonBlocking(m_printer);
    m_thread = std::thread([this] { Run(); });
}

LineRelay::~LineRelay() {
    // The thread must have ended before the descriptors it polls are closed.
    Stop();
    if (m_printerEnd >= 0) close(m_printerEnd);
    for (int fd : {m_printer, m_wakeRead, m_wakeWrite, m_stopRead, m_stopWrite}) {
        if (fd >= 0) close(fd);
    }
}

int LineRelay::TakePrinterEnd() {
    const int fd = m_printerEnd;
    m_printerEnd = -1;
    return fd;
}

void LineRelay::Wake() {
    const char one = 1;
    // If the pipe is full the write fails, which does no harm: a byte already waits there to wake
    // the thread.
    if (m_wakeWrite >= 0) (void)!write(m_wakeWrite, &one, 1);
}

void LineRelay::BreakAfter(std::uint64_t count) {
    {
        std::lock_guard<std::mutex> guard(m_requestLock);
        m_requested = true;
        m_request = static_cast<std::int64_t>(count);
    }
    Wake();
}

void LineRelay::CancelBreak() {
    {
        std::lock_guard<std::mutex> guard(m_requestLock);
        m_requested = true;
        m_request = -1;
    }
    Wake();
}

void LineRelay::Stop() {
    // The flag is set before the byte is written, so a thread woken by the pipe finds it set. Stop
    // must not be called from onEnd: that runs on the relay's thread, which cannot join itself.
    m_stop = true;
    const char one = 1;
    if (m_stopWrite >= 0) (void)!write(m_stopWrite, &one, 1);
    if (m_thread.joinable()) m_thread.join();
    if (m_line >= 0) close(m_line);
    m_line = -1;
}

void LineRelay::Finish(End end) {
    End none = End::None;
    // Only the first end counts, so onEnd cannot run twice.
    if (!m_end.compare_exchange_strong(none, end)) return;
    // The printer reads what it was given, then the end of its stream.
    shutdown(m_printer, SHUT_RDWR);
    if (m_onEnd) m_onEnd();
}

bool LineRelay::WriteAll(int fd, const std::uint8_t* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = write(fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // A full buffer or a signal is no failure: the loop waits for room or the stop, then goes
        // on from done.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {m_stopRead, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (m_stop) return false;
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return false;
    }
    return true;
}

void LineRelay::Run() {
    std::int64_t breakAt = -1;  // the count of PC bytes at which the line breaks
    std::uint8_t chunk[4096];
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_requestLock);
            if (m_requested) {
                m_requested = false;
                // The request is relative, breakAt absolute: with 250 bytes passed, "after 100"
                // gives 350. A new request replaces the old mark, and a negative one clears it.
                breakAt = m_request < 0 ? -1 : static_cast<std::int64_t>(m_bytesFromPc.load()) + m_request;
            }
        }
        // Checked before the poll, so a mark already reached breaks the line even when no more
        // bytes come.
        if (breakAt >= 0 && static_cast<std::int64_t>(m_bytesFromPc.load()) >= breakAt) {
            Finish(End::Broken);
            return;
        }
        pollfd fds[4] = {{m_line, POLLIN, 0}, {m_printer, POLLIN, 0}, {m_wakeRead, POLLIN, 0}, {m_stopRead, POLLIN, 0}};
        if (poll(fds, 4, -1) < 0) {
            if (errno == EINTR) continue;
            Finish(End::LineClosed);
            return;
        }
        // A stop asked for by the owner is not an end of the line: m_end stays as it is and onEnd
        // is not called.
        if (m_stop) return;
        if ((fds[2].revents & POLLIN) != 0) {
            char drained[64];
            while (read(m_wakeRead, drained, sizeof(drained)) > 0) {
            }
            continue;  // a request first, then the bytes
        }
        // A hang-up is read too, so that bytes still buffered get through before the end is seen.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            size_t want = sizeof(chunk);
            if (breakAt >= 0) {
                // At least 1, as the check above has returned otherwise; a read of 0 bytes would
                // look like a closed line. With the mark at 350 and 250 passed, at most 100 bytes
                // are read.
                const std::uint64_t left = static_cast<std::uint64_t>(breakAt) - m_bytesFromPc.load();
                if (left < want) want = static_cast<size_t>(left);
            }
            const ssize_t got = read(m_line, chunk, want);
            if (got > 0) {
                m_bytesFromPc += static_cast<std::uint64_t>(got);
                if (!WriteAll(m_printer, chunk, static_cast<size_t>(got))) {
                    if (!m_stop) Finish(End::PrinterClosed);
                    return;
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                Finish(End::LineClosed);
                return;
            }
        }
        // Bytes from the printer are neither counted nor limited by a break.
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = read(m_printer, chunk, sizeof(chunk));
            if (got > 0) {
                if (!WriteAll(m_line, chunk, static_cast<size_t>(got))) {
                    if (!m_stop) Finish(End::LineClosed);
                    return;
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                Finish(End::PrinterClosed);
                return;
            }
        }
    }
}

}  // namespace linksim
