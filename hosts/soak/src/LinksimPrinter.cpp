// The soak's printer as linksim at the far end of a real line: what it takes, queues and cuts
// comes over its control socket (linksim --control), as do the soak's orders to it. A linksim
// the soak started can be broken: killed and started again on the same line.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "PrinterSide.h"
#include "SendLine.h"
#include "linkdriver/SerialLineDriver.h"
#include "Lexer.h"
#include "printer/FaultNames.h"

extern char** environ;

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// "queued 5C01 0102AB": false when it is no event line.
bool ParseEvent(const std::string& line, std::string* what, std::uint16_t* type, Bytes* data) {
    // An event has two or three words: the kind, the type as four hex digits and, unless the
    // message is empty, its data. The answer "idle 1" fails on the length of its second word, and
    // "damage 0 0 0 0" on its five words.
    const std::vector<std::string> words = hostcommon::SplitWords(line);
    if (words.size() < 2 || words.size() > 3 || words[1].size() != 4) return false;
    Bytes typeBytes;
    std::string error;
    if (!hostcommon::ParseHex({words[1]}, typeBytes, error)) return false;
    if (!hostcommon::ParseHex(std::vector<std::string>(words.begin() + 2, words.end()), *data, error)) return false;
    *what = words[0];
    *type = std::uint16_t(typeBytes[0] << 8 | typeBytes[1]);
    // The high byte comes first: "5C01" gives the bytes 5C and 01, so type 0x5C01.
    return true;
}

// Two threads meet here. The callers' threads write command lines to the control socket. The
// reader thread takes every line coming back, hands the taken, queued and cut reports straight to
// the event callbacks and puts answers in a queue for Request. A break ends one reader and starts
// another on a new socket.
class Linksim final : public PrinterSide {
public:
    Linksim(const SoakOptions& options, PrinterEvents events) : m_options(options), m_events(std::move(events)) {}
    ~Linksim() override { Stop(); }

    bool Open(std::string* error) {
        linkdriver::RegisterSerialLineDriver();
        m_control = m_options.controlPath;
        std::string device = m_options.devicePath;
        if (device.empty()) {
            if (!MakeDirectory(error)) return false;
            std::string line;
            if (!Spawn(&line, error)) return false;
            // With a pty the device is the link in the soak's directory, not the pty's own path,
            // so that it stays valid when a restarted linksim gets another pty. A baud of 9600
            // makes it end in "/line@9600".
            device = m_options.tcp ? line : m_linkPath;
            m_listenAt = line;
            // The link paces its sends by the same rate: a send returns once the packet has left.
            if (m_options.baud != 0) device += "@" + std::to_string(m_options.baud);
        }
        m_device.assign(device.begin(), device.end());
        if (!Connect(m_control, error)) return false;
        // Started only after Connect, because the reader uses m_socket from its first step.
        m_reader = std::thread([this] { ReadEvents(); });
        return true;
    }

    // Holds both locks to the end, so no command can reach a half-replaced socket; a Request
    // already waiting is let finish first. gone runs under these locks and must not call a method
    // here that writes or asks, or it would wait for itself.
    bool Break(const std::function<void()>& gone, std::string* error) override {
        std::lock_guard<std::mutex> requests(m_requestLock);
        std::lock_guard<std::mutex> writes(m_writeLock);
        if (m_child <= 0) {
            *error = "the soak did not start this linksim: it cannot be broken";
            return false;
        }
        kill(m_child, SIGKILL);
        Reap();
        // Everything it wrote on the control socket before it died is read to its end.
        if (m_reader.joinable()) m_reader.join();
        close(m_socket);
        m_socket = -1;
        // Called between the two printers: the old reader has delivered its last report and no new
        // one exists, so no report can fall on the wrong side of the break.
        gone();
        {
            // The old reader set m_ended as it left. Left set, it would make each Request to the
            // new linksim return without waiting, and an old answer would be taken for a new one.
            std::lock_guard<std::mutex> guard(m_lock);
            m_answers.clear();
            m_ended = false;
        }
        std::string line;
        if (!Spawn(&line, error)) return false;
        // The device path was fixed in Open and is not changed here, so linksim has to be back at
        // the same place for the link to reach it.
        if (m_options.tcp && line != m_listenAt) {
            *error = "linksim started again on " + line + ", not on " + m_listenAt;
            return false;
        }
        if (!Connect(m_control, error)) return false;
        m_reader = std::thread([this] { ReadEvents(); });
        // The new process has been told no rates, so the ones in force are sent again. WriteLocked
        // is used because m_writeLock is already held and Write would lock it twice.
        for (const auto& rate : m_rates) WriteLocked(rate.second);
        return true;
    }

    std::wstring DevicePath() const override { return m_device; }

    void SendMessage(std::uint16_t type, const Bytes& data) override {
        char head[32];
        std::snprintf(head, sizeof(head), "send 0x%04X ", unsigned(type));
        Write(head + hostcommon::HexText(data));
    }

    void SetFaultRate(simprinter::Fault fault, double rate) override {
        if (!simprinter::OnLine(fault)) {
            // A rate of 0 for such a fault asks for nothing and is ignored; only a positive one is
            // remembered, for Note.
            if (rate > 0) m_unsupported = true;
            return;
        }
        char text[64];
        // Seventeen significant digits carry a double through text unchanged: 0.1 goes out as
        // 0.10000000000000001 and reads back as the same value.
        std::snprintf(text, sizeof(text), "%.17g", rate);
        const std::string line = "rate " + std::string(simprinter::NameOf(fault)) + " " + text;
        {
            std::lock_guard<std::mutex> guard(m_writeLock);
            // Stored before it is written, so that a Break coming between the two steps still
            // gives the rate to the new linksim. A later rate for the same fault replaces this
            // one.
            m_rates[int(fault)] = line;
        }
        Write(line);
    }

    void ClearFaults() override {
        {
            std::lock_guard<std::mutex> guard(m_writeLock);
            // Forgotten here too, or the next Break would bring the cleared faults back.
            m_rates.clear();
        }
        Write("clear");
    }

    bool WaitUntilIdle(milliseconds bound) override {
        // linksim does the waiting and gets the bound itself; the 2000 ms on top leave time for
        // its answer to arrive. A bound of 5000 can thus take 7000 here. No answer counts as not
        // idle.
        return Request("idle " + std::to_string(bound.count()), bound + milliseconds(2000)) == "idle 1";
    }

    LineDamage Damage() override {
        const std::string answer = Request("damage", milliseconds(m_options.stallMs));
        LineDamage damage;
        unsigned long long values[4] = {};
        // known is set only when all four numbers were read, so a missing or short answer is not
        // mistaken for a line without damage.
        if (std::sscanf(answer.c_str(), "damage %llu %llu %llu %llu", &values[0], &values[1], &values[2], &values[3]) == 4) {
            damage.known = true;
            damage.damagedToPc = values[0];
            damage.undetectableToPc = values[1];
            damage.damagedFromPc = values[2];
            damage.undetectableFromPc = values[3];
        }
        return damage;
    }

    // Without an answer in time the result is false: a linksim that is gone or stuck is not
    // reported as drained.
    bool Drained() override { return Request("pending", milliseconds(m_options.stallMs)) == "pending 0"; }

    // Each step resets what it released, so a second call, such as the destructor's after an
    // explicit Stop, does nothing. It also cleans up after an Open that failed halfway, with any
    // of the socket, reader, child and directory not there yet.
    void Stop() override {
        // The shutdown wakes the reader out of recv. The socket is closed only after the join, so
        // that its number cannot be given to another file while the reader still uses it.
        if (m_socket >= 0) shutdown(m_socket, SHUT_RDWR);
        if (m_reader.joinable()) m_reader.join();
        if (m_socket >= 0) close(m_socket);
        m_socket = -1;
        if (m_child > 0) {
            kill(m_child, SIGTERM);
            const int status = Reap();
            // Ending by the SIGTERM just sent, or with status 0, is the normal end. Another status
            // or signal is kept for Failure.
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
                m_failure = "linksim ended with exit status " + std::to_string(WEXITSTATUS(status));
            } else if (WIFSIGNALED(status) && WTERMSIG(status) != SIGTERM) {
                m_failure = "linksim ended by signal " + std::to_string(WTERMSIG(status));
            }
        }
        // Still open here when the pipe was made but the child did not start, as Reap closes it
        // only for a child.
        if (m_output >= 0) close(m_output);
        m_output = -1;
        if (!m_tempDir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_tempDir, ignored);
            m_tempDir.clear();
        }
    }

    std::string Failure() const override { return m_failure; }

    std::string Note() const override {
        return m_unsupported ? "collision, length-above-max and length-above-returned have no meaning on a line: not injected"
                             : std::string();
    }

private:
    // The soak's own directory for linksim's control socket and the line's link.
    bool MakeDirectory(std::string* error) {
        std::string pattern = (std::filesystem::temp_directory_path() / "linksoak-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
        // closing zero.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            *error = std::string("cannot make a directory for linksim's control socket: ") + std::strerror(errno);
            return false;
        }
        m_tempDir = name.data();
        m_control = m_tempDir + "/control";
        m_linkPath = m_tempDir + "/line";
        return true;
    }

    // Waits for the child and closes its output.
    // Waits for linksim to end; its wait status.
    int Reap() {
        int status = 0;
        // A signal can interrupt the wait; leaving then would lose the exit status and leave the
        // child unreaped.
        while (waitpid(m_child, &status, 0) < 0 && errno == EINTR) {
        }
        m_child = -1;
        if (m_output >= 0) close(m_output);
        m_output = -1;
        return status;
    }

    // Starts linksim with its control socket in the soak's directory: --pty with the soak's link
    // to the pty, or --listen (a loopback port of its choosing, then the same one again). Its
    // first line of output (the pty's path, or tcp:HOST:PORT) goes to line.
    bool Spawn(std::string* line, std::string* error) {
        std::vector<std::string> args = {m_options.linksimPath};
        if (m_options.tcp) {
            args.insert(args.end(), {"--listen", m_listenAt.empty() ? std::string("tcp:127.0.0.1:0") : m_listenAt});
        } else {
            args.insert(args.end(), {"--pty", "--link", m_linkPath});
        }
        // It ends with the soak, even one killed: the pipe its line comes through stays open
        // until then.
        args.insert(args.end(), {"--control", m_control, "--seed", std::to_string(m_options.seed), "--exit-with-output"});
        if (m_options.baud != 0) {
            args.push_back("--baud");
            args.push_back(std::to_string(m_options.baud));
        }
        if (!m_options.capturePath.empty()) {
            args.push_back("--capture");
            args.push_back(m_options.capturePath);
        }
        std::vector<char*> argv;
        // These pointers lead into the strings of args, which must not change from here until the
        // spawn.
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2];
        // Both ends close on exec, so the child keeps only the copy made on its standard output,
        // which does not inherit the flag.
        if (pipe2(out, O_CLOEXEC) != 0) {
            *error = std::string("cannot make a pipe: ") + std::strerror(errno);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        pid_t child = -1;
        const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // With the soak's copy of the writing end closed, read below returns 0 if linksim ends
        // early, instead of waiting out the bound.
        close(out[1]);
        m_output = out[0];
        // posix_spawn returns the error number itself, so the text is made from failed and not
        // from errno.
        if (failed != 0) {
            *error = "cannot start " + m_options.linksimPath + ": " + std::strerror(failed);
            return false;
        }
        m_child = child;
        // The first line, bounded: linksim prints it once the line and the socket are there.
        std::string text;
        const Clock::time_point until = Clock::now() + milliseconds(m_options.stallMs);
        while (text.find('\n') == std::string::npos) {
            // Worked out anew each round, so output arriving in pieces does not extend the wait:
            // with a bound of 5000 ms and a piece after 3000, 2000 are left.
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
            pollfd waiting{m_output, POLLIN, 0};
            if (left <= 0 || poll(&waiting, 1, int(left)) <= 0) {
                *error = "linksim did not say its line in time";
                return false;
            }
            char chunk[256];
            const ssize_t got = read(m_output, chunk, sizeof(chunk));
            if (got <= 0) {
                *error = "linksim ended before it said its line (" + m_options.linksimPath + ")";
                return false;
            }
            text.append(chunk, size_t(got));
        }
        *line = text.substr(0, text.find('\n'));
        return true;
    }

    bool Connect(const std::string& control, std::string* error) {
        sockaddr_un address{};
        // The path must leave room for a closing zero, which the zeroed address supplies; a path
        // that just fills the field is refused too.
        if (control.size() >= sizeof(address.sun_path)) {
            *error = "the control socket's path is too long: " + control;
            return false;
        }
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, control.c_str(), control.size());
        m_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0 || connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            *error = "cannot connect to linksim's control socket " + control + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    void Write(const std::string& line) {
        std::lock_guard<std::mutex> guard(m_writeLock);
        WriteLocked(line);
    }

    // With m_writeLock held.
    void WriteLocked(const std::string& line) {
        hostcommon::SendLine(m_socket, line);  // linksim gone: the waits for it see nothing move
    }

    // One command with an answer at a time; "" when none came within bound.
    std::string Request(const std::string& line, milliseconds bound) {
        // Answers carry no mark of their command, so one request at a time is what ties an answer
        // to its question.
        std::lock_guard<std::mutex> one(m_requestLock);
        Write(line);
        std::unique_lock<std::mutex> guard(m_lock);
        // Wakes on the end of the connection as well, so a dead linksim does not cost the whole
        // bound. An answer queued before the end is still returned.
        if (!m_answered.wait_for(guard, bound, [&] { return !m_answers.empty() || m_ended; })) return std::string();
        if (m_answers.empty()) return std::string();
        std::string answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    }

    // Runs on the reader thread until the socket ends. Bytes come in arbitrary pieces, so pending
    // keeps an unfinished line for the next round: after "idle 1\ntak" the answer is queued and
    // "tak" stays.
    void ReadEvents() {
        std::string pending;
        std::string what;
        std::uint16_t type = 0;
        Bytes data;
        char chunk[16384];
        for (;;) {
            const ssize_t got = recv(m_socket, chunk, sizeof(chunk), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            pending.append(chunk, size_t(got));
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                const std::string line = pending.substr(start, end - start);
                // The kind is checked as well because an answer can have an event's shape:
                // "pending 1234" parses as one of type 0x1234, yet belongs in the answer queue.
                if (ParseEvent(line, &what, &type, &data) && (what == "taken" || what == "queued" || what == "cut")) {
                    const auto& report = what == "taken" ? m_events.taken : what == "queued" ? m_events.queued : m_events.cut;
                    // Called on this thread without m_lock, in the order linksim wrote the lines.
                    // A callback must not send or ask through this object: Break joins this thread
                    // while holding m_writeLock, and a Request would wait for an answer that only
                    // this thread can read.
                    if (report) report(type, data);
                    continue;
                }
                // Printed and kept out of the queue, where it would be taken for the answer to a
                // request.
                if (line.rfind("error ", 0) == 0) {
                    std::fprintf(stderr, "linksoak: linksim: %s\n", line.c_str() + 6);
                    continue;
                }
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_answers.push_back(line);
                }
                m_answered.notify_all();
            }
            pending.erase(0, start);
        }
        {
            // Set under the lock so that a Request between its check and its wait cannot miss it.
            std::lock_guard<std::mutex> guard(m_lock);
            m_ended = true;
        }
        m_answered.notify_all();
    }

    // A reference, so the options must outlive the printer; Break reads them again to start the
    // next linksim.
    const SoakOptions& m_options;
    const PrinterEvents m_events;
    std::wstring m_device;
    std::string m_tempDir;
    std::string m_control;
    std::string m_linkPath;  // --pty: the soak's link to linksim's pty, the line the link opens
    std::string m_listenAt;  // --tcp: tcp:HOST:PORT, where linksim listens
    std::map<int, std::string> m_rates;  // m_writeLock: the rate lines given, for a new linksim
    // Above 0 only while a linksim started by the soak is running; with a device path given it
    // stays -1, and Break refuses.
    pid_t m_child = -1;
    std::string m_failure;  // set by Stop
    int m_output = -1;
    int m_socket = -1;
    bool m_unsupported = false;
    std::thread m_reader;
    // Keeps each command line whole on the socket. Where both are needed, m_requestLock is taken
    // before this one, in Request as in Break; the opposite order could deadlock.
    std::mutex m_writeLock;
    std::mutex m_requestLock;
    // Guards m_answers and m_ended, the state the reader shares with Request.
    std::mutex m_lock;
    std::condition_variable m_answered;
    std::deque<std::string> m_answers;
    bool m_ended = false;
};

}  // namespace

std::unique_ptr<PrinterSide> LinksimPrinter(const SoakOptions& options, PrinterEvents events, std::string* error) {
    auto printer = std::make_unique<Linksim>(options, std::move(events));
    if (!printer->Open(error)) {
        // Releases whatever Open had set up before it failed; the reason is already in error.
        printer->Stop();
        return nullptr;
    }
    return printer;
}

}  // namespace soak
