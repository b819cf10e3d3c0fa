#pragma once
// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety) reads these
// attributes; every other compiler sees nothing.
//
//   LL_CAPABILITY("name")    a type whose objects are locks (or a turn, or any other right to go on)
//   LL_SCOPED_CAPABILITY     a type whose objects hold a lock from construction to destruction
//   LL_GUARDED_BY(l)         a member that is read or written only with l held
//   LL_PT_GUARDED_BY(l)      a pointer whose target is read or written only with l held
//   LL_REQUIRES(l...)        a function called with l held, and returning with it held
//   LL_EXCLUDES(l...)        a function called without l (it takes l itself)
//   LL_ACQUIRE(l...)         a function that returns with l held, called without it
//   LL_RELEASE(l...)         a function called with l held that gives it up
//   LL_TRY_ACQUIRE(ok, l...) a function that holds l on return when it returned ok
//   LL_ACQUIRED_BEFORE(l...) a lock taken before l where both are held (the order)
//   LL_NO_THREAD_SAFETY_ANALYSIS  a function the analysis leaves alone (a lock it cannot follow)
//
// With no argument, ACQUIRE, RELEASE and TRY_ACQUIRE on a capability type's own member
// functions mean the object itself.

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define LL_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef LL_THREAD_ANNOTATION
#define LL_THREAD_ANNOTATION(x)
#endif

#define LL_CAPABILITY(name) LL_THREAD_ANNOTATION(capability(name))
#define LL_SCOPED_CAPABILITY LL_THREAD_ANNOTATION(scoped_lockable)
#define LL_GUARDED_BY(lock) LL_THREAD_ANNOTATION(guarded_by(lock))
#define LL_PT_GUARDED_BY(lock) LL_THREAD_ANNOTATION(pt_guarded_by(lock))
#define LL_REQUIRES(...) LL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LL_EXCLUDES(...) LL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LL_ACQUIRE(...) LL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LL_RELEASE(...) LL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define LL_TRY_ACQUIRE(...) LL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define LL_ACQUIRED_BEFORE(...) LL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define LL_NO_THREAD_SAFETY_ANALYSIS LL_THREAD_ANNOTATION(no_thread_safety_analysis)
