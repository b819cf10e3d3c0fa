#pragma once
// One text line whole on a POSIX stream socket, as both ends of linksim's control socket write
// them: "\n" added, a short send continued, no SIGPIPE when the far end has gone.

#include <cerrno>
#include <cstddef>
#include <string>

#include <sys/socket.h>

namespace hostcommon {

// False when the far end has gone (or the socket failed) before the line was out.
inline bool SendLine(int socket, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(socket, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace hostcommon
