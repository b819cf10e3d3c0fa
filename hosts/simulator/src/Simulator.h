#pragma once
// linksim at work: the line it serves (a pty behind an optional --link name, a tty, or a TCP
// listener taking one connection at a time), a printer of its own for each line, the control
// socket and the script, and the main loop that makes a broken line anew.
//
// Everything it opens is held by an owner that closes it on every way out (the --link name
// included); the destructor ends whatever still runs.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "Control.h"
#include "ControlCommands.h"
#include "HostRun.h"
#include "Lines.h"
#include "Session.h"
#include "SimulatorCommandLine.h"
#include "SlaveLink.h"
#include "UniqueFd.h"
#include "printer/StreamPrinter.h"

namespace linksim {

class Simulator {
public:
    Simulator(const SimulatorSettings& settings, const hostcommon::Host& host);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Listens on the control socket (when --control asks for one) and makes the main loop's
    // waker; false once told why.
    bool Prepare();
    // Opens the line, serves it (a pty or a tty at once, TCP from its first connection on) and
    // prints its name as the first line of standard output; false once told why.
    bool OpenLine();
    // Takes commands on the control socket and starts the script.
    void Start();
    // The main loop, until a stop signal, the script's end, the end of a pty or a tty, or a
    // failure; the exit code so far.
    int Serve();
    // Ends the script, the control socket and the printer (telling its counters with
    // --verbose); the exit code, a capture that failed on the way counted.
    int Finish(int status);

private:
    // Gives fd (the line) a relay and a new printer; false once told why.
    bool ServeLine(hostcommon::UniqueFd fd);
    // A broken line: its printer ended, a new pty made (a TCP line waits for the next
    // connection) and the break told; false when the new line failed.
    bool MakeAnew();
    void WakeMain();

    const SimulatorSettings& m_settings;
    const hostcommon::Host& m_host;
    ControlServer m_control;  // the printers' models tell it: it outlives them
    simprinter::StreamPrinterOptions m_options;
    hostcommon::UniqueFd m_wakeRead;  // the relays and the script wake the main loop
    hostcommon::UniqueFd m_wakeWrite;
    hostcommon::UniqueFd m_listener;
    PtyLine m_pty;
    SlaveLink m_link;
    std::string m_bound;  // the listener's HOST:PORT
    Session m_session;
    ControlCommands m_commands{m_session, m_settings.tty.empty()};
    bool m_captureStarted = false;
    std::atomic<bool> m_scriptDone{false};
    std::thread m_script;
    bool m_finished = false;
};

}  // namespace linksim
