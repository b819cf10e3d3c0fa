#pragma once
// Writes linkmon's text in large blocks on a thread of its own, so that the time the write
// calls take (the kernel's copy into a file) overlaps the rendering of the next block
// instead of adding to it. One block is being written while the caller fills the other.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

class BlockWriter {
public:
    // Writes to a file or a pipe go through the thread; to anything else (a device such as
    // /dev/null or a terminal) they are made at once, where handing over would cost more.
    explicit BlockWriter(std::FILE* out);
    ~BlockWriter();
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Hands over the first used bytes of block to be written. Waits until the block handed
    // over before is written, and gives back in block the buffer it was in, to be filled next.
    void Write(std::vector<char>& block, size_t used);
    // Waits until every block handed over is written and the stream flushed; false once a
    // write has failed.
    bool Finish();

private:
    void Run();
    void WaitIdle(std::unique_lock<std::mutex>& lock);

    std::FILE* m_out;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<char> m_block;  // the block being written
    size_t m_used = 0;
    bool m_bPending = false;  // m_block waits to be written or is being written
    bool m_bStop = false;
    bool m_bFailed = false;
    bool m_bThreaded;
    std::thread m_thread;
};
