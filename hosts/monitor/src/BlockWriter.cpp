#include "BlockWriter.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

bool WritesCost(std::FILE* out) {
#if defined(_WIN32)
    (void)out;
    return false;
#else
    struct stat status;
    if (fstat(fileno(out), &status) != 0) return false;
    return S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode);
#endif
}

// All n bytes to out, in as few write calls as the system takes: stdio would split a large
// block into a write of whole buffers and a copy of the rest.
bool WriteAll(std::FILE* out, const char* data, size_t n) {
#if defined(_WIN32)
    return std::fwrite(data, 1, n, out) == n;
#else
    const int fd = fileno(out);
    while (n != 0) {
        const ssize_t written = write(fd, data, n);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        n -= static_cast<size_t>(written);
    }
    return true;
#endif
}

}  // namespace

BlockWriter::BlockWriter(std::FILE* out) : m_out(out), m_bThreaded(WritesCost(out)) {
    // What the stream holds goes first: from here on the blocks bypass its buffer.
    std::fflush(m_out);
    if (m_bThreaded) m_thread = std::thread([this] { Run(); });
}

BlockWriter::~BlockWriter() {
    if (!m_bThreaded) return;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        WaitIdle(lock);
        m_bStop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void BlockWriter::WaitIdle(std::unique_lock<std::mutex>& lock) {
    m_changed.wait(lock, [this] { return !m_bPending; });
}

void BlockWriter::Write(std::vector<char>& block, size_t used) {
    if (used == 0) return;
    if (!m_bThreaded) {
        if (!WriteAll(m_out, block.data(), used)) m_bFailed = true;
        return;
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        WaitIdle(lock);
        m_block.swap(block);
        m_used = used;
        m_bPending = true;
    }
    m_changed.notify_all();
    // The buffer given back is at least as large as the one handed over.
    if (block.size() < m_block.size()) block.resize(m_block.size());
}

bool BlockWriter::Finish() {
    std::unique_lock<std::mutex> lock(m_mutex);
    WaitIdle(lock);
    const bool flushed = std::fflush(m_out) == 0;
    return flushed && !m_bFailed;
}

void BlockWriter::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_bPending || m_bStop; });
        if (!m_bPending) return;
        const size_t used = m_used;
        // m_block is not touched by the others while it is pending.
        lock.unlock();
        const bool written = WriteAll(m_out, m_block.data(), used);
        lock.lock();
        if (!written) m_bFailed = true;
        m_bPending = false;
        m_changed.notify_all();
    }
}
