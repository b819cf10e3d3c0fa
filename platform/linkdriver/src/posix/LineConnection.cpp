// The line on POSIX: a tty in raw mode through termios, or a TCP socket; waits by poll.

#include "LineConnection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "LineSpeed.h"

namespace linkdriver::detail {

struct LineConnection::System {
    int fd;
};

namespace {

int MillisecondsUntil(LineConnection::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - LineConnection::Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

bool SpeedOf(unsigned baud, speed_t* speed) {
    struct Known {
        unsigned baud;
        speed_t speed;
    };
    static const Known kKnown[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {500000, B500000}, {921600, B921600},
        {1000000, B1000000}, {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
    };
    for (const Known& known : kKnown) {
        if (known.baud == baud) {
            *speed = known.speed;
            return true;
        }
    }
    return false;
}

// A pty slave has no UART: Unix98 slaves have majors 136..143, the old BSD ones major 3.
bool IsPtySlave(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
    const unsigned kind = major(status.st_rdev);
    return (kind >= 136 && kind <= 143) || kind == 3;
}

// A UART's divisor rounds the rate; a line within this of the asked rate took it.
bool SpeedClose(unsigned asked, unsigned got) {
    const unsigned long long difference = asked > got ? asked - got : got - asked;
    return difference * 100 <= static_cast<unsigned long long>(asked) * 3;
}

std::unique_ptr<LineConnection> Fail(int fd, DWORD code, DWORD* error) {
    if (fd >= 0) close(fd);
    *error = code;
    return nullptr;
}

// The reason an open of the tty failed, in words, where the number alone does not tell.
std::string WhyNotOpened(const std::string& path, int failure) {
    switch (failure) {
        case ELOOP:
            return "the path " + path + " is a loop of symbolic links";
        case ENAMETOOLONG:
            return "the path (" + std::to_string(path.size()) + " characters) is longer than the system takes";
        case EACCES:
        case EPERM: {
            struct stat status {};
            if (stat(path.c_str(), &status) != 0) return "no permission to open " + path;
            char mode[8];
            std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(status.st_mode & 07777));
            std::string owner = "group " + std::to_string(status.st_gid);
            std::vector<char> buffer(4096);
            group entry {};
            group* found = nullptr;
            if (getgrgid_r(status.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
                owner = "group " + std::string(found->gr_name);
            }
            return "no permission to open " + path + " (mode " + mode + ", " + owner +
                   "): a member of its group may open it";
        }
        default:
            return std::string();
    }
}

// The gaps are a few ms: the wait is to the nanosecond, not rounded to a millisecond.
timespec TimeUntil(LineConnection::Clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - LineConnection::Clock::now());
    timespec wait{};
    if (left.count() <= 0) return wait;
    wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
    return wait;
}

// A Win32 error number for an errno of the line.
DWORD Win32ErrorOf(int error) {
    switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EBUSY:
            return ERROR_SHARING_VIOLATION;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ECONNREFUSED:
            return ERROR_CONNECTION_REFUSED;
        case ENETUNREACH:
        case EHOSTUNREACH:
            return ERROR_NETWORK_UNREACHABLE;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        case EIO:
        case EPIPE:
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
            return ERROR_DEVICE_NOT_CONNECTED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

std::unique_ptr<LineConnection::System> SystemOf(int fd) {
    return std::unique_ptr<LineConnection::System>(new LineConnection::System{fd});
}

}  // namespace

std::unique_ptr<LineConnection> LineConnection::Open(const LineSettings& settings,
                                                     Clock::time_point deadline, DWORD* error,
                                                     std::string* why) {
    if (settings.kind == LineKind::Tcp) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(settings.host.c_str(), settings.port.c_str(), &hints, &found) != 0 ||
            found == nullptr) {
            *error = ERROR_BAD_NETPATH;
            return nullptr;
        }
        DWORD last = ERROR_CONNECTION_REFUSED;
        for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
            const int fd = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                  at->ai_protocol);
            if (fd < 0) {
                last = Win32ErrorOf(errno);
                continue;
            }
            int result = connect(fd, at->ai_addr, at->ai_addrlen);
            if (result != 0 && errno == EINPROGRESS) {
                pollfd waiting{fd, POLLOUT, 0};
                result = poll(&waiting, 1, MillisecondsUntil(deadline));
                if (result == 0) {
                    errno = ETIMEDOUT;
                    result = -1;
                } else if (result > 0) {
                    int soError = 0;
                    socklen_t size = sizeof(soError);
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &size);
                    errno = soError;
                    result = soError == 0 ? 0 : -1;
                }
            }
            if (result != 0) {
                last = Win32ErrorOf(errno);
                close(fd);
                continue;
            }
            // Each packet goes out as it is written; a silent peer is found by the keepalive.
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
            freeaddrinfo(found);
            return std::unique_ptr<LineConnection>(new LineConnection(SystemOf(fd), false, LineMedium::Socket, settings));
        }
        freeaddrinfo(found);
        *error = last;
        return nullptr;
    }

    const int fd = open(settings.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int failure = errno;
        if (why != nullptr) *why = WhyNotOpened(settings.path, failure);
        return Fail(-1, failure == ELOOP || failure == ENAMETOOLONG ? ERROR_INVALID_PARAMETER : Win32ErrorOf(failure),
                    error);
    }
    if (!isatty(fd)) {
        if (why != nullptr) *why = settings.path + " is not a serial line (no tty)";
        return Fail(fd, ERROR_NOT_SUPPORTED, error);
    }
    termios mode{};
    if (tcgetattr(fd, &mode) != 0) return Fail(fd, Win32ErrorOf(errno), error);
    cfmakeraw(&mode);
    // A rate termios does not name is set through termios2 below, once the rest is set.
    speed_t speed = B38400;
    const bool named = SpeedOf(settings.baud, &speed);
    cfsetispeed(&mode, speed);
    cfsetospeed(&mode, speed);
    mode.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    mode.c_cflag |= CLOCAL | CREAD;
    mode.c_cflag |= settings.dataBits == 7 ? CS7 : settings.dataBits == 6 ? CS6
                    : settings.dataBits == 5                                ? CS5
                                                                            : CS8;
    if (settings.parity == 'E') mode.c_cflag |= PARENB;
    if (settings.parity == 'O') mode.c_cflag |= PARENB | PARODD;
    if (settings.stopBits == 2) mode.c_cflag |= CSTOPB;
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &mode) != 0) return Fail(fd, Win32ErrorOf(errno), error);
    if (!named && !SetAnyLineSpeed(fd, settings.baud)) {
        if (why != nullptr) *why = "the line refused speed " + std::to_string(settings.baud);
        return Fail(fd, errno == EINVAL ? ERROR_INVALID_PARAMETER : Win32ErrorOf(errno), error);
    }
    // A driver that cannot make the rate sets another one and says so only when asked.
    unsigned taken = 0;
    if (ReadLineSpeed(fd, &taken) && !SpeedClose(settings.baud, taken)) {
        if (why != nullptr) {
            *why = "the line did not take speed " + std::to_string(settings.baud) + " (it runs at " +
                   std::to_string(taken) + ")";
        }
        return Fail(fd, ERROR_INVALID_PARAMETER, error);
    }
    // Share mode 0, as other serial tools keep it: an advisory lock on the tty, which goes with
    // the descriptor (a flag on the tty would outlive the close, and root would pass it).
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int failure = errno;
        if (why != nullptr) {
            *why = failure == EWOULDBLOCK ? settings.path + " is locked by another process"
                                          : "cannot lock " + settings.path + ": " + std::strerror(failure);
        }
        return Fail(fd, failure == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : Win32ErrorOf(failure), error);
    }
    tcflush(fd, TCIOFLUSH);
    int lines = 0;
    const bool modemLines = ioctl(fd, TIOCMGET, &lines) == 0;
    const LineMedium medium = IsPtySlave(fd) ? LineMedium::Pty : LineMedium::Uart;
    return std::unique_ptr<LineConnection>(new LineConnection(SystemOf(fd), modemLines, medium, settings));
}

LineConnection::LineConnection(std::unique_ptr<System> system, bool modemLines, LineMedium medium,
                               const LineSettings& settings)
    : m_system(std::move(system)), m_modemLines(modemLines), m_medium(medium), m_timing(TimingOf(settings, medium)),
      m_serial(NextSerial()) {}

LineConnection::~LineConnection() { close(m_system->fd); }

std::uint64_t LineConnection::NextSerial() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

void LineConnection::Unlock() {
    if (m_medium != LineMedium::Socket) flock(m_system->fd, LOCK_UN);
}

bool LineConnection::SetModemLines(bool raised, std::string* why) {
    if (!m_modemLines) return false;
    int bits = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(m_system->fd, raised ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
    if (why != nullptr) *why = "errno " + std::to_string(errno);
    return false;
}

DWORD LineConnection::WriteAll(const BYTE* bytes, size_t count, Clock::time_point deadline) {
    size_t done = 0;
    while (done < count) {
        // A socket whose peer has gone must fail the call, not raise SIGPIPE in the process.
        const ssize_t written = m_medium == LineMedium::Socket ? send(m_system->fd, bytes + done, count - done, MSG_NOSIGNAL)
                                         : write(m_system->fd, bytes + done, count - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR) return Win32ErrorOf(errno);
        pollfd waiting{m_system->fd, POLLOUT, 0};
        const int ready = poll(&waiting, 1, MillisecondsUntil(deadline));
        if (ready == 0) return ERROR_SEM_TIMEOUT;
        if (ready > 0 && (waiting.revents & (POLLERR | POLLHUP)) != 0) return ERROR_DEVICE_NOT_CONNECTED;
    }
    return ERROR_SUCCESS;
}

void LineConnection::WaitUntilSent(Clock::time_point limit) const {
    if (m_medium != LineMedium::Uart) return;
    // Polled rather than tcdrain, which has no time limit.
    for (;;) {
        int queued = 0;
        if (ioctl(m_system->fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
        if (Clock::now() >= limit) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}


struct LineWake::System {
    int fd = -1;  // an eventfd: a set wake is a count above 0
};

LineWake::LineWake() : m_system(std::make_unique<System>()) {
    m_system->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

LineWake::~LineWake() {
    if (m_system->fd >= 0) close(m_system->fd);
}

void LineWake::Set() {
    const std::uint64_t one = 1;
    if (m_system->fd >= 0 && write(m_system->fd, &one, sizeof(one)) < 0) {
        // Only a count at its limit refuses, and then a wake is pending anyway.
    }
}

void LineWake::Take() {
    std::uint64_t wakes = 0;
    if (m_system->fd >= 0 && read(m_system->fd, &wakes, sizeof(wakes)) < 0) {
        // Another wait took the wake first: it is pending no longer.
    }
}

DWORD LineConnection::WaitForBytes(Clock::time_point until, bool* hungUp, LineWake* wake) {
    pollfd waiting[2] = {{m_system->fd, POLLIN, 0}, {wake != nullptr ? wake->Handle().fd : -1, POLLIN, 0}};
    const nfds_t watched = waiting[1].fd >= 0 ? 2 : 1;
    // No end is no time-out: a time so far ahead would not fit a 32-bit time_t.
    const timespec wait = TimeUntil(until);
    const int ready = ppoll(waiting, watched, until == Clock::time_point::max() ? nullptr : &wait, nullptr);
    if (ready < 0 && errno != EINTR) return ERROR_GEN_FAILURE;
    if (ready > 0 && watched == 2 && (waiting[1].revents & POLLIN) != 0) wake->Take();
    *hungUp = ready > 0 && (waiting[0].revents & (POLLHUP | POLLERR)) != 0;
    return ERROR_SUCCESS;
}

DWORD LineConnection::ReadNow(BYTE* into, size_t room, size_t* got, bool hungUp) {
    *got = 0;
    for (;;) {
        const ssize_t read = ::read(m_system->fd, into, room);
        if (read > 0) {
            *got = static_cast<size_t>(read);
            return ERROR_SUCCESS;
        }
        if (read < 0 && errno == EINTR) continue;
        // A raw tty (VMIN 0, VTIME 0) reads 0 bytes when it has none, and at a hangup, which
        // poll tells; a socket reads 0 only when the peer has closed.
        const bool empty = read < 0 ? errno == EAGAIN : m_medium != LineMedium::Socket && !hungUp;
        if (empty) return ERROR_SUCCESS;
        // End of stream (the peer closed) or EIO (a pty whose master has gone, a tty unplugged).
        return read == 0 ? ERROR_DEVICE_NOT_CONNECTED : Win32ErrorOf(errno);
    }
}

}  // namespace linkdriver::detail
