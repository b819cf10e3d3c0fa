// Threads on pthreads: CreateThread (suspended or not), ResumeThread, exit codes, waiting on a
// thread's end, priorities, thread and process ids, and the test hook that makes creation fail.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "Waitable.h"
#include "win32/Win32Testing.h"

namespace win32::detail {
namespace {

std::atomic<int> g_failThreadCreations{0};
std::atomic<DWORD> g_nextThreadId{1};

DWORD NewThreadId() {
    // Ids are never reused within the process, so an id that was unique while its thread lived
    // cannot be confused with a later thread's.
    return g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
}

thread_local DWORD t_threadId = 0;

// The real-time priority that THREAD_PRIORITY_TIME_CRITICAL maps to. The lowest SCHED_FIFO
// level already runs ahead of every ordinary thread; staying low keeps the kernel's own
// real-time threads (interrupt handling) ahead of ours.
constexpr int kTimeCriticalFifoPriority = 1;

// LL_NO_REALTIME=1 in the environment keeps every thread under the ordinary scheduler, for
// machines where a real-time thread is unwelcome even though the process could have one.
// Read once, at the first priority change.
bool RealtimeDisabled() {
    static const bool disabled = [] {
        const char* value = std::getenv("LL_NO_REALTIME");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return disabled;
}

bool IsValidPriority(int priority) {
    switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
        return true;
    default:
        return false;
    }
}

class ThreadObject : public WaitableObject, public std::enable_shared_from_this<ThreadObject> {
public:
    // A thread that CreateThread starts.
    ThreadObject(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended)
        : WaitableObject(Kind::kThread, true),
          m_start(start),
          m_parameter(parameter),
          m_id(NewThreadId()),
          m_suspendCount(suspended ? 1 : 0) {}

    // A thread that this layer did not start, adopted on its first use of GetCurrentThread().
    explicit ThreadObject(DWORD id)
        : WaitableObject(Kind::kThread, false), m_id(id), m_pthread(pthread_self()), m_alive(true) {}

    DWORD Id() const { return m_id; }

    // Creates the pthread. False (errno-style code in *error) when it cannot be created.
    bool Launch(SIZE_T stackSize, DWORD* error);

    DWORD Resume() {
        std::lock_guard<std::mutex> guard(m_lock);
        const DWORD previous = m_suspendCount;
        if (m_suspendCount > 0 && --m_suspendCount == 0) m_resumed.notify_one();
        return previous;
    }

    void SetPriority(int priority) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_priority = priority;
        // m_alive under m_lock: the pthread id of a detached thread that has ended may already
        // name another thread, so it is only used while the thread is known to run.
        if (m_alive) ApplyScheduling();
    }

    int Priority() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_priority;
    }

    DWORD ExitCode() {
        std::lock_guard<std::mutex> guard(ThreadEndLock());
        return m_exitCode;
    }

    // The thread's last act on its object: record the exit code and signal the end. self is
    // the thread's own reference, dropped under ThreadEndLock(), which a wait that has seen the
    // end passes through before it returns: once a waiter has seen the end the object is gone
    // unless a handle still holds it (LiveKernelObjects is exact).
    static void Finish(std::shared_ptr<ThreadObject> self, DWORD exitCode);

private:
    static void* Main(void* start);
    void ApplyScheduling();  // m_lock held

    const LPTHREAD_START_ROUTINE m_start = nullptr;
    const LPVOID m_parameter = nullptr;
    const DWORD m_id;

    // Guarded by m_lock.
    std::mutex m_lock;
    std::condition_variable m_resumed;
    DWORD m_suspendCount = 0;
    pthread_t m_pthread{};
    bool m_alive = false;  // m_pthread names this thread
    int m_priority = THREAD_PRIORITY_NORMAL;
    bool m_realtime = false;  // SCHED_FIFO was applied

    // Guarded by ThreadEndLock().
    DWORD m_exitCode = STILL_ACTIVE;
};

// The calling thread's object from its start until its end is signalled; the thread's end
// record (below) holds the reference, so a raw pointer is enough here.
thread_local ThreadObject* t_current = nullptr;

// What a thread's end signals, kept until the thread's thread-local destructors have run: a
// waiter on the handle must find everything the thread did over, including what those
// destructors do (the record pool's thread cache gives its records back in one). glibc runs
// the destructors of C++ thread_local objects before the destructors of pthread keys, so the
// end is signalled from the key's destructor.
struct ThreadEnd {
    std::shared_ptr<ThreadObject> object;
    DWORD exitCode = 0;
};

void SignalThreadEnd(void* end) {
    std::unique_ptr<ThreadEnd> own(static_cast<ThreadEnd*>(end));
    t_current = nullptr;
    ThreadObject::Finish(std::move(own->object), own->exitCode);
}

pthread_key_t ThreadEndKey() {
    static const pthread_key_t key = [] {
        pthread_key_t created;
        if (pthread_key_create(&created, &SignalThreadEnd) != 0) std::abort();
        return created;
    }();
    return key;
}

// Hands the end over to the key; false when the key cannot hold it (no memory for the
// thread's key data), and the caller signals the end itself.
bool SignalEndAtThreadExit(ThreadEnd* end) {
    return pthread_setspecific(ThreadEndKey(), end) == 0;
}

// Adopted threads: the object lives until the thread exits. Their start lies outside this
// layer, so the end is handed to the key from a thread_local destructor. The main thread's
// thread_local destructors run from exit(), where no key destructor follows: it ends there.
struct Adoption {
    std::shared_ptr<ThreadObject> object;
    ~Adoption() {
        if (!object) return;
        auto end = std::make_unique<ThreadEnd>(ThreadEnd{std::move(object), 0});
        if (gettid() != getpid() && SignalEndAtThreadExit(end.get())) {
            end.release();
            return;
        }
        ThreadObject::Finish(std::move(end->object), 0);
    }
};
thread_local Adoption t_adoption;

void ThreadObject::ApplyScheduling() {
    const bool wantRealtime = m_priority == THREAD_PRIORITY_TIME_CRITICAL && !RealtimeDisabled();
    if (wantRealtime && !m_realtime) {
        sched_param param{};
        param.sched_priority = kTimeCriticalFifoPriority;
        // Without the right to real-time scheduling this fails with EPERM; the priority is still
        // recorded and reported, which is all the callers rely on.
        m_realtime = pthread_setschedparam(m_pthread, SCHED_FIFO, &param) == 0;
    } else if (!wantRealtime && m_realtime) {
        sched_param param{};
        param.sched_priority = 0;
        if (pthread_setschedparam(m_pthread, SCHED_OTHER, &param) == 0) m_realtime = false;
    }
}

struct StartBlock {
    std::shared_ptr<ThreadObject> object;
};

bool ThreadObject::Launch(SIZE_T stackSize, DWORD* error) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    // Nobody joins: the end is reported through the object, which outlives the pthread.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // A new thread starts at normal priority, as on Windows, whatever its creator runs at:
    // pthreads would otherwise inherit the SCHED_FIFO of a time-critical creator while the
    // recorded priority says normal.
    int creatorPolicy = SCHED_OTHER;
    sched_param creatorParam{};
    if (pthread_getschedparam(pthread_self(), &creatorPolicy, &creatorParam) == 0 &&
        creatorPolicy != SCHED_OTHER) {
        sched_param normal{};
        normal.sched_priority = 0;
        pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attributes, SCHED_OTHER);
        pthread_attr_setschedparam(&attributes, &normal);
    }
    if (stackSize != 0) {
        const SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
        SIZE_T size = (stackSize + page - 1) / page * page;
        if (size < static_cast<SIZE_T>(PTHREAD_STACK_MIN)) size = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&attributes, size);
    }
    auto* start = new StartBlock{shared_from_this()};
    int result;
    {
        // Held across pthread_create so that m_pthread is written before a priority change
        // reads it, and the new thread cannot mark itself ended before m_alive is set.
        std::lock_guard<std::mutex> guard(m_lock);
        result = pthread_create(&m_pthread, &attributes, &ThreadObject::Main, start);
        m_alive = result == 0;
    }
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete start;
        *error = result == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER;
        return false;
    }
    return true;
}

void* ThreadObject::Main(void* startBlock) {
    std::shared_ptr<ThreadObject> self = std::move(static_cast<StartBlock*>(startBlock)->object);
    delete static_cast<StartBlock*>(startBlock);
    t_threadId = self->m_id;
    t_current = self.get();
    {
        std::unique_lock<std::mutex> lock(self->m_lock);
        self->m_resumed.wait(lock, [&] { return self->m_suspendCount == 0; });
    }
    auto end = std::make_unique<ThreadEnd>(ThreadEnd{self, 0});
    end->exitCode = self->m_start(self->m_parameter);
    self.reset();
    if (SignalEndAtThreadExit(end.get())) {
        end.release();
    } else {
        t_current = nullptr;
        Finish(std::move(end->object), end->exitCode);
    }
    return nullptr;
}

void ThreadObject::Finish(std::shared_ptr<ThreadObject> self, DWORD exitCode) {
    {
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_alive = false;
    }
    std::lock_guard<std::mutex> guard(ThreadEndLock());
    self->m_exitCode = exitCode;
    self->Signal();
    self.reset();
}

std::shared_ptr<ThreadObject> ThreadFromHandle(HANDLE handle) {
    std::shared_ptr<ThreadObject> thread = HandleObjectAs<ThreadObject>(handle);
    if (!thread) SetLastError(ERROR_INVALID_HANDLE);
    return thread;
}

}  // namespace

std::shared_ptr<KernelObject> CurrentThreadObject() {
    if (t_current != nullptr) return t_current->shared_from_this();
    if (!t_adoption.object) t_adoption.object = std::make_shared<ThreadObject>(GetCurrentThreadId());
    return t_adoption.object;
}

}  // namespace win32::detail

using namespace win32::detail;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES /*attributes*/, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD threadId) {
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int failures = g_failThreadCreations.load();
    while (failures > 0 &&
           !g_failThreadCreations.compare_exchange_weak(failures, failures - 1)) {
    }
    if (failures > 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto thread = std::make_shared<ThreadObject>(start, parameter, (flags & CREATE_SUSPENDED) != 0);
    // The handle first: a thread that is running must never be reported as not created.
    HANDLE handle = MakeHandle(thread);
    if (handle == nullptr) return nullptr;  // the handle table is full; MakeHandle said so
    DWORD error = ERROR_SUCCESS;
    if (!thread->Launch(stackSize, &error)) {
        ReleaseHandle(handle);
        SetLastError(error);
        return nullptr;
    }
    if (threadId != nullptr) *threadId = thread->Id();
    return handle;
}

DWORD ResumeThread(HANDLE handle) {
    std::shared_ptr<ThreadObject> thread = ThreadFromHandle(handle);
    if (!thread) return static_cast<DWORD>(-1);
    return thread->Resume();
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    std::shared_ptr<ThreadObject> thread = ThreadFromHandle(handle);
    if (!thread) return FALSE;
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = thread->ExitCode();
    return TRUE;
}

DWORD GetThreadId(HANDLE handle) {
    std::shared_ptr<ThreadObject> thread = ThreadFromHandle(handle);
    return thread ? thread->Id() : 0;
}

BOOL SetThreadPriority(HANDLE handle, int priority) {
    std::shared_ptr<ThreadObject> thread = ThreadFromHandle(handle);
    if (!thread) return FALSE;
    if (!IsValidPriority(priority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    thread->SetPriority(priority);
    return TRUE;
}

int GetThreadPriority(HANDLE handle) {
    std::shared_ptr<ThreadObject> thread = ThreadFromHandle(handle);
    if (!thread) return THREAD_PRIORITY_ERROR_RETURN;
    return thread->Priority();
}

BOOL SetThreadPriorityBoost(HANDLE handle, BOOL /*disablePriorityBoost*/) {
    // The Linux schedulers have no dynamic boost to switch off.
    return ThreadFromHandle(handle) ? TRUE : FALSE;
}

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

DWORD GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = NewThreadId();
    return t_threadId;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

void win32_testing::FailNextThreadCreations(int count) {
    g_failThreadCreations.store(count < 0 ? 0 : count);
}
