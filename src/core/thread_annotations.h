// Locking rules the compiler checks: clang's thread-safety analysis reads
// these attributes (-Wthread-safety) and reports a member read without the
// mutex that guards it, a helper called without the lock it needs, or a
// lock taken twice. Other compilers see nothing.
//
// GUARDED_BY(mu) on a member: read and written only with `mu` held.
// PT_GUARDED_BY(mu): the same for what a pointer member points to.
// REQUIRES(mu) on a function: the caller holds `mu`; EXCLUDES(mu): the
// caller does not (the function takes it). ACQUIRE/RELEASE mark functions
// that take or give back a lock; CAPABILITY marks a lock type and
// SCOPED_CAPABILITY a guard that holds one for its lifetime.

#ifndef KORVANE_CORE_THREAD_ANNOTATIONS_H_
#define KORVANE_CORE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVANE_THREAD_ANNOTATION(x)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) KORVANE_THREAD_ANNOTATION(guarded_by(x))
#endif

#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) KORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) \
  KORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) \
  KORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif

#ifndef REQUIRES
#define REQUIRES(...) \
  KORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) \
  KORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif

#ifndef ACQUIRE
#define ACQUIRE(...) KORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif

#ifndef RELEASE
#define RELEASE(...) KORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) \
  KORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif

#ifndef EXCLUDES
#define EXCLUDES(...) KORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) KORVANE_THREAD_ANNOTATION(assert_capability(x))
#endif

#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) KORVANE_THREAD_ANNOTATION(lock_returned(x))
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) KORVANE_THREAD_ANNOTATION(capability(x))
#endif

#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY KORVANE_THREAD_ANNOTATION(scoped_lockable)
#endif

#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS \
  KORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

#endif  // KORVANE_CORE_THREAD_ANNOTATIONS_H_
