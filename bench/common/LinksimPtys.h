#pragma once
// Printers in processes of their own: count linksims, each on a pty (linksim --pty, echoing
// every message, the line unpaced), started all at once. Each prints its pty's path as its
// first line; the paths are what a link opens. They end (SIGTERM, reaped) when this does.
// Their standard error goes to /dev/null: each tells its counters there as it ends.

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

class LinksimPtys {
public:
    LinksimPtys(const std::string& linksim, unsigned count) {
        std::string program = linksim;
        std::string pty = "--pty";
        // A benchmark killed midway leaves no linksim behind.
        std::string exitWithOutput = "--exit-with-output";
        char* argv[] = {program.data(), pty.data(), exitWithOutput.data(), nullptr};
        for (unsigned i = 0; i < count; ++i) {
            int out[2];
            if (pipe2(out, O_CLOEXEC) != 0) return;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
            pid_t child = -1;
            const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            close(out[1]);
            if (failed != 0) {
                close(out[0]);
                return;
            }
            m_children.push_back(Child{child, out[0]});
        }
        for (const Child& child : m_children) {
            std::string path = FirstLine(child.output);
            if (path.empty()) return;
            m_paths.push_back(path);
        }
    }
    ~LinksimPtys() {
        for (const Child& child : m_children) kill(child.pid, SIGTERM);
        for (const Child& child : m_children) {
            int status = 0;
            while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
            }
            close(child.output);
        }
    }
    LinksimPtys(const LinksimPtys&) = delete;
    LinksimPtys& operator=(const LinksimPtys&) = delete;

    // Every linksim started and its pty known.
    bool Ok(unsigned count) const { return m_paths.size() == count; }
    // The ptys' paths, one per linksim.
    const std::vector<std::string>& Paths() const { return m_paths; }

private:
    struct Child {
        pid_t pid;
        int output;  // its standard output, kept open until it ends
    };

    // The first line of output, without its newline; empty when none came within 10 s.
    static std::string FirstLine(int output) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        while (text.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            pollfd waiting{output, POLLIN, 0};
            if (left <= 0 || poll(&waiting, 1, int(left)) <= 0) return std::string();
            char chunk[256];
            const ssize_t got = read(output, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::string();
            text.append(chunk, size_t(got));
        }
        return text.substr(0, text.find('\n'));
    }

    std::vector<Child> m_children;
    std::vector<std::string> m_paths;
};

}  // namespace bench
