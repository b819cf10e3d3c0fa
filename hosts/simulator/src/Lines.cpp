/*
 * Opens the descriptors a line can run on: a new pseudo-terminal, an existing terminal device, or
 * a listening TCP socket. Both terminal kinds go through MakeRaw, so that bytes pass unchanged.
 * Each opener hands its descriptors over only on success; on failure it puts the reason in error
 * and returns false or an empty descriptor. Descriptors are held in UniqueFd from the start, so
 * the early returns need no close.
 */
#include "Lines.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace linksim {
namespace {

bool MakeRaw(int fd, speed_t speed) {
    termios mode{};
    if (tcgetattr(fd, &mode) != 0) return false;
    cfmakeraw(&mode);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect still works; CREAD
    // turns the receiver on.
    mode.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&mode, speed);
    cfsetospeed(&mode, speed);
    return tcsetattr(fd, TCSANOW, &mode) == 0;
}

// Reads errno, so it must be called before anything else that may change it.
std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool OpenPty(PtyLine* line, std::string* error) {
    // Built in a local first: a failure half way leaves the caller's line as it was.
    PtyLine made;
    made.master.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!made.master || grantpt(made.master.Get()) != 0 || unlockpt(made.master.Get()) != 0) {
        *error = Reason("cannot open a pseudo-terminal");
        return false;
    }
    const char* name = ptsname(made.master.Get());
    if (name == nullptr) {
        *error = Reason("cannot name the pseudo-terminal");
        return false;
    }
    // Copied at once, since ptsname may use the same buffer again on its next call.
    made.slavePath = name;
    // O_NOCTTY keeps the terminal from becoming this process's controlling one. While the slave is
    // held open here, the master sees no hang-up when another program closes it.
    made.slave.Reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!made.slave || !MakeRaw(made.slave.Get(), B115200)) {
        *error = Reason("cannot set up " + made.slavePath);
        return false;
    }
    *line = std::move(made);
    return true;
}

hostcommon::UniqueFd OpenTty(const std::string& where, std::string* error) {
    // "/dev/ttyS0@9600" gives the path "/dev/ttyS0" and 9600 baud; without "@" the whole text is
    // the path and the speed stays at 115200.
    const size_t at = where.find('@');
    const std::string path = where.substr(0, at);
    speed_t speed = B115200;
    if (at != std::string::npos) {
        const std::string baud = where.substr(at + 1);
        if (baud == "9600") {
            speed = B9600;
        } else if (baud == "19200") {
            speed = B19200;
        } else if (baud == "38400") {
            speed = B38400;
        } else if (baud == "57600") {
            speed = B57600;
        } else if (baud == "230400") {
            speed = B230400;
        } else if (baud == "460800") {
            speed = B460800;
        } else if (baud == "921600") {
            // 115200 needs no branch of its own, being the value speed starts with; a speed not
            // named here is refused, not rounded.
            speed = B921600;
        } else if (baud != "115200") {
            *error = "unsupported line speed '" + baud + "'";
            return hostcommon::UniqueFd();
        }
    }
    hostcommon::UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        *error = Reason("cannot open " + path);
        return fd;
    }
    // A plain file opens as well, so isatty has to tell it apart before the mode is set.
    if (!isatty(fd.Get()) || !MakeRaw(fd.Get(), speed)) {
        *error = path + " is not a terminal line";
        fd.Reset();
    }
    return fd;
}

bool ReadListenAddress(const std::string& where, std::string* host, std::string* port, std::string* error) {
    if (where.rfind("tcp:", 0) != 0) {
        *error = "--listen takes tcp:PORT or tcp:HOST:PORT, not '" + where + "'";
        return false;
    }
    std::string rest = where.substr(4);
    *host = "127.0.0.1";
    // The last colon is the one before the port, as an IPv6 host has colons itself:
    // "tcp:[::1]:8000" splits into "[::1]" and "8000", and the host then loses its brackets.
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        *host = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
        if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    }
    // The order matters: stoul throws on text without digits or a number too large, so it runs
    // only on one to five digits. "70000" gets that far and is refused by the range; 0 is
    // accepted.
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 5 ||
        std::stoul(rest) > 65535) {
        *error = "bad TCP port '" + rest + "'";
        return false;
    }
    *port = rest;
    return true;
}

hostcommon::UniqueFd Listen(const std::string& where, std::string* bound, std::string* error) {
    std::string host;
    std::string rest;
    if (!ReadListenAddress(where, &host, &rest, error)) return hostcommon::UniqueFd();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), rest.c_str(), &hints, &found) != 0 || found == nullptr) {
        *error = "cannot resolve '" + host + "'";
        return hostcommon::UniqueFd();
    }
    // Only the first address found is tried, in whichever family it has.
    hostcommon::UniqueFd fd(socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    // Lets a restarted program bind the port while old connections on it are still in TIME_WAIT.
    if (fd) setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (!fd || bind(fd.Get(), found->ai_addr, found->ai_addrlen) != 0 || listen(fd.Get(), 1) != 0) {
        *error = Reason("cannot listen on " + host + ":" + rest);
        freeaddrinfo(found);
        return hostcommon::UniqueFd();
    }
    freeaddrinfo(found);
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    // Asks the socket for its address, since with port 0 the system picks the port and only this
    // call tells which.
    getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &size);
    char name[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    // An IPv6 address is put in brackets, so that bound has the form ReadListenAddress takes after
    // "tcp:".
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, name, sizeof(name));
        port = ntohs(v6->sin6_port);
        *bound = "[" + std::string(name) + "]:" + std::to_string(port);
    } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, name, sizeof(name));
        port = ntohs(v4->sin_port);
        *bound = std::string(name) + ":" + std::to_string(port);
    }
    return fd;
}

}  // namespace linksim
