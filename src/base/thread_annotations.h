// Clang's thread-safety analysis: GUARDED_BY and friends are checked when the
// tree is built with clang and -Wthread-safety (the "threads" preset) and
// expand to nothing elsewhere. Mutex and MutexLock wrap std::mutex with the
// capability attributes the analysis needs (libstdc++'s have none).
#ifndef KESTREL_SRC_BASE_THREAD_ANNOTATIONS_H
#define KESTREL_SRC_BASE_THREAD_ANNOTATIONS_H

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KESTREL_TSA(x) __attribute__((x))
#else
#define KESTREL_TSA(x)
#endif

#define CAPABILITY(x) KESTREL_TSA(capability(x))
#define SCOPED_CAPABILITY KESTREL_TSA(scoped_lockable)
#define GUARDED_BY(x) KESTREL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KESTREL_TSA(pt_guarded_by(x))
#define REQUIRES(...) KESTREL_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KESTREL_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTREL_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KESTREL_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KESTREL_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KESTREL_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KESTREL_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTREL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTREL_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KESTREL_TSA(no_thread_safety_analysis)

namespace kestrel {

// Mutex is std::mutex with capability attributes. Any thread.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    std::mutex m_;
};

// MutexLock holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &m_;
};

}  // namespace kestrel

#endif  // KESTREL_SRC_BASE_THREAD_ANNOTATIONS_H
