#pragma once
// Helpers of the platform tests: handles that close themselves, and threads (made with our
// own CreateThread) that run a lambda.

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "win32/Win32.h"
#include "win32/Win32Testing.h"

class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle = nullptr) : m_handle(handle) {}
    ~ScopedHandle() { Close(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    HANDLE get() const { return m_handle; }
    operator HANDLE() const { return m_handle; }
    void Close() {
        if (m_handle != nullptr) CloseHandle(m_handle);
        m_handle = nullptr;
    }

private:
    HANDLE m_handle;
};

inline HANDLE NewEvent(bool manualReset = false, bool initialState = false) {
    return CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
}

// Runs body on a new thread; its result is the thread's exit code. Null when creation failed
// (body is then never run).
inline DWORD WINAPI RunThreadBody(LPVOID parameter) {
    auto* own = static_cast<std::function<DWORD()>*>(parameter);
    const DWORD code = (*own)();
    delete own;
    return code;
}

inline HANDLE StartThread(std::function<DWORD()> body, DWORD flags = 0, DWORD* threadId = nullptr) {
    auto* task = new std::function<DWORD()>(std::move(body));
    HANDLE thread = CreateThread(nullptr, 0, &RunThreadBody, task, flags, threadId);
    if (thread == nullptr) delete task;
    return thread;
}

// Waits for the thread's end and closes its handle; the exit code, or WAIT_FAILED.
inline DWORD JoinThread(HANDLE thread) {
    DWORD code = WAIT_FAILED;
    if (WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0) return WAIT_FAILED;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code;
}

// Until count threads are asleep in a wait on handle; false if that has not happened within
// several seconds (the test then fails instead of hanging).
// A test that must see its waiters asleep needs the platform's own objects: the kernel's
// (Windows) do not tell how many wait on them.
#if defined(_WIN32)
#define SKIP_WITHOUT_WAITER_COUNTS() GTEST_SKIP() << "the kernel's events do not count their waiters"
#else
#define SKIP_WITHOUT_WAITER_COUNTS() (void)0
#endif

inline bool AwaitWaiters(HANDLE handle, long count) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (win32_testing::WaitersOn(handle) < count) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}
