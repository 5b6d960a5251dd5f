// Lock annotations over clang's thread-safety attributes. The clang builds
// check them (-Wthread-safety); other compilers see nothing. Each mutex
// names the data it guards with KES_GUARDED_BY, so a read or write made
// without the lock fails the clang build instead of waiting for a race.
#pragma once

#if defined(__clang__)
#define KES_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KES_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (base/mutex.h's Mutex).
#define KES_CAPABILITY(name) KES_THREAD_ANNOTATION(capability(name))
// An object that holds a lock for its lifetime (MutexLock).
#define KES_SCOPED_CAPABILITY KES_THREAD_ANNOTATION(scoped_lockable)
// Data read and written only with the lock held.
#define KES_GUARDED_BY(x) KES_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read and written only with the lock held.
#define KES_PT_GUARDED_BY(x) KES_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before (after) the named ones.
#define KES_ACQUIRED_BEFORE(...) KES_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KES_ACQUIRED_AFTER(...) KES_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds (does not hold) the lock.
#define KES_REQUIRES(...) KES_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KES_EXCLUDES(...) KES_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes (gives back) the lock.
#define KES_ACQUIRE(...) KES_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KES_RELEASE(...) KES_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KES_TRY_ACQUIRE(...) KES_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks at run time that the lock is held (or its caller knows it is).
#define KES_ASSERT_CAPABILITY(x) KES_THREAD_ANNOTATION(assert_capability(x))
// The function gives back a reference to the named lock.
#define KES_RETURN_CAPABILITY(x) KES_THREAD_ANNOTATION(lock_returned(x))
// Left out of the analysis: say why beside each use.
#define KES_NO_THREAD_SAFETY_ANALYSIS KES_THREAD_ANNOTATION(no_thread_safety_analysis)
