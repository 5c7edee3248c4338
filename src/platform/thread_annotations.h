#pragma once

// Which lock guards what, said in the code: clang checks these with
// -Wthread-safety; other compilers see nothing. The names follow clang's
// attributes (https://clang.llvm.org/docs/ThreadSafetyAnalysis.html).

#if defined(__clang__)
#define TOLVEK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOLVEK_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define TOLVEK_CAPABILITY(name) TOLVEK_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define TOLVEK_SCOPED_CAPABILITY TOLVEK_THREAD_ANNOTATION(scoped_lockable)
// A member or static read and written only with the lock held.
#define TOLVEK_GUARDED_BY(lock) TOLVEK_THREAD_ANNOTATION(guarded_by(lock))
// A function called only with the locks held.
#define TOLVEK_REQUIRES(...) TOLVEK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks and returns holding them.
#define TOLVEK_ACQUIRE(...) TOLVEK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that releases locks the caller holds.
#define TOLVEK_RELEASE(...) TOLVEK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that the analysis does not look into: it bridges to a lock that
// carries no annotations of its own.
#define TOLVEK_NO_THREAD_SAFETY_ANALYSIS TOLVEK_THREAD_ANNOTATION(no_thread_safety_analysis)
