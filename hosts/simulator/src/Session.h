#pragma once
// The printer that serves linksim's line now and the relay in front of it: a new pair for each
// line (a pty, a tty, a connection, a line made anew after a break). The script, the control
// socket and the main loop each take the pair in hand under the session's lock and work on it
// outside it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "LineRelay.h"
#include "SimulatorScript.h"
#include "printer/StreamPrinter.h"

namespace linksim {

// Does what step says to printer; a wait and an idle do nothing here (they are the caller's).
void Apply(simprinter::StreamPrinter& printer, const Step& step);

class Session {
public:
    struct Line {
        std::shared_ptr<simprinter::StreamPrinter> printer;
        std::shared_ptr<LineRelay> relay;
    };

    // The pair serving now (both empty between connections).
    Line Current() const;
    // The pair for a new line; wakes a script waiting for one.
    void Serve(Line line);
    // Takes the pair out: no line is served until the next Serve.
    Line Take();
    // Ends the waits of RunScript for good.
    void Stop();
    // Runs steps against whichever printer serves the line; true when it ran to its end, false
    // when Stop came first.
    bool RunScript(const std::vector<Step>& steps);

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    Line m_line;            // under m_lock
    bool m_stopping = false;  // under m_lock
};

// Ends line (its relay, then its printer); the bytes the printer got from the PC on it.
std::uint64_t EndLine(Session::Line line);

}  // namespace linksim
