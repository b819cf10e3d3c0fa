#pragma once
// One open byte stream of a serial line: a tty in raw mode (a COM port on Windows) or a TCP
// connection. What is here is all the driver asks of the system; posix/LineConnection.cpp and
// windows/LineConnection.cpp each make it of their own calls. The descriptor (the handle, the
// socket) closes with the object, so a thread that still holds it never writes to a number the
// system has given to something else.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "LineTiming.h"
#include "linkdriver/SerialLineDriver.h"

namespace linkdriver::detail {

// What else ends a receive's wait on the line: the cancel of its call sets it. A wake set while
// nobody waits ends the next wait.
class LineWake {
public:
    LineWake();
    ~LineWake();
    LineWake(const LineWake&) = delete;
    LineWake& operator=(const LineWake&) = delete;
    void Set();
    // Clears a wake that has come.
    void Take();

    struct System;  // the system's handle of it, defined by the system's own file
    System& Handle() const { return *m_system; }

private:
    std::unique_ptr<System> m_system;
};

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

    // Tells this connection from every other one the process has opened (never 0).
    std::uint64_t Serial() const { return m_serial; }
    // Gives the tty's lock up while the descriptor is still held (a broken line, which a
    // thread may still be using, must not keep its reopen out). Where the lock is the open
    // itself (a COM port's share mode 0) it ends the waits and transfers under way instead, so
    // that their threads let the handle go soon.
    void Unlock();
    LineMedium Medium() const { return m_medium; }
    // The wire's times at this line's rate and frame.
    const LineTiming& Timing() const { return m_timing; }
    // The tty answers the modem-control calls (a pty and TCP do not).
    bool HasModemLines() const { return m_modemLines; }
    // DTR and RTS together; false when the line refused, with *why the system's number in
    // words when asked.
    bool SetModemLines(bool raised, std::string* why = nullptr);
    // Writes every byte or fails with a Win32 number (ERROR_SEM_TIMEOUT when the far end has not
    // taken them by the deadline).
    DWORD WriteAll(const BYTE* bytes, size_t count, Clock::time_point deadline);
    // A UART's output queue has emptied, or the limit has come (a UART that stopped sending must
    // not hold the send call for ever); at once on a line without a UART.
    void WaitUntilSent(Clock::time_point limit) const;
    // Waits until the line holds bytes to read, it hangs up (*hungUp: a read that finds
    // nothing then means the end), the wake is set (and then taken), or until (max: no end);
    // ERROR_SUCCESS, or a Win32 number when the wait itself failed (the line is then taken for
    // broken).
    DWORD WaitForBytes(Clock::time_point until, bool* hungUp, LineWake* wake = nullptr);
    // Takes what the system holds for the line, without waiting: *got bytes (0: none there).
    // hungUp: the wait before saw the line hang up, so that no bytes means no more. A Win32
    // number when the line has broken (the far end closed, the port is gone).
    DWORD ReadNow(BYTE* into, size_t room, size_t* got, bool hungUp);

    struct System;  // the system's handles of the line, defined by the system's own file

private:
    LineConnection(std::unique_ptr<System> system, bool modemLines, LineMedium medium, const LineSettings& settings);
    static std::uint64_t NextSerial();
    std::unique_ptr<System> m_system;
    bool m_modemLines;
    LineMedium m_medium;
    LineTiming m_timing;
    std::uint64_t m_serial;
};


}  // namespace linkdriver::detail
