// linksim: the simulated printer as a program, at the far end of a pty, a tty or TCP.
//
// Exit codes: 0 a clean end (SIGINT, SIGTERM, the script's end, the far end of a --tty closing),
// 1 the line could not be opened or served, 2 bad usage.

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BreakCommand.h"
#include "Control.h"
#include "LineRelay.h"
#include "Lines.h"
#include "SlaveLink.h"
#include "capture/CaptureFile.h"
#include "SimulatorScript.h"
#include "ProjectVersion.h"
#include "printer/StreamPrinter.h"

namespace {

const char kFooter[] = R"(
Over the line linksim is the printer: it acknowledges the PC's packets, echoes every message,
answers type 0x7127 with the reply hint 0x7128, and sends its own packets until the PC's driver
acknowledges them (--ack-timeout, --tries). With --baud it keeps a UART's pace: its packets take
their wire time, and its wait for an ACK counts from a packet's end on the wire.

Script lines (--script FILE; linksim ends when the script ends; '#' starts a comment):
  fault KIND [N]     the next N matching events      rate KIND P   each with probability P
  clear              every fault and rate off         hint          send the reply hint
  send TYPE [HEX..]  send a message                   sendn TYPE N  N data bytes
  wait MS            pause                            idle [MS]     until all sent is acknowledged
With --control PATH the printer answers nothing on its own: it tells a client on the Unix
socket PATH every message it takes ("taken TYPE HEX"), every one of its own as it starts to go
out ("queued TYPE HEX") and every one that did not go out whole ("cut TYPE HEX"), and takes the
script's lines from it, as well as "pending" (answered "pending N"), "idle MS" (answered
"idle 1", or "idle 0" when MS passed first) and "damage" (answered "damage D U D U": the packets
its wire faults damaged towards the PC and of those the undetectable ones, then the same from
the PC). linksoak --pty uses it. "break after N" breaks the line once N more bytes have come
from the PC, "break now" at once, "break off" drops it: a new pty (behind --link) or the next
connection, a restarted printer, told as "broken N LINE" (N bytes from the PC on the old line).

Fault kinds: )";

struct Session {
    std::mutex lock;
    std::condition_variable changed;
    std::shared_ptr<simprinter::StreamPrinter> printer;
    std::shared_ptr<linksim::LineRelay> relay;  // the printer's line
    bool stopping = false;
};

void Apply(simprinter::StreamPrinter& printer, const linksim::Step& step) {
    switch (step.kind) {
        case linksim::StepKind::Fault:
            printer.ScriptFault(step.fault, step.count);
            break;
        case linksim::StepKind::Rate:
            printer.SetFaultRate(step.fault, step.rate);
            break;
        case linksim::StepKind::Clear:
            printer.ClearFaults();
            break;
        case linksim::StepKind::Send:
            printer.SendMessage(step.type, step.data);
            break;
        case linksim::StepKind::Hint:
            printer.SendMessage(simprinter::kReplyHintType, {0x28, 0x01});
            break;
        case linksim::StepKind::Wait:
        case linksim::StepKind::Idle:
            break;
    }
}

// Runs the script against whichever printer serves the line; true when it ran to its end.
bool RunScript(Session& session, const std::vector<linksim::Step>& steps) {
    for (const linksim::Step& step : steps) {
        std::unique_lock<std::mutex> guard(session.lock);
        session.changed.wait(guard, [&] { return session.stopping || session.printer; });
        if (session.stopping) return false;
        std::shared_ptr<simprinter::StreamPrinter> printer = session.printer;
        if (step.kind == linksim::StepKind::Wait) {
            session.changed.wait_for(guard, std::chrono::milliseconds(step.milliseconds),
                                     [&] { return session.stopping; });
            continue;
        }
        guard.unlock();
        if (step.kind == linksim::StepKind::Idle) {
            printer->WaitUntilIdle(std::chrono::milliseconds(step.milliseconds));
        } else {
            Apply(*printer, step);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"linksim - the simulated printer at the far end of a serial line or TCP"};
    app.footer(std::string(kFooter) + linksim::FaultNames() + "\n\nExit codes: 0 clean end, 1 the line failed, 2 bad usage.");
    bool pty = false;
    std::string link;
    std::string tty;
    std::string listen;
    std::string capture;
    std::string script;
    std::vector<std::string> faults;
    std::vector<std::string> rates;
    std::uint32_t seed = 1;
    unsigned ackTimeoutMs = 100;
    unsigned tries = 5;
    std::string baud;
    bool verbose = false;
    std::string control;
    app.set_version_flag("--version", "linksim (PrinterLink) " PRINTERLINK_VERSION);
    app.add_flag("--pty", pty, "open a pseudo-terminal pair and print the slave's path as the first line");
    app.add_option("--link", link, "with --pty: also make PATH a symbolic link to the slave");
    app.add_option("--tty", tty, "serve the terminal line PATH[@BAUD] (default 115200 8N1)");
    app.add_option("--listen", listen, "serve TCP, one connection at a time: tcp:PORT (loopback) or tcp:HOST:PORT");
    app.add_option("--capture", capture, "record every byte of the line, both ways, to FILE: pcapng (a block per packet, with its "
                   "direction and time) when FILE ends in .pcapng, else raw bytes");
    app.add_option("--script", script, "run the steps of FILE, then end");
    app.add_option("--fault", faults, "KIND[=N]: the next N matching events (repeatable)");
    app.add_option("--rate", rates, "KIND=P: each matching event with probability P (repeatable)");
    app.add_option("--seed", seed, "seed of the fault rates and the garbage (default 1)");
    app.add_option("--ack-timeout", ackTimeoutMs, "ms to wait for the PC's ACK of each packet (default 100)");
    app.add_option("--tries", tries, "sends of each packet before its message is given up (default 5)")
        ->check(CLI::Range(1u, 100u));
    app.add_option("--baud", baud, "N[,FRAME]: pace the printer's end like a UART at N bit/s, FRAME as 8N1 (the default), "
                   "7E1, 8E2: the PC's bytes reach it and its own leave no faster than the line carries them");
    app.add_flag("-v,--verbose", verbose, "tell each message on standard error");
    app.add_option("--control", control, "answer nothing; tell a client on the Unix socket PATH what the printer takes, "
                   "queues and cuts, and take script lines, pending and idle from it");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version end with 0; usage errors exit 2 whatever the parser's own code.
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (int(pty) + int(!tty.empty()) + int(!listen.empty()) != 1) {
        std::fprintf(stderr, "linksim: give exactly one of --pty, --tty PATH, --listen tcp:PORT\n");
        return 2;
    }
    if (!link.empty() && !pty) {
        std::fprintf(stderr, "linksim: --link needs --pty\n");
        return 2;
    }
    unsigned baudRate = 0;
    unsigned bitsPerByte = 10;
    if (!baud.empty()) {
        std::string error;
        if (!linksim::ParseBaud(baud, &baudRate, &bitsPerByte, &error)) {
            std::fprintf(stderr, "linksim: --baud %s: %s\n", baud.c_str(), error.c_str());
            return 2;
        }
    }
    std::vector<linksim::Step> plan;
    for (const std::string& text : faults) {
        linksim::Step step;
        std::string error;
        if (!linksim::ParseFaultOption(text, &step, &error)) {
            std::fprintf(stderr, "linksim: --fault %s: %s\n", text.c_str(), error.c_str());
            return 2;
        }
        plan.push_back(step);
    }
    for (const std::string& text : rates) {
        linksim::Step step;
        std::string error;
        if (!linksim::ParseRateOption(text, &step, &error)) {
            std::fprintf(stderr, "linksim: --rate %s: %s\n", text.c_str(), error.c_str());
            return 2;
        }
        plan.push_back(step);
    }
    std::vector<linksim::Step> steps;
    if (!script.empty()) {
        std::ifstream in(script);
        if (!in) {
            std::fprintf(stderr, "linksim: cannot read the script %s\n", script.c_str());
            return 2;
        }
        std::string text;
        for (int number = 1; std::getline(in, text); ++number) {
            std::string error;
            std::optional<linksim::Step> step = linksim::ParseStep(text, &error);
            if (!step && !error.empty()) {
                std::fprintf(stderr, "linksim: %s:%d: %s\n", script.c_str(), number, error.c_str());
                return 2;
            }
            if (step) steps.push_back(*step);
        }
    }

    // The signals are read from a signalfd by the main loop below; blocked in every thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    simprinter::StreamPrinterOptions options;
    options.seed = seed;
    options.ackTimeout = std::chrono::milliseconds(ackTimeoutMs);
    options.tries = tries;
    options.baud = baudRate;
    options.bitsPerByte = bitsPerByte;
    if (verbose) {
        class TellingModel final : public simprinter::IPrinterModel {
        public:
            void OnMessage(const simprinter::PcMessage& message, simprinter::IPrinterPort& printer) override {
                std::fprintf(stderr, "linksim: message 0x%04X, %zu bytes, from the PC\n", message.type,
                             message.data.size());
                m_echo.OnMessage(message, printer);
            }

        private:
            simprinter::EchoPrinterModel m_echo;
        };
        options.model = std::make_shared<TellingModel>();
    }
    linksim::ControlServer controlServer;
    if (!control.empty()) {
        std::string error;
        if (!controlServer.Listen(control, &error)) {
            std::fprintf(stderr, "linksim: %s\n", error.c_str());
            return 1;
        }
        // The printer's side of a ledger: it reports, and answers nothing itself.
        class ReportingModel final : public simprinter::IPrinterModel {
        public:
            explicit ReportingModel(linksim::ControlServer& server) : m_server(server) {}
            void OnMessage(const simprinter::PcMessage& message, simprinter::IPrinterPort&) override {
                m_server.Send(linksim::EventLine("taken", message.type, message.data));
            }
            bool Answers() const override { return false; }

        private:
            linksim::ControlServer& m_server;
        };
        options.model = std::make_shared<ReportingModel>(controlServer);
        options.onMessageToPc = [&controlServer](WORD type, const std::vector<BYTE>& data) {
            controlServer.Send(linksim::EventLine("queued", type, data));
        };
        options.onMessageCut = [&controlServer](WORD type, const std::vector<BYTE>& data) {
            controlServer.Send(linksim::EventLine("cut", type, data));
        };
    }

    // The main loop sleeps in poll until a signal, a line that ended or broke, the script's
    // end or (listening, between connections) a connection wakes it.
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    int wakePipe[2] = {-1, -1};
    if (signals < 0 || pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "linksim: cannot set up the main loop: %s\n", std::strerror(errno));
        return 1;
    }
    auto wakeMain = [&wakePipe] {
        const char one = 1;
        (void)!write(wakePipe[1], &one, 1);
    };

    Session session;
    bool captureStarted = false;
    // Each line (a pty, a tty, a connection) gets a printer of its own behind a relay.
    auto serve = [&](int fd) -> bool {
        auto relay = std::make_shared<linksim::LineRelay>(fd, wakeMain);
        const int printerEnd = relay->TakePrinterEnd();
        if (printerEnd < 0) {
            std::fprintf(stderr, "linksim: cannot relay the line: %s\n", std::strerror(errno));
            return false;
        }
        auto printer = std::make_shared<simprinter::StreamPrinter>(printerEnd, options);
        if (!capture.empty()) {
            if (!printer->StartCapture(capture, captureStarted)) {
                const std::string why = linkcapture::FirstCaptureFailureText();
                std::fprintf(stderr, "linksim: %s\n", why.empty() ? ("capture " + capture + ": cannot be written").c_str() : why.c_str());
                printer->Stop();
                return false;
            }
            captureStarted = true;
        }
        for (const linksim::Step& step : plan) Apply(*printer, step);
        std::lock_guard<std::mutex> guard(session.lock);
        session.printer = printer;
        session.relay = relay;
        session.changed.notify_all();
        return true;
    };
    // Ends the line in hand and its printer; the bytes the printer got from the PC on it.
    auto endLine = [&]() -> std::uint64_t {
        std::shared_ptr<simprinter::StreamPrinter> printer;
        std::shared_ptr<linksim::LineRelay> relay;
        {
            std::lock_guard<std::mutex> guard(session.lock);
            printer = std::move(session.printer);
            relay = std::move(session.relay);
        }
        if (!relay) return 0;
        // The printer reads what the relay passed it before the end of its stream.
        if (relay->Ended() != linksim::LineRelay::End::None) printer->WaitEnded(std::chrono::seconds(2));
        relay->Stop();
        printer->Stop();
        return printer->State().counters.bytesIn;
    };

    int status = 0;
    int listener = -1;
    linksim::PtyLine ptyLine;
    linksim::SlaveLink slaveLink;
    std::string bound;
    std::string error;
    if (pty) {
        if (!linksim::OpenPty(&ptyLine, &error) ||
            (!link.empty() && !slaveLink.Point(link, ptyLine.slavePath, &error))) {
            std::fprintf(stderr, "linksim: %s\n", error.c_str());
            return 1;
        }
        if (!serve(ptyLine.master)) return 1;
        std::printf("%s\n", ptyLine.slavePath.c_str());
    } else if (!tty.empty()) {
        const int fd = linksim::OpenTty(tty, &error);
        if (fd < 0) {
            std::fprintf(stderr, "linksim: %s\n", error.c_str());
            return 1;
        }
        if (!serve(fd)) return 1;
        std::printf("%s\n", tty.c_str());
    } else {
        listener = linksim::Listen(listen, &bound, &error);
        if (listener < 0) {
            std::fprintf(stderr, "linksim: %s\n", error.c_str());
            return 1;
        }
        std::printf("tcp:%s\n", bound.c_str());
    }
    std::fflush(stdout);

    if (!control.empty()) {
        const bool breakable = tty.empty();
        controlServer.Start([&session, breakable](const std::string& line) -> std::string {
            std::shared_ptr<simprinter::StreamPrinter> printer;
            std::shared_ptr<linksim::LineRelay> relay;
            {
                std::lock_guard<std::mutex> guard(session.lock);
                printer = session.printer;
                relay = session.relay;
            }
            std::istringstream words(line);
            std::string verb;
            words >> verb;
            if (verb == "pending") {
                return "pending " + std::to_string(printer ? printer->State().counters.queuedToPc : 0u);
            }
            if (verb == "damage") {
                simprinter::StreamPrinterCounters counters;
                if (printer) counters = printer->State().counters;
                return "damage " + std::to_string(counters.damagedToPc) + " " + std::to_string(counters.undetectableToPc) +
                       " " + std::to_string(counters.damagedFromPc) + " " + std::to_string(counters.undetectableFromPc);
            }
            std::string problem;
            if (verb == "break") {
                const std::optional<linksim::BreakRequest> request = linksim::ParseBreak(line, &problem);
                if (!request) return "error " + problem;
                if (!breakable) return "error a --tty line cannot be made anew: break needs --pty or --listen";
                if (!relay) return "error no line to break: no connection now";
                switch (request->kind) {
                    case linksim::BreakRequest::Kind::Now:
                        relay->BreakAfter(0);
                        return std::string();  // told by "broken ..." once the new line is up
                    case linksim::BreakRequest::Kind::After:
                        relay->BreakAfter(request->bytes);
                        return "break after " + std::to_string(request->bytes);
                    case linksim::BreakRequest::Kind::Off:
                        relay->CancelBreak();
                        return "break off";
                }
            }
            std::optional<linksim::Step> step = linksim::ParseStep(line, &problem);
            if (!step) return problem.empty() ? std::string() : "error " + problem;
            if (step->kind == linksim::StepKind::Idle) {
                const bool idle = !printer || printer->WaitUntilIdle(std::chrono::milliseconds(step->milliseconds));
                return idle ? "idle 1" : "idle 0";
            }
            if (printer && step->kind != linksim::StepKind::Wait) Apply(*printer, *step);
            return std::string();
        });
    }

    std::atomic<bool> scriptDone{false};
    std::thread scriptThread;
    if (!script.empty()) {
        scriptThread = std::thread([&] {
            if (RunScript(session, steps)) scriptDone = true;
            wakeMain();
        });
    }

    for (;;) {
        std::shared_ptr<linksim::LineRelay> relay;
        {
            std::lock_guard<std::mutex> guard(session.lock);
            relay = session.relay;
        }
        const linksim::LineRelay::End end = relay ? relay->Ended() : linksim::LineRelay::End::None;
        if (end == linksim::LineRelay::End::Broken) {
            // A real line's break: the printer restarts on a line made anew.
            const std::uint64_t got = endLine();
            std::string where;
            if (pty) {
                close(ptyLine.slave);  // the master went with the relay: the old pty is gone
                ptyLine = linksim::PtyLine{};
                if (!linksim::OpenPty(&ptyLine, &error) ||
                    (!link.empty() && !slaveLink.Point(link, ptyLine.slavePath, &error))) {
                    std::fprintf(stderr, "linksim: after a break: %s\n", error.c_str());
                    status = 1;
                    break;
                }
                if (!serve(ptyLine.master)) {
                    status = 1;
                    break;
                }
                where = ptyLine.slavePath;
                std::printf("%s\n", where.c_str());
                std::fflush(stdout);
            } else {
                where = "tcp:" + bound;
            }
            if (verbose) std::fprintf(stderr, "linksim: the line broke after %llu bytes from the PC\n",
                                      static_cast<unsigned long long>(got));
            controlServer.Send("broken " + std::to_string(got) + " " + where);
            continue;
        }
        if (end != linksim::LineRelay::End::None) {
            if (listener < 0) break;  // a pty or tty that ended ends linksim
            if (verbose) std::fprintf(stderr, "linksim: the connection ended\n");
            endLine();
            relay.reset();
        }
        if (scriptDone) break;
        pollfd fds[3] = {{signals, POLLIN, 0}, {wakePipe[0], POLLIN, 0}, {relay ? -1 : listener, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            status = 1;
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) break;
        if ((fds[1].revents & POLLIN) != 0) {
            char drained[64];
            while (read(wakePipe[0], drained, sizeof(drained)) > 0) {
            }
        }
        if ((fds[2].revents & POLLIN) != 0) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (verbose) std::fprintf(stderr, "linksim: connected\n");
                if (!serve(fd)) {
                    status = 1;
                    break;
                }
            }
        }
        // A capture that cannot be written ends linksim at once: nothing more would be kept.
        if (linkcapture::FirstCaptureFailure()) {
            status = 1;
            break;
        }
    }

    {
        std::lock_guard<std::mutex> guard(session.lock);
        session.stopping = true;
        session.changed.notify_all();
    }
    if (scriptThread.joinable()) scriptThread.join();
    controlServer.Stop();
    std::shared_ptr<simprinter::StreamPrinter> last;
    std::shared_ptr<linksim::LineRelay> lastRelay;
    {
        std::lock_guard<std::mutex> guard(session.lock);
        last = std::move(session.printer);
        lastRelay = std::move(session.relay);
    }
    if (lastRelay) lastRelay->Stop();
    if (last) {
        last->Stop();
        if (verbose) {
            const simprinter::StreamPrinterCounters counters = last->State().counters;
            std::fprintf(stderr,
                         "linksim: %u messages from the PC, %u to it (%u given up), %u ACKs sent, %u invalid packets\n",
                         counters.messagesFromPc, counters.messagesToPc, counters.messagesGivenUp,
                         counters.acksSent, counters.invalidPackets);
            std::fprintf(stderr,
                         "linksim: %u packets to the PC (%u resends), %u restarts, %u stray ACKs, %u resyncs "
                         "(%u bytes dropped); damaged %u to the PC (%u undetectable), %u from it (%u undetectable)\n",
                         counters.packetsToPc, counters.resends, counters.restarts, counters.strayAcks, counters.resyncs,
                         counters.garbageBytes, counters.damagedToPc, counters.undetectableToPc, counters.damagedFromPc,
                         counters.undetectableFromPc);
        }
    }
    last.reset();  // the printer's capture is closed with it
    if (listener >= 0) close(listener);
    if (ptyLine.slave >= 0) close(ptyLine.slave);
    close(signals);
    close(wakePipe[0]);
    close(wakePipe[1]);
    const std::string captureFailure = linkcapture::FirstCaptureFailureText();
    if (!captureFailure.empty() && captureStarted) {
        std::fprintf(stderr, "linksim: %s\n", captureFailure.c_str());
        status = 1;
    }
    return status;
}
