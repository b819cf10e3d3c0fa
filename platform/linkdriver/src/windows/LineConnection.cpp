// The line on Windows: a COM port through the communications calls, opened for overlapped I/O
// so that a receive waiting on the port never holds up a send on it, or a TCP socket through
// Winsock. The port is the system's own device: it is opened with kernel32's CreateFileW, not
// the link devices' (which would hand the path back to this driver).

#define PLATFORM_NO_DEVICE_REDIRECT
#include "LineConnection.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace linkdriver::detail {

// One of port or socket is open. The events are the port's: its reads (one thread at a time,
// the receive side's), its writes (the one writer under the line's write lock), and the stop
// that ends both waits once the line is taken for broken.
struct LineConnection::System {
    HANDLE port = INVALID_HANDLE_VALUE;
    SOCKET socket = INVALID_SOCKET;
    HANDLE readDone = nullptr;
    HANDLE writeDone = nullptr;
    HANDLE stop = nullptr;
    // A byte the wait read (a port's wait is a read of one byte), handed out by the next read.
    BYTE held = 0;
    bool holding = false;
    // A break the port reported: it reads as a NUL, as a raw tty reads it.
    std::atomic<bool> breakSeen{false};

    ~System() {
        if (port != INVALID_HANDLE_VALUE) ::CloseHandle(port);
        if (socket != INVALID_SOCKET) closesocket(socket);
        for (HANDLE event : {readDone, writeDone, stop}) {
            if (event != nullptr) ::CloseHandle(event);
        }
    }
};

namespace {

using Clock = LineConnection::Clock;

// Whole milliseconds until when, rounded up, so that a wait never ends before its time.
DWORD MillisecondsUntil(Clock::time_point when) {
    const auto left = when - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::microseconds(999));
    return static_cast<DWORD>(std::min<long long>(ms.count(), 0x7FFFFFFF));
}

// One socket as select takes it (FD_SET's own macro converts its count's sign).
fd_set SetOf(SOCKET socket) {
    fd_set set;
    set.fd_count = 1;
    set.fd_array[0] = socket;
    return set;
}

timeval TimevalUntil(Clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(when - Clock::now());
    timeval wait{};
    if (left.count() <= 0) return wait;
    wait.tv_sec = static_cast<long>(left.count() / 1000000);
    wait.tv_usec = static_cast<long>(left.count() % 1000000);
    return wait;
}

// A port that fails a transfer has gone (a USB adapter pulled: ERROR_OPERATION_ABORTED,
// ERROR_BAD_COMMAND, ERROR_DEVICE_REMOVED, ERROR_GEN_FAILURE, ERROR_ACCESS_DENIED...): whatever
// the number, the line is broken and the driver reopens it.
const DWORD kPortGone = ERROR_DEVICE_NOT_CONNECTED;

DWORD WinsockError(int error) {
    switch (error) {
        case WSAECONNREFUSED:
            return ERROR_CONNECTION_REFUSED;
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
            return ERROR_NETWORK_UNREACHABLE;
        case WSAETIMEDOUT:
            return ERROR_TIMEOUT;
        case WSAEMFILE:
        case WSAENOBUFS:
            return ERROR_TOO_MANY_OPEN_FILES;
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENOTCONN:
        case WSAESHUTDOWN:
        case WSAENETRESET:
            return ERROR_DEVICE_NOT_CONNECTED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Winsock is started once for the process, at the first TCP line, and left running.
bool StartWinsock() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Waits for an overlapped transfer on the port until the deadline or the stop; cancels it then.
// ERROR_SUCCESS with *done bytes (fewer, or none, when it was cancelled), or the port's error.
DWORD Finish(HANDLE port, OVERLAPPED* overlapped, HANDLE stop, Clock::time_point deadline, DWORD* done,
             bool* cancelled, HANDLE wake = nullptr) {
    *cancelled = false;
    const HANDLE events[3] = {overlapped->hEvent, stop, wake};
    const DWORD wait = deadline == Clock::time_point::max() ? INFINITE : MillisecondsUntil(deadline);
    const DWORD woke = ::WaitForMultipleObjects(wake != nullptr ? 3 : 2, events, FALSE, wait);
    if (woke != WAIT_OBJECT_0) {
        // The time is up or the line is being given up: the transfer ends now, with what it has.
        ::CancelIo(port);
        *cancelled = true;
    }
    if (::GetOverlappedResult(port, overlapped, done, TRUE)) return ERROR_SUCCESS;
    const DWORD error = ::GetLastError();
    if (*cancelled && error == ERROR_OPERATION_ABORTED) return ERROR_SUCCESS;
    return error;
}

std::unique_ptr<LineConnection::System> OpenPort(const LineSettings& settings, DWORD* error, std::string* why) {
    const std::wstring path(settings.path.begin(), settings.path.end());
    const std::string name = settings.path.substr(settings.path.rfind('\\') + 1);
    auto system = std::make_unique<LineConnection::System>();
    // Share mode 0: the port is this line's alone, as a tty's lock keeps it on Linux.
    system->port = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    if (system->port == INVALID_HANDLE_VALUE) {
        *error = ::GetLastError();
        switch (*error) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
                *error = ERROR_FILE_NOT_FOUND;
                *why = "there is no port " + name;
                break;
            case ERROR_ACCESS_DENIED:
            case ERROR_SHARING_VIOLATION:
                *why = name + " is in use: another process (or another line of this one) holds it";
                break;
            default:
                *why = "cannot open " + name + " (error " + std::to_string(*error) + ")";
                break;
        }
        return nullptr;
    }
    DCB mode{};
    mode.DCBlength = sizeof(mode);
    if (!::GetCommState(system->port, &mode)) {
        *why = name + " is not a serial port (error " + std::to_string(::GetLastError()) + ")";
        *error = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    mode.BaudRate = settings.baud;
    mode.ByteSize = static_cast<BYTE>(settings.dataBits);
    mode.Parity = settings.parity == 'E' ? EVENPARITY : settings.parity == 'O' ? ODDPARITY : NOPARITY;
    mode.StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    mode.fBinary = TRUE;
    mode.fParity = settings.parity != 'N';
    // No flow control; DTR and RTS are the power's (low until the link switches it on).
    mode.fOutxCtsFlow = FALSE;
    mode.fOutxDsrFlow = FALSE;
    mode.fDtrControl = DTR_CONTROL_DISABLE;
    mode.fRtsControl = RTS_CONTROL_DISABLE;
    mode.fDsrSensitivity = FALSE;
    mode.fTXContinueOnXoff = TRUE;
    mode.fOutX = FALSE;
    mode.fInX = FALSE;
    mode.fErrorChar = FALSE;
    mode.fNull = FALSE;
    // An error on the line (a framing error, an overrun) must not stop every later transfer.
    mode.fAbortOnError = FALSE;
    if (!::SetCommState(system->port, &mode)) {
        *error = ::GetLastError();
        *why = name + " refused speed " + std::to_string(settings.baud) + " with " + std::to_string(settings.dataBits) +
               settings.parity + std::to_string(settings.stopBits) + " (error " + std::to_string(*error) + ")";
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    DCB taken{};
    taken.DCBlength = sizeof(taken);
    if (::GetCommState(system->port, &taken) && taken.BaudRate != settings.baud) {
        *why = name + " did not take speed " + std::to_string(settings.baud) + " (it runs at " +
               std::to_string(taken.BaudRate) + ")";
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // No time-outs: a read of the bytes the port holds ends at once, the wait's read of one
    // byte when it comes (or when the wait gives it up), a write when the port has taken it.
    COMMTIMEOUTS timeouts{};
    if (!::SetCommTimeouts(system->port, &timeouts)) {
        *error = ::GetLastError();
        *why = name + " refused its time-outs (error " + std::to_string(*error) + ")";
        return nullptr;
    }
    ::PurgeComm(system->port, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    system->readDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    system->writeDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    system->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (system->readDone == nullptr || system->writeDone == nullptr || system->stop == nullptr) {
        *error = ::GetLastError();
        return nullptr;
    }
    return system;
}

std::unique_ptr<LineConnection::System> Connect(const LineSettings& settings, Clock::time_point deadline,
                                                DWORD* error) {
    if (!StartWinsock()) {
        *error = ERROR_NETWORK_UNREACHABLE;
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(settings.host.c_str(), settings.port.c_str(), &hints, &found) != 0 || found == nullptr) {
        *error = ERROR_BAD_NETPATH;
        return nullptr;
    }
    DWORD last = ERROR_CONNECTION_REFUSED;
    for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
        auto system = std::make_unique<LineConnection::System>();
        system->socket = ::socket(at->ai_family, at->ai_socktype, at->ai_protocol);
        if (system->socket == INVALID_SOCKET) {
            last = WinsockError(WSAGetLastError());
            continue;
        }
        u_long nonBlocking = 1;
        // FIONBIO as the number it is: the header's macro converts its sign.
        ioctlsocket(system->socket, static_cast<long>(0x8004667Eu), &nonBlocking);
        const int result = ::connect(system->socket, at->ai_addr, static_cast<int>(at->ai_addrlen));
        int failure = result == 0 ? 0 : WSAGetLastError();
        if (failure == WSAEWOULDBLOCK) {
            fd_set writable = SetOf(system->socket);
            fd_set failed = SetOf(system->socket);
            timeval wait = TimevalUntil(deadline);
            const int ready = ::select(0, nullptr, &writable, &failed, &wait);
            if (ready == 0) {
                failure = WSAETIMEDOUT;
            } else if (ready < 0) {
                failure = WSAGetLastError();
            } else {
                int soError = 0;
                int size = sizeof(soError);
                getsockopt(system->socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &size);
                failure = soError;
            }
        }
        if (failure != 0) {
            last = WinsockError(failure);
            continue;
        }
        // Each packet goes out as it is written; a silent peer is found by the keepalive.
        const BOOL on = TRUE;
        setsockopt(system->socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
        setsockopt(system->socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on));
        freeaddrinfo(found);
        return system;
    }
    freeaddrinfo(found);
    *error = last;
    return nullptr;
}

}  // namespace

std::unique_ptr<LineConnection> LineConnection::Open(const LineSettings& settings, Clock::time_point deadline,
                                                     DWORD* error, std::string* why) {
    std::string reason;
    if (settings.kind == LineKind::Tcp) {
        std::unique_ptr<System> system = Connect(settings, deadline, error);
        if (!system) return nullptr;
        return std::unique_ptr<LineConnection>(new LineConnection(std::move(system), false, LineMedium::Socket, settings));
    }
    std::unique_ptr<System> system = OpenPort(settings, error, &reason);
    if (!system) {
        if (why != nullptr) *why = reason;
        return nullptr;
    }
    // A port without modem-control lines (wine's port on a pty) fails the modem status.
    DWORD status = 0;
    const bool modemLines = ::GetCommModemStatus(system->port, &status) != 0;
    return std::unique_ptr<LineConnection>(new LineConnection(std::move(system), modemLines, LineMedium::Uart, settings));
}

LineConnection::LineConnection(std::unique_ptr<System> system, bool modemLines, LineMedium medium,
                               const LineSettings& settings)
    : m_system(std::move(system)), m_modemLines(modemLines), m_medium(medium), m_timing(TimingOf(settings, medium)),
      m_serial(NextSerial()) {}

LineConnection::~LineConnection() = default;

std::uint64_t LineConnection::NextSerial() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

void LineConnection::Unlock() {
    // The port stays held while a thread still has the handle; its waits end now, so that the
    // handle goes (and the port is free for the reopen) once that thread's call has.
    if (m_system->stop != nullptr) ::SetEvent(m_system->stop);
}

bool LineConnection::SetModemLines(bool raised, std::string* why) {
    if (!m_modemLines) return false;
    if (::EscapeCommFunction(m_system->port, raised ? SETDTR : CLRDTR) &&
        ::EscapeCommFunction(m_system->port, raised ? SETRTS : CLRRTS)) {
        return true;
    }
    if (why != nullptr) *why = "error " + std::to_string(::GetLastError());
    return false;
}

DWORD LineConnection::WriteAll(const BYTE* bytes, size_t count, Clock::time_point deadline) {
    System& system = *m_system;
    size_t done = 0;
    while (done < count) {
        if (system.socket != INVALID_SOCKET) {
            const int sent = ::send(system.socket, reinterpret_cast<const char*>(bytes + done),
                                    static_cast<int>(count - done), 0);
            if (sent > 0) {
                done += static_cast<size_t>(sent);
                continue;
            }
            const int failure = WSAGetLastError();
            if (sent == 0 || failure != WSAEWOULDBLOCK) return WinsockError(failure);
            fd_set writable = SetOf(system.socket);
            timeval wait = TimevalUntil(deadline);
            const int ready = ::select(0, nullptr, &writable, nullptr, &wait);
            if (ready == 0) return ERROR_SEM_TIMEOUT;
            if (ready < 0) return WinsockError(WSAGetLastError());
            continue;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = system.writeDone;
        ::ResetEvent(system.writeDone);
        DWORD written = 0;
        if (!::WriteFile(system.port, bytes + done, static_cast<DWORD>(count - done), nullptr, &overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            return kPortGone;
        }
        bool cancelled = false;
        if (Finish(system.port, &overlapped, system.stop, deadline, &written, &cancelled) != ERROR_SUCCESS) {
            return kPortGone;
        }
        done += written;
        if (cancelled && done < count) {
            return ::WaitForSingleObject(system.stop, 0) == WAIT_OBJECT_0 ? kPortGone : ERROR_SEM_TIMEOUT;
        }
    }
    return ERROR_SUCCESS;
}

void LineConnection::WaitUntilSent(Clock::time_point limit) const {
    if (m_medium != LineMedium::Uart) return;
    // Polled rather than FlushFileBuffers, which has no time limit.
    for (;;) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(m_system->port, &errors, &status) || status.cbOutQue == 0) return;
        if ((errors & CE_BREAK) != 0) m_system->breakSeen = true;
        if (Clock::now() >= limit) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct LineWake::System {
    HANDLE event = nullptr;  // manual-reset: set until taken
};

LineWake::LineWake() : m_system(std::make_unique<System>()) {
    m_system->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

LineWake::~LineWake() {
    if (m_system->event != nullptr) ::CloseHandle(m_system->event);
}

void LineWake::Set() {
    if (m_system->event != nullptr) ::SetEvent(m_system->event);
}

void LineWake::Take() {
    if (m_system->event != nullptr) ::ResetEvent(m_system->event);
}

DWORD LineConnection::WaitForBytes(Clock::time_point until, bool* hungUp, LineWake* wake) {
    System& system = *m_system;
    *hungUp = false;
    const HANDLE woken = wake != nullptr ? wake->Handle().event : nullptr;
    if (woken != nullptr && ::WaitForSingleObject(woken, 0) == WAIT_OBJECT_0) {
        wake->Take();
        return ERROR_SUCCESS;
    }
    if (system.socket != INVALID_SOCKET) {
        // select sees no event: with a wake to watch, the wait goes in slices of 50 ms.
        for (;;) {
            const Clock::time_point slice =
                woken != nullptr ? std::min(until, Clock::now() + std::chrono::milliseconds(50)) : until;
            fd_set readable = SetOf(system.socket);
            timeval wait = TimevalUntil(slice);
            // A peer that closed reads as readable; the read then finds the end.
            const int ready = ::select(0, &readable, nullptr, nullptr, slice == Clock::time_point::max() ? nullptr : &wait);
            if (ready < 0) return ERROR_GEN_FAILURE;
            if (ready > 0 || Clock::now() >= until) return ERROR_SUCCESS;
            if (woken != nullptr && ::WaitForSingleObject(woken, 0) == WAIT_OBJECT_0) {
                wake->Take();
                return ERROR_SUCCESS;
            }
        }
    }
    if (system.holding || system.breakSeen) return ERROR_SUCCESS;
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(system.port, &errors, &status)) return kPortGone;
    if ((errors & CE_BREAK) != 0) system.breakSeen = true;
    if (status.cbInQue > 0 || system.breakSeen) return ERROR_SUCCESS;
    // The wait is a read of one byte, which the port completes when a byte comes.
    OVERLAPPED overlapped{};
    overlapped.hEvent = system.readDone;
    ::ResetEvent(system.readDone);
    if (!::ReadFile(system.port, &system.held, 1, nullptr, &overlapped) && ::GetLastError() != ERROR_IO_PENDING) {
        return kPortGone;
    }
    DWORD got = 0;
    bool cancelled = false;
    if (Finish(system.port, &overlapped, system.stop, until, &got, &cancelled, woken) != ERROR_SUCCESS) return kPortGone;
    if (woken != nullptr && ::WaitForSingleObject(woken, 0) == WAIT_OBJECT_0) wake->Take();
    system.holding = got == 1;
    return ERROR_SUCCESS;
}

DWORD LineConnection::ReadNow(BYTE* into, size_t room, size_t* got, bool /*hungUp*/) {
    System& system = *m_system;
    *got = 0;
    if (system.socket != INVALID_SOCKET) {
        for (;;) {
            const int read = ::recv(system.socket, reinterpret_cast<char*>(into), static_cast<int>(room), 0);
            if (read > 0) {
                *got = static_cast<size_t>(read);
                return ERROR_SUCCESS;
            }
            // A socket reads 0 only when the peer has closed.
            if (read == 0) return ERROR_DEVICE_NOT_CONNECTED;
            const int failure = WSAGetLastError();
            if (failure == WSAEINTR) continue;
            return failure == WSAEWOULDBLOCK ? ERROR_SUCCESS : WinsockError(failure);
        }
    }
    if (room == 0) return ERROR_SUCCESS;
    if (system.breakSeen) {
        system.breakSeen = false;
        into[(*got)++] = 0x00;
    }
    if (system.holding && *got < room) {
        system.holding = false;
        into[(*got)++] = system.held;
    }
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(system.port, &errors, &status)) return *got > 0 ? ERROR_SUCCESS : kPortGone;
    if ((errors & CE_BREAK) != 0) system.breakSeen = true;
    // Only what the port holds: the read ends at once.
    const DWORD take = static_cast<DWORD>(std::min<size_t>(status.cbInQue, room - *got));
    if (take == 0) return ERROR_SUCCESS;
    OVERLAPPED overlapped{};
    overlapped.hEvent = system.readDone;
    ::ResetEvent(system.readDone);
    if (!::ReadFile(system.port, into + *got, take, nullptr, &overlapped) && ::GetLastError() != ERROR_IO_PENDING) {
        return kPortGone;
    }
    DWORD read = 0;
    bool cancelled = false;
    // The bytes are there: the read ends at once, or the port has gone.
    if (Finish(system.port, &overlapped, system.stop, Clock::now() + std::chrono::seconds(1), &read, &cancelled) !=
        ERROR_SUCCESS) {
        return kPortGone;
    }
    *got += read;
    return ERROR_SUCCESS;
}

}  // namespace linkdriver::detail
