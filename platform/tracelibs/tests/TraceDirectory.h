#pragma once
// Helpers of the sink tests: a fresh trace directory named by LL_TRACE_DIR for each test, and
// reading back what landed in it.

#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

class TraceDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "trace_test_XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_directory = pattern;
        const char* old = getenv("LL_TRACE_DIR");
        m_hadOld = old != nullptr;
        if (m_hadOld) m_old = old;
        setenv("LL_TRACE_DIR", m_directory.c_str(), 1);
    }
    void TearDown() override {
        if (DIR* dir = opendir(m_directory.c_str())) {
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") unlink((m_directory + "/" + name).c_str());
            }
            closedir(dir);
        }
        rmdir(m_directory.c_str());
        if (m_hadOld) {
            setenv("LL_TRACE_DIR", m_old.c_str(), 1);
        } else {
            unsetenv("LL_TRACE_DIR");
        }
    }

    std::string PathOf(const std::string& file) const { return m_directory + "/" + file; }
    bool Exists(const std::string& file) const { return access(PathOf(file).c_str(), F_OK) == 0; }
    std::string Contents(const std::string& file) const {
        std::ifstream in(PathOf(file), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> Lines(const std::string& file) const {
        std::vector<std::string> lines;
        std::istringstream in(Contents(file));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Whether this process holds the file open.
    bool IsOpen(const std::string& file) const {
        char wanted[PATH_MAX];
        if (realpath(PathOf(file).c_str(), wanted) == nullptr) return false;
        DIR* dir = opendir("/proc/self/fd");
        if (dir == nullptr) return false;
        bool found = false;
        while (dirent* entry = readdir(dir)) {
            char target[PATH_MAX];
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
            if (length > 0 && std::string(target, static_cast<size_t>(length)) == wanted) found = true;
        }
        closedir(dir);
        return found;
    }

    std::string m_directory;
    std::string m_old;
    bool m_hadOld = false;
};

// Sends standard error to a file while it lives, so that LL_TRACE_DIR=- can be read back.
class CapturedStandardError {
public:
    explicit CapturedStandardError(const std::string& path) : m_path(path) {
        fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        FILE* file = fopen(path.c_str(), "w");
        dup2(fileno(file), STDERR_FILENO);
        fclose(file);
    }
    ~CapturedStandardError() { Restore(); }
    void Restore() {
        if (m_saved < 0) return;
        fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        m_saved = -1;
    }

private:
    std::string m_path;
    int m_saved = -1;
};
