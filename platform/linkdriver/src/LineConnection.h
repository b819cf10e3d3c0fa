#pragma once
// One open byte stream of a serial line: a tty in raw mode or a TCP connection. The file
// descriptor closes with the object, so a thread that still holds it never writes to a number
// the system has given to something else.

#include <chrono>
#include <memory>
#include <string>

#include "linkdriver/SerialLineDriver.h"

namespace linkdriver::detail {

class LineConnection {
public:
    using Clock = std::chrono::steady_clock;
    // Opens the line; null with *error (a Win32 number) when it cannot. A TCP connect gives up
    // at the deadline.
    static std::unique_ptr<LineConnection> Open(const LineSettings& settings,
                                                Clock::time_point deadline, DWORD* error);
    ~LineConnection();
    LineConnection(const LineConnection&) = delete;
    LineConnection& operator=(const LineConnection&) = delete;

    int Descriptor() const { return m_fd; }
    // The tty answers the modem-control calls (a pty and TCP do not).
    bool HasModemLines() const { return m_modemLines; }
    // DTR and RTS together; false when the line refused.
    bool SetModemLines(bool raised);
    // Writes every byte or fails with a Win32 number (ERROR_SEM_TIMEOUT when the far end has not
    // taken them by the deadline).
    DWORD WriteAll(const BYTE* bytes, size_t count, Clock::time_point deadline);

private:
    LineConnection(int fd, bool modemLines, bool socket)
        : m_fd(fd), m_modemLines(modemLines), m_socket(socket) {}
    int m_fd;
    bool m_modemLines;
    bool m_socket;
};

// A Win32 error number for an errno of the line.
DWORD Win32ErrorOf(int error);

}  // namespace linkdriver::detail
