#pragma once
// Two threads writing many long lines through one sink at once, and the check that every
// line arrived whole and each thread's lines in order.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

inline constexpr int kLinesPerThread = 2000;

// The text of line `index` of thread `thread`: long enough that a torn write would show.
inline std::wstring ConcurrentLineText(int thread, int index) {
    return L"thread " + std::to_wstring(thread) + L" line " + std::to_wstring(index) + L" " +
           std::wstring(300, static_cast<wchar_t>(L'a' + thread));
}

// write(thread, text) writes one line.
inline void WriteFromTwoThreads(const std::function<void(int, const std::wstring&)>& write) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&write, t] {
            for (int i = 0; i < kLinesPerThread; ++i) write(t, ConcurrentLineText(t, i));
        });
    }
    for (std::thread& thread : threads) thread.join();
}

inline void ExpectWholeLinesInOrder(const std::vector<std::string>& lines, const std::string& prefix) {
    int next[2] = {0, 0};
    for (const std::string& line : lines) {
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        int thread = -1;
        int index = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "thread %d line %d", &thread, &index), 2) << line;
        ASSERT_TRUE(thread == 0 || thread == 1) << line;
        ASSERT_EQ(index, next[thread]) << "thread " << thread << " out of order";
        const std::wstring expected = ConcurrentLineText(thread, index);
        ASSERT_EQ(line.substr(prefix.size()), std::string(expected.begin(), expected.end()));
        ++next[thread];
    }
    EXPECT_EQ(next[0], kLinesPerThread);
    EXPECT_EQ(next[1], kLinesPerThread);
}
