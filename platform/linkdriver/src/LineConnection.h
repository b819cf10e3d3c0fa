#pragma once
// One open byte stream of a serial line: a tty in raw mode or a TCP connection. The file
// descriptor closes with the object, so a thread that still holds it never writes to a number
// the system has given to something else.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "LineTiming.h"
#include "linkdriver/SerialLineDriver.h"

namespace linkdriver::detail {

class LineConnection {
public:
    using Clock = std::chrono::steady_clock;
    // Opens the line; null with *error (a Win32 number) when it cannot, and *why in words where
    // the number alone does not tell (a rate the line did not take). A TCP connect gives up at
    // the deadline.
    static std::unique_ptr<LineConnection> Open(const LineSettings& settings,
                                                Clock::time_point deadline, DWORD* error,
                                                std::string* why = nullptr);
    ~LineConnection();
    LineConnection(const LineConnection&) = delete;
    LineConnection& operator=(const LineConnection&) = delete;

    int Descriptor() const { return m_fd; }
    // Tells this connection from every other one the process has opened (never 0).
    std::uint64_t Serial() const { return m_serial; }
    // Gives the tty's lock up while the descriptor is still held (a broken line, which a
    // thread may still be using, must not keep its reopen out).
    void Unlock();
    LineMedium Medium() const { return m_medium; }
    // The wire's times at this line's rate and frame.
    const LineTiming& Timing() const { return m_timing; }
    // The tty answers the modem-control calls (a pty and TCP do not).
    bool HasModemLines() const { return m_modemLines; }
    // DTR and RTS together; false when the line refused.
    bool SetModemLines(bool raised);
    // Writes every byte or fails with a Win32 number (ERROR_SEM_TIMEOUT when the far end has not
    // taken them by the deadline).
    DWORD WriteAll(const BYTE* bytes, size_t count, Clock::time_point deadline);
    // A UART's output queue has emptied, or the limit has come (a UART that stopped sending must
    // not hold the send call for ever); at once on a line without a UART.
    void WaitUntilSent(Clock::time_point limit) const;

private:
    LineConnection(int fd, bool modemLines, LineMedium medium, const LineSettings& settings)
        : m_fd(fd), m_modemLines(modemLines), m_medium(medium), m_timing(TimingOf(settings, medium)),
          m_serial(NextSerial()) {}
    static std::uint64_t NextSerial();
    int m_fd;
    bool m_modemLines;
    LineMedium m_medium;
    LineTiming m_timing;
    std::uint64_t m_serial;
};

// A Win32 error number for an errno of the line.
DWORD Win32ErrorOf(int error);

}  // namespace linkdriver::detail
