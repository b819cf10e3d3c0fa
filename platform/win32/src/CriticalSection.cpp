// Critical sections: recursive, as on Windows, in the caller's opaque CRITICAL_SECTION.
//
// A plain glibc recursive mutex. An adaptive (spinning) mutex with the recursion counted
// beside it was measured slower here, both uncontended and with two threads contending.

#include <pthread.h>

#include <new>

#include "win32/Win32.h"

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque),
              "the mutex must fit the opaque storage of CRITICAL_SECTION");
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION),
              "the opaque storage of CRITICAL_SECTION must be aligned for the mutex");

pthread_mutex_t* MutexOf(LPCRITICAL_SECTION section) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(section->opaque));
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // The owner may enter again, as on Windows; every Enter needs its Leave.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (section->opaque) pthread_mutex_t, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(MutexOf(section)); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    return pthread_mutex_trylock(MutexOf(section)) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(MutexOf(section)); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_t* mutex = MutexOf(section);
    pthread_mutex_destroy(mutex);
    mutex->~pthread_mutex_t();
}
