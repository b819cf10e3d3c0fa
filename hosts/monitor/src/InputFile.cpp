/*
 * Wraps one descriptor, a file opened here or standard input, and hides interrupted reads and the
 * waiting on a followed file from its caller. MayWait and EndsByItself only inspect the descriptor
 * and consume nothing, so they can be asked before any Read.
 */
#include "InputFile.h"

#include <fcntl.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <poll.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "CaptureReader.h"

// Captures are bytes: on Windows a file opened without O_BINARY is read as text (a 0x1A ends it).
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {

// How often a followed file is looked at again once its end is reached.
const std::chrono::milliseconds kFollowPoll{50};

}  // namespace

InputFile::InputFile(const std::string& path, bool follow)
    : m_name(path == "-" ? "standard input" : path), m_fd(0), m_bFollow(follow) {
    if (path != "-") {
        m_fd = open(path.c_str(), O_RDONLY | O_BINARY);
        if (m_fd < 0) throw CaptureError("cannot open capture '" + path + "': " + std::strerror(errno));
    }
}

InputFile::~InputFile() {
    // For "-" m_fd stays 0, a descriptor not opened here and so not closed.
    if (m_fd != 0) close(m_fd);
}

bool InputFile::MayWait() const {
#if defined(_WIN32)
    return true;
#else
    struct stat status;
    if (fstat(m_fd, &status) != 0) return true;
    if (S_ISREG(status.st_mode)) {
        // Seeking by 0 only asks for the position: at 4096 of 10000 bytes a read has data, at
        // 10000 it may wait.
        const off_t at = lseek(m_fd, 0, SEEK_CUR);
        return at < 0 || at >= status.st_size;
    }
    pollfd input{m_fd, POLLIN, 0};
    // The zero timeout makes poll answer at once.
    return poll(&input, 1, 0) != 1 || (input.revents & POLLIN) == 0;
#endif
}

bool InputFile::EndsByItself() const {
#if defined(_WIN32)
    return false;
#else
    struct stat status;
    return !m_bFollow && fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode);
#endif
}

size_t InputFile::Read(void* buffer, size_t size) {
    for (;;) {
        const ssize_t n = read(m_fd, buffer, size);
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CaptureError("cannot read " + m_name + ": " + std::strerror(errno));
        // A followed input never returns 0 from here: it sleeps and reads again.
        if (!m_bFollow) return 0;
        std::this_thread::sleep_for(kFollowPoll);
    }
}
