/*
 * Gives each sink test its own temporary trace directory and the means to inspect the files
 * written there. The fixture points LL_TRACE_DIR at that directory before the test body runs, and
 * afterwards deletes the directory and puts the old setting back. Tests then read files by bare
 * name, as raw bytes or as lines, or ask whether the process still holds one open. A separate
 * scoped object diverts descriptor 2 to a file for tests that send traces to standard error.
 */
#pragma once
// Helpers of the sink tests: a fresh trace directory named by LL_TRACE_DIR for each test, and
// reading back what landed in it.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include "win32/Win32Testing.h"

class TraceDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        std::error_code error;
        // create_directory returns false without an error when the name is taken, so the loop
        // draws another number. A real error ends the loop and is reported by the assertion below.
        do {
            m_directory = ::testing::TempDir() + "trace_test_" + std::to_string(random());
        } while (!std::filesystem::create_directory(m_directory, error) && !error);
        ASSERT_FALSE(error) << error.message();
        const char* old = getenv("LL_TRACE_DIR");
        m_hadOld = old != nullptr;
        // The value is copied because changing the environment may invalidate the pointer from
        // getenv. m_hadOld tells an unset variable from an empty one.
        if (m_hadOld) m_old = old;
        win32_testing::SetEnvironment("LL_TRACE_DIR", m_directory.c_str());
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_directory, ignored);
        win32_testing::SetEnvironment("LL_TRACE_DIR", m_hadOld ? m_old.c_str() : nullptr);
    }

    std::string PathOf(const std::string& file) const { return m_directory + "/" + file; }
    bool Exists(const std::string& file) const { return std::filesystem::exists(PathOf(file)); }
    // Reads in binary so that line ends show as written. A file that cannot be opened gives an
    // empty string, so tests for absence use Exists instead.
    std::string Contents(const std::string& file) const {
        std::ifstream in(PathOf(file), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // A closing newline adds no extra element: "a\nb\n" and "a\nb" both give two lines. Use
    // Contents where the final newline matters.
    std::vector<std::string> Lines(const std::string& file) const {
        std::vector<std::string> lines;
        std::istringstream in(Contents(file));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Whether this process holds the file open.
#if defined(_WIN32)
    // Windows has no /proc: a file held open by the sink refuses an open that shares nothing.
    bool IsOpen(const std::string& file) const {
        HANDLE probe = CreateFileA(PathOf(file).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe != INVALID_HANDLE_VALUE) {
            CloseHandle(probe);
            return false;
        }
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
#else
    // Looks through the links in /proc/self/fd for one that points to the file. realpath comes
    // first because those links hold resolved absolute paths; it fails for a missing file, which
    // therefore counts as not open.
    bool IsOpen(const std::string& file) const {
        char wanted[PATH_MAX];
        if (realpath(PathOf(file).c_str(), wanted) == nullptr) return false;
        DIR* dir = opendir("/proc/self/fd");
        if (dir == nullptr) return false;
        bool found = false;
        while (dirent* entry = readdir(dir)) {
            char target[PATH_MAX];
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            // readlink adds no terminator, so the string below is built from the returned length.
            const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
            if (length > 0 && std::string(target, static_cast<size_t>(length)) == wanted) found = true;
        }
        closedir(dir);
        return found;
    }
#endif

    std::string m_directory;
    std::string m_old;
    bool m_hadOld = false;
};

// Sends standard error to a file while it lives, so that LL_TRACE_DIR=- can be read back.
class CapturedStandardError {
public:
    explicit CapturedStandardError(const std::string& path) : m_path(path) {
        fflush(stderr);
        m_saved = dup(2);
        FILE* file = fopen(path.c_str(), "wb");
        // Descriptor 2 now refers to the file on its own account, so closing the stream below does
        // not end the redirection.
        dup2(fileno(file), 2);
        fclose(file);
    }
    ~CapturedStandardError() { Restore(); }
    void Restore() {
        // m_saved becomes -1 after the first restore, so an early call and the destructor's call
        // do not conflict.
        if (m_saved < 0) return;
        // Text still buffered in stderr must go out while descriptor 2 refers to the capture file.
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }

private:
    std::string m_path;
    int m_saved = -1;
};
