/*
 * Runs the simulated printer on a pty, a tty or successive TCP connections, and builds a new
 * printer when a line is replaced. The order of calls is Prepare, OpenLine, Start, Serve and
 * Finish. ServeLine turns a descriptor into a relay and a printer and publishes the pair in
 * m_session, where the script thread picks up the printer. The relay's callback and the script
 * thread write to a pipe that wakes the poll in Serve, which then looks again at the relay's end
 * state and the script's done flag.
 */
#include "Simulator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "StopSignals.h"
#include "capture/CaptureFile.h"

namespace linksim {
namespace {

// --verbose: each message from the PC told, then echoed.
class TellingModel final : public simprinter::IPrinterModel {
public:
    void OnMessage(const simprinter::PcMessage& message, simprinter::IPrinterPort& printer) override {
        // Goes to standard error because standard output carries the line's name, which another
        // program may be reading.
        std::fprintf(stderr, "linksim: message 0x%04X, %zu bytes, from the PC\n", message.type, message.data.size());
        m_echo.OnMessage(message, printer);
    }

private:
    simprinter::EchoPrinterModel m_echo;
};

// --control: the printer's side of a ledger: it reports, and answers nothing itself.
class ReportingModel final : public simprinter::IPrinterModel {
public:
    explicit ReportingModel(ControlServer& server) : m_server(server) {}
    void OnMessage(const simprinter::PcMessage& message, simprinter::IPrinterPort&) override {
        m_server.Send(EventLine("taken", message.type, message.data));
    }
    bool Answers() const override { return false; }

private:
    ControlServer& m_server;
};

// Builds the options once for the whole run. ServeLine passes the same set to each new printer, so
// the model made here is shared by successive printers and lives on across a break.
simprinter::StreamPrinterOptions PrinterOptions(const SimulatorSettings& settings, ControlServer& control) {
    simprinter::StreamPrinterOptions options;
    options.seed = settings.seed;
    options.ackTimeout = std::chrono::milliseconds(settings.ackTimeoutMs);
    options.tries = settings.tries;
    options.baud = settings.baud;
    options.bitsPerByte = settings.bitsPerByte;
    if (settings.verbose) options.model = std::make_shared<TellingModel>();
    if (!settings.control.empty()) {
        // Replaces the model set just above, so with both --verbose and --control the messages go
        // to the control client and are not told on standard error.
        options.model = std::make_shared<ReportingModel>(control);
        options.onMessageToPc = [&control](WORD type, const std::vector<BYTE>& data) {
            control.Send(EventLine("queued", type, data));
        };
        options.onMessageCut = [&control](WORD type, const std::vector<BYTE>& data) {
            control.Send(EventLine("cut", type, data));
        };
    }
    return options;
}

void TellCounters(const simprinter::StreamPrinterCounters& counters) {
    std::fprintf(stderr, "linksim: %u messages from the PC, %u to it (%u given up), %u ACKs sent, %u invalid packets\n",
                 counters.messagesFromPc, counters.messagesToPc, counters.messagesGivenUp, counters.acksSent,
                 counters.invalidPackets);
    std::fprintf(stderr,
                 "linksim: %u packets to the PC (%u resends), %u restarts, %u stray ACKs, %u resyncs "
                 "(%u bytes dropped); damaged %u to the PC (%u undetectable), %u from it (%u undetectable)\n",
                 counters.packetsToPc, counters.resends, counters.restarts, counters.strayAcks, counters.resyncs,
                 counters.garbageBytes, counters.damagedToPc, counters.undetectableToPc, counters.damagedFromPc,
                 counters.undetectableFromPc);
}

// The flush matters when standard output is a pipe: the C library would otherwise hold the name in
// its buffer, and a program waiting to read it would not get it.
void PrintLine(const std::string& where) {
    std::printf("%s\n", where.c_str());
    std::fflush(stdout);
}

}  // namespace

// PrinterOptions keeps references to m_control in the model and the callbacks. Members are built
// in the order of their declaration, so m_control must stay declared before m_options.
Simulator::Simulator(const SimulatorSettings& settings, const hostcommon::Host& host)
    : m_settings(settings), m_host(host), m_options(PrinterOptions(settings, m_control)) {}

// Covers the ways out that skip Finish, such as a failed OpenLine. After an explicit Finish this
// call returns at once, and the status is dropped here.
Simulator::~Simulator() { Finish(0); }

bool Simulator::Prepare() {
    std::string error;
    if (!m_settings.control.empty() && !m_control.Listen(m_settings.control, &error)) {
        m_host.Tell(error);
        return false;
    }
    int ends[2];
    // Non-blocking at both ends: the drain loop in Serve ends when the pipe is empty instead of
    // hanging, and a thread that calls WakeMain is not held up by a full pipe.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_host.Tell(std::string("cannot set up the main loop: ") + std::strerror(errno));
        return false;
    }
    m_wakeRead.Reset(ends[0]);
    m_wakeWrite.Reset(ends[1]);
    return true;
}

// The byte's value carries nothing; its arrival alone makes the poll return. The result of the
// write can be ignored because a full pipe already holds bytes that will wake the loop.
void Simulator::WakeMain() {
    const char one = 1;
    (void)!write(m_wakeWrite.Get(), &one, 1);
}

bool Simulator::ServeLine(hostcommon::UniqueFd fd) {
    // Release gives the descriptor up to the relay, so from here on fd no longer closes it.
    auto relay = std::make_shared<LineRelay>(fd.Release(), [this] { WakeMain(); });
    const int printerEnd = relay->TakePrinterEnd();
    if (printerEnd < 0) {
        m_host.Tell(std::string("cannot relay the line: ") + std::strerror(errno));
        return false;
    }
    auto printer = std::make_shared<simprinter::StreamPrinter>(printerEnd, m_options);
    const std::string& capture = m_settings.capture;
    if (!capture.empty()) {
        // The flag is false until the first capture has started and true afterwards, which lets
        // StartCapture tell the run's first line from later ones.
        if (!printer->StartCapture(capture, m_captureStarted)) {
            const std::string why = linkcapture::FirstCaptureFailureText();
            m_host.Tell(why.empty() ? "capture " + capture + ": cannot be written" : why);
            printer->Stop();
            return false;
        }
        m_captureStarted = true;
    }
    // Applied before the printer is published, so no script step can come ahead of the plan, and a
    // script's clear also removes what the options set. Each new printer gets the plan afresh:
    // --fault lost-ack=3 arms three events again after a break.
    for (const Step& step : m_settings.plan) Apply(*printer, step);
    m_session.Serve({printer, relay});
    return true;
}

bool Simulator::OpenLine() {
    std::string error;
    if (m_settings.pty) {
        // The order of the tests matters: the link can be pointed only once OpenPty has filled in
        // slavePath. A failure of either leaves its text in error.
        if (!OpenPty(&m_pty, &error) || (!m_settings.link.empty() && !m_link.Point(m_settings.link, m_pty.slavePath, &error))) {
            m_host.Tell(error);
            return false;
        }
        // The name is printed only after the printer is serving, so a program that opens the path
        // as soon as it reads it finds the far end at work.
        if (!ServeLine(std::move(m_pty.master))) return false;
        PrintLine(m_pty.slavePath);
    } else if (!m_settings.tty.empty()) {
        hostcommon::UniqueFd fd = OpenTty(m_settings.tty, &error);
        if (!fd) {
            m_host.Tell(error);
            return false;
        }
        if (!ServeLine(std::move(fd))) return false;
        PrintLine(m_settings.tty);
    } else {
        // No printer is made yet; Serve makes one for each accepted connection. The name printed
        // is built from the address as bound, so tcp:0 shows the port the system chose.
        m_listener = Listen(m_settings.listen, &m_bound, &error);
        if (!m_listener) {
            m_host.Tell(error);
            return false;
        }
        PrintLine("tcp:" + m_bound);
    }
    return true;
}

void Simulator::Start() {
    if (!m_settings.control.empty()) {
        m_control.Start([this](const std::string& line) { return m_commands.Answer(line); });
    }
    if (!m_settings.script.empty()) {
        m_script = std::thread([this] {
            // The flag is set before the wake, so the loop finds it when it runs again. It stays
            // false when Stop cut the script short, since linksim is then ending already.
            if (m_session.RunScript(m_settings.steps)) m_scriptDone = true;
            WakeMain();
        });
    }
}

bool Simulator::MakeAnew() {
    // Taking the pair out first makes the script's next step wait for the new line rather than act
    // on the printer being ended. The count must be read now, because the new printer starts its
    // own.
    const std::uint64_t got = EndLine(m_session.Take());
    std::string where;
    if (m_settings.pty) {
        // The master went with the relay: the old pty is gone with its slave.
        m_pty = PtyLine{};
        std::string error;
        // The new slave usually has another path, so the link is pointed again; a PC program that
        // opens the link name need not know that the pty changed.
        if (!OpenPty(&m_pty, &error) || (!m_settings.link.empty() && !m_link.Point(m_settings.link, m_pty.slavePath, &error))) {
            m_host.Tell("after a break: " + error);
            return false;
        }
        if (!ServeLine(std::move(m_pty.master))) return false;
        where = m_pty.slavePath;
        PrintLine(where);
    } else {
        where = "tcp:" + m_bound;
    }
    if (m_settings.verbose) {
        std::fprintf(stderr, "linksim: the line broke after %llu bytes from the PC\n", static_cast<unsigned long long>(got));
    }
    // Sent only once a new pty is being served, so a client told "broken 120 /dev/pts/5" can open
    // that path at once. For TCP the address is unchanged and the printer comes with the next
    // connection.
    m_control.Send("broken " + std::to_string(got) + " " + where);
    return true;
}

// The loop sleeps until a signal, a line that ended or broke, the script's end or (listening,
// between connections) a connection wakes it.
int Simulator::Serve() {
    for (;;) {
        std::shared_ptr<LineRelay> relay = m_session.Current().relay;
        const LineRelay::End end = relay ? relay->Ended() : LineRelay::End::None;
        if (end == LineRelay::End::Broken) {
            // A real line's break: the printer restarts on a line made anew.
            if (!MakeAnew()) return hostcommon::kFailed;
            continue;
        }
        if (end != LineRelay::End::None) {
            // m_listener is set only when serving TCP, so it tells a line that can be followed by
            // another connection from one that cannot.
            if (!m_listener) return hostcommon::kDone;  // a pty or tty that ended ends linksim
            if (m_settings.verbose) std::fprintf(stderr, "linksim: the connection ended\n");
            EndLine(m_session.Take());
            // Dropping the local pointer lets the poll below watch the listener in this same pass.
            relay.reset();
        }
        // Tested on each pass before sleeping, because the byte that announced it may have been
        // drained together with another wake.
        if (m_scriptDone) return hostcommon::kDone;
        // Standard output's reader gone: a pipe's writing end polls as an error (no events asked).
        pollfd fds[3] = {{m_wakeRead.Get(), POLLIN, 0},
                         {relay ? -1 : m_listener.Get(), POLLIN, 0},
                         {m_settings.exitWithOutput ? STDOUT_FILENO : -1, 0, 0}};
        // poll skips negative descriptors. The listener is therefore watched only while no relay
        // is serving, and a second client stays in the listen queue until the first connection
        // ends. There is no timeout: whatever the loop must notice has to come through one of
        // these descriptors or a signal.
        if (hostcommon::StopSignals::Poll(fds, 3, -1) < 0) return hostcommon::kFailed;
        if (hostcommon::StopSignals::Requested()) return hostcommon::kDone;
        if ((fds[2].revents & (POLLERR | POLLHUP)) != 0) {
            if (m_settings.verbose) std::fprintf(stderr, "linksim: nobody reads standard output any more: the end\n");
            return hostcommon::kDone;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            char drained[64];
            // Several wakes may have piled up, and bytes left behind would make the next poll
            // return at once. The state is read again after draining, so a wake that comes in
            // between costs an extra pass but is not lost.
            while (read(m_wakeRead.Get(), drained, sizeof(drained)) > 0) {
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            hostcommon::UniqueFd connection(accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection) {
                if (m_settings.verbose) std::fprintf(stderr, "linksim: connected\n");
                if (!ServeLine(std::move(connection))) return hostcommon::kFailed;
            }
        }
        // A capture that cannot be written ends linksim at once: nothing more would be kept.
        if (linkcapture::FirstCaptureFailure()) return hostcommon::kFailed;
    }
}

int Simulator::Finish(int status) {
    // Makes a second call harmless, as when the destructor follows an explicit Finish.
    if (m_finished) return status;
    m_finished = true;
    // Stop must come before the join: a script waiting for a line would otherwise never return.
    // The printer is taken only after the script thread has ended, so no step is still using it.
    m_session.Stop();
    if (m_script.joinable()) m_script.join();
    m_control.Stop();
    Session::Line last = m_session.Take();
    if (last.relay) last.relay->Stop();
    if (last.printer) {
        last.printer->Stop();
        if (m_settings.verbose) TellCounters(last.printer->State().counters);
    }
    last = Session::Line{};  // the printer's capture is closed with it
    m_listener.Reset();
    m_pty = PtyLine{};
    // Read after the last printer has been released, so that a failure on closing the capture
    // counts too. A first capture that could not start was already told by ServeLine, hence the
    // test of m_captureStarted. A failure here overrides the status passed in, even a clean one.
    const std::string captureFailure = linkcapture::FirstCaptureFailureText();
    if (!captureFailure.empty() && m_captureStarted) {
        m_host.Tell(captureFailure);
        status = hostcommon::kFailed;
    }
    return status;
}

}  // namespace linksim
