// Critical sections: recursive, as on Windows, in the caller's opaque CRITICAL_SECTION.
//
// A plain (non-recursive) glibc mutex with the owner and the recursion count beside it; the
// owner's re-entry never touches the mutex. Every hand-over between threads goes through
// pthread_mutex_lock/unlock, so ThreadSanitizer sees each one. Against glibc's recursive mutex
// this costs a few nanoseconds more when nobody else wants the section, but a queue whose
// poster and reader take turns at its section was measured clearly faster on it.
//
// The mutex is glibc's adaptive kind: a thread that finds the section held spins briefly before
// it sleeps, as Windows' critical sections do (with four threads posting into one queue, the
// sleeps and wake-ups of a contended section were half of the time). Nothing spins beyond that.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "win32/Win32.h"

namespace {

struct Section {
    pthread_mutex_t mutex;
    // The thread inside, or 0. Written only by that thread (on entry and last leave) while it
    // holds mutex; read by any thread that enters. A thread finds its own id here only if it
    // wrote it itself and has not left, so a relaxed read is enough to tell a re-entry; any
    // other value sends it to the mutex.
    std::atomic<uintptr_t> owner;
    // Entries of the owner not yet left; touched only by the owner.
    unsigned long count;
};

static_assert(sizeof(Section) <= sizeof(CRITICAL_SECTION::opaque),
              "the section must fit the opaque storage of CRITICAL_SECTION");
static_assert(alignof(Section) <= alignof(CRITICAL_SECTION),
              "the opaque storage of CRITICAL_SECTION must be aligned for the section");
static_assert(std::atomic<uintptr_t>::is_always_lock_free, "the owner must be a plain word");

Section* SectionOf(LPCRITICAL_SECTION section) {
    return std::launder(reinterpret_cast<Section*>(section->opaque));
}

constexpr uintptr_t kNoOwner = 0;

// The calling thread's identity for the owner field: any value that is never 0 and differs
// between live threads will do. The thread pointer is read without a call where the compiler
// offers it (in glibc it is the same value as pthread_self()).
#if defined(__has_builtin)
#if __has_builtin(__builtin_thread_pointer)
#define WIN32_CS_THREAD_POINTER 1
#endif
#endif

inline uintptr_t Self() {
#if defined(WIN32_CS_THREAD_POINTER)
    return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
    return static_cast<uintptr_t>(pthread_self());
#endif
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    Section* s = new (section->opaque) Section;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&s->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    s->owner.store(kNoOwner, std::memory_order_relaxed);
    s->count = 0;
}

// The analysis cannot follow the section into its own mutex.
void EnterCriticalSection(LPCRITICAL_SECTION section) LL_NO_THREAD_SAFETY_ANALYSIS {
    Section* s = SectionOf(section);
    const uintptr_t self = Self();
    if (s->owner.load(std::memory_order_relaxed) == self) {
        ++s->count;
        return;
    }
    pthread_mutex_lock(&s->mutex);
    s->owner.store(self, std::memory_order_relaxed);
    s->count = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) LL_NO_THREAD_SAFETY_ANALYSIS {
    Section* s = SectionOf(section);
    const uintptr_t self = Self();
    if (s->owner.load(std::memory_order_relaxed) == self) {
        ++s->count;
        return TRUE;
    }
    if (pthread_mutex_trylock(&s->mutex) != 0) return FALSE;
    s->owner.store(self, std::memory_order_relaxed);
    s->count = 1;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) LL_NO_THREAD_SAFETY_ANALYSIS {
    Section* s = SectionOf(section);
    // A Leave by a thread that is not inside is a fault of the caller; it is ignored rather
    // than unlocking a mutex another thread holds.
    if (s->owner.load(std::memory_order_relaxed) != Self()) return;
    if (--s->count != 0) return;
    // Cleared before the unlock: the next owner writes its own id only after it has the mutex.
    s->owner.store(kNoOwner, std::memory_order_relaxed);
    pthread_mutex_unlock(&s->mutex);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    Section* s = SectionOf(section);
    pthread_mutex_destroy(&s->mutex);
    s->~Section();
}
