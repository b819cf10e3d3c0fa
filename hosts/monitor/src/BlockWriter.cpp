#include "BlockWriter.h"

#if !defined(_WIN32)
#include <sys/stat.h>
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

}  // namespace

BlockWriter::BlockWriter(std::FILE* out) : m_out(out), m_bThreaded(WritesCost(out)) {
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
        if (std::fwrite(block.data(), 1, used, m_out) != used) m_bFailed = true;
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
        const bool written = std::fwrite(m_block.data(), 1, used, m_out) == used;
        lock.lock();
        if (!written) m_bFailed = true;
        m_bPending = false;
        m_changed.notify_all();
    }
}
