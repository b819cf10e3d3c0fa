#pragma once
// The capture's bytes as they come: a read hands back what is there (at least one byte, or
// the end), never waits to fill a block, so a pipe or a growing file is rendered live. The only
// system calls of linkmon's input are behind this class: POSIX, or kernel32's on Windows (where
// the C runtime's read, once it has met the end of a file, does not see it grow).

#include <cstddef>
#include <string>

class InputFile {
public:
    // path "-" is standard input. follow: at the end of the file, wait for it to grow (as
    // tail -f does) instead of ending. Throws CaptureError.
    InputFile(const std::string& path, bool follow);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Up to size bytes into buffer; 0 at the end. Throws CaptureError.
    size_t Read(void* buffer, size_t size);
    // False when the next Read surely returns at once with bytes: a file not read to its end,
    // a pipe with bytes waiting. True when it may wait, or when that cannot be told.
    bool MayWait() const;
    // True for a regular file that is not followed: every read returns at once, and the
    // first that returns 0 is the end.
    bool EndsByItself() const;
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
#if defined(_WIN32)
    void* m_handle;  // a HANDLE: standard input's, or the file's, which this object closes
    bool m_bOwnHandle;
#else
    int m_fd;
#endif
    bool m_bFollow;
};
