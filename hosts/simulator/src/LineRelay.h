#pragma once
// Between the line (a pty master, a tty, a TCP connection) and the printer: passes the bytes
// both ways as they come, counts the PC's, and breaks the line at a chosen byte, as a cable
// pulled in the middle of a message. The printer reads and writes its end of a socket pair
// as it would the line; the relay owns the line's descriptor and closes it at Stop.
//
// A break lets exactly the bytes asked for through to the printer, then ends: from then on
// nothing more is read from the line, and the printer's end sees the end of its stream once
// it has read them. Making the line new (a new pty, the next TCP connection) is the owner's.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace linksim {

class LineRelay {
public:
    enum class End { None, LineClosed, PrinterClosed, Broken };

    // Relays lineFd (owned) from now on; onEnd runs once, on the relay's thread, when it ends.
    // printerEnd is the descriptor for the printer (its owner closes it), -1 when the relay
    // could not start (then it has closed nothing).
    LineRelay(int lineFd, std::function<void()> onEnd);
    ~LineRelay();
    LineRelay(const LineRelay&) = delete;
    LineRelay& operator=(const LineRelay&) = delete;

    // Takes the printer's end; -1 once taken or when the relay did not start.
    int TakePrinterEnd();
    // Breaks the line once count more bytes have come from the PC (0: now); replaces a break
    // asked for before. Counted from when the relay's thread takes the request, before it
    // reads on.
    void BreakAfter(std::uint64_t count);
    void CancelBreak();

    End Ended() const { return m_end.load(); }
    // Bytes from the PC passed to the printer.
    std::uint64_t BytesFromPc() const { return m_bytesFromPc.load(); }
    // Ends the relay (if it has not ended) and closes the line.
    void Stop();

private:
    void Run();
    void Finish(End end);
    // Writes all of bytes to fd unless the stop comes first; false when fd failed or the stop
    // came. A break request waits meanwhile: it is taken once the bytes in hand are through.
    bool WriteAll(int fd, const std::uint8_t* bytes, size_t count);
    void Wake();

    int m_line;
    int m_printer = -1;      // the relay's end of the pair
    int m_printerEnd = -1;   // the printer's end, until taken
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    int m_stopRead = -1;  // never drained: every wait sees the stop
    int m_stopWrite = -1;
    std::function<void()> m_onEnd;
    std::atomic<End> m_end{End::None};
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_bytesFromPc{0};
    std::mutex m_requestLock;
    bool m_requested = false;     // a break request waits for the thread; under m_requestLock
    std::int64_t m_request = -1;  // its count, -1 to cancel
    std::thread m_thread;
};

}  // namespace linksim
