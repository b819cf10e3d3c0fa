/*
 * Runs a Unix socket server on a thread of its own that cuts received bytes into lines, hands them
 * to the handler and writes back what it answers. Listen must succeed before Start; Stop wakes the
 * thread through a pipe, joins it and only then closes the descriptors. Answers and events both go
 * out through Send, where m_writeLock keeps lines whole and guards m_client.
 */
#include "Control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Lexer.h"
#include "SendLine.h"

namespace linksim {

std::string EventLine(const char* what, std::uint16_t type, const std::vector<std::uint8_t>& data) {
    char head[32];
    std::snprintf(head, sizeof(head), "%s %04X ", what, unsigned(type));
    return head + hostcommon::HexText(data);
}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Listen(const std::string& path, std::string* error) {
    sockaddr_un address{};
    // A path that just fills sun_path is refused as well, since a zero byte must remain to end the
    // name.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        *error = "the control socket's path is empty or too long: " + path;
        return false;
    }
    struct stat existing {};
    // lstat does not follow a symbolic link, so a link is refused like a plain file. An old socket
    // has to be unlinked, as bind fails on a path that exists.
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            *error = path + " exists and is not a socket";
            return false;
        }
        unlink(path.c_str());
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The socket drives the printer: only its owner may connect (set before listen, so no
    // connection comes in under other rights).
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || listen(m_listener, 1) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (m_listener >= 0) close(m_listener);
        m_listener = -1;
        return false;
    }
    // Set only once listening works: Stop unlinks m_path, and must not remove a file that Listen
    // refused to replace.
    m_path = path;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_wakeRead = pipeFds[0];
        m_wakeWrite = pipeFds[1];
    }
    return true;
}

void ControlServer::Start(Handler handler) {
    m_handler = std::move(handler);
    m_thread = std::thread([this] { Serve(); });
}

void ControlServer::Stop() {
    if (m_wakeWrite >= 0) {
        const char one = 1;
        (void)!write(m_wakeWrite, &one, 1);
    }
    // Serve uses the descriptors without a lock, so they may be closed only after the join.
    if (m_thread.joinable()) m_thread.join();
    {
        std::lock_guard<std::mutex> guard(m_writeLock);
        if (m_client >= 0) close(m_client);
        m_client = -1;
    }
    for (int* fd : {&m_listener, &m_wakeRead, &m_wakeWrite}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (!m_path.empty()) unlink(m_path.c_str());
    m_path.clear();
}

void ControlServer::Send(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_writeLock);
    // A client that has gone is seen by the server's thread.
    if (m_client >= 0) hostcommon::SendLine(m_client, line);
}

void ControlServer::Serve() {
    int client = -1;
    std::string pending;
    for (;;) {
        // The listener is polled only while there is no client; a second one waits in the backlog
        // until the first has gone.
        pollfd fds[2] = {{client >= 0 ? client : m_listener, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (client < 0) {
            const int accepted = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) continue;
            client = accepted;
            // Half a line left by the client before must not run into this one's first command.
            pending.clear();
            std::lock_guard<std::mutex> guard(m_writeLock);
            m_client = client;
            continue;
        }
        char chunk[4096];
        const ssize_t got = recv(client, chunk, sizeof(chunk), 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> guard(m_writeLock);
            // Closed under the lock, so that Send cannot write to a number already closed or given
            // to another file.
            close(client);
            m_client = client = -1;
            continue;
        }
        pending.append(chunk, size_t(got));
        // From "clear\npend" the handler gets "clear", and "pend" stays until its newline comes.
        // The handler runs without m_writeLock, as Send takes it.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            const std::string answer = m_handler(line);
            if (!answer.empty()) Send(answer);
        }
        if (pending.size() > kMaxControlLine) {
            // No command is this long: the client is not one of ours, or lost its way.
            Send("error a line longer than " + std::to_string(kMaxControlLine) + " bytes: the connection ends");
            // Locked only after Send has returned: it takes the same mutex, which is not
            // recursive.
            std::lock_guard<std::mutex> guard(m_writeLock);
            close(client);
            m_client = client = -1;
            pending.clear();
        }
    }
}

}  // namespace linksim
