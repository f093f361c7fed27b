#pragma once
// Which lock guards which data, written where the data is declared, and
// checked by clang's thread-safety analysis (-Wthread-safety): a read of a
// GUARDED_BY member without its lock, or a call of a REQUIRES function by a
// caller that does not hold what it requires, is a compile-time warning, which
// `make thread-safety-check` turns into an error. Under any other compiler the
// macros expand to nothing and the lock types below are plain wrappers.
//
// libstdc++'s std::mutex, std::shared_mutex and their lock guards carry no
// annotations, so the analysis cannot see a lock taken through them: lock
// shared state through Mutex / SharedMutex and the scoped locks below.
//
// The macros, as the analysis reads them:
//   CAPABILITY(name)        a class whose objects are locks (or roles);
//   SCOPED_CAPABILITY       a class that holds a lock for its own lifetime;
//   GUARDED_BY(c)           this data is read with c held (shared at least)
//                           and written with c held exclusively;
//   PT_GUARDED_BY(c)        the same for what this pointer points to;
//   ACQUIRED_BEFORE(c...), ACQUIRED_AFTER(c...)
//                           lock order between two locks (checked under
//                           -Wthread-safety-beta);
//   REQUIRES(c...), REQUIRES_SHARED(c...)
//                           the caller holds c (exclusively / at least
//                           shared) on entry and still on return;
//   ACQUIRE / RELEASE (and _SHARED)
//                           the function takes / lets go of c;
//   TRY_ACQUIRE(ok, c...)   takes c when it returns ok;
//   EXCLUDES(c...)          the caller must not hold c (the function takes it);
//   ASSERT_CAPABILITY(c)    from here on, the analysis takes c as held;
//   RETURN_CAPABILITY(c)    the function returns (a reference to) c;
//   NO_THREAD_SAFETY_ANALYSIS
//                           the function's body is not checked. Each use says
//                           why in a comment.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KRUNE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KRUNE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KRUNE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KRUNE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KRUNE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KRUNE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KRUNE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KRUNE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KRUNE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KRUNE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KRUNE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KRUNE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KRUNE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KRUNE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KRUNE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KRUNE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KRUNE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KRUNE_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) KRUNE_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) KRUNE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KRUNE_THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex the analysis can see.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // The std::mutex inside. A lock taken through it directly is invisible to
    // the analysis; MutexLock uses it for condition-variable waits.
    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

// A std::shared_mutex the analysis can see: exclusive for writers, shared
// for readers.
class CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }
    bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }

private:
    std::shared_mutex mutex_;
};

// Holds a Mutex from construction to destruction (std::lock_guard), or until
// unlock().
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Lets go before the end of the scope.
    void unlock() RELEASE() {
        mutex_.unlock();
        held_ = false;
    }

    // std::condition_variable's wait and wait_for with this lock, which must
    // be held: the mutex is let go while waiting and held again on return
    // (also when the wait throws), so for the analysis it stays held.
    void wait(std::condition_variable& condition) {
        waitWith([&](std::unique_lock<std::mutex>& native) { condition.wait(native); });
    }
    template <typename Rep, typename Period>
    void waitFor(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& timeout) {
        waitWith([&](std::unique_lock<std::mutex>& native) { condition.wait_for(native, timeout); });
    }

private:
    // Lends the held std::mutex to `wait` as a std::unique_lock and takes it
    // back, still locked, so that only this MutexLock ever unlocks it.
    template <typename Wait>
    void waitWith(Wait&& wait) {
        std::unique_lock<std::mutex> native(mutex_.native(), std::adopt_lock);
        struct GiveBack {
            std::unique_lock<std::mutex>& lock;
            ~GiveBack() { lock.release(); }
        } giveBack{native};
        wait(native);
    }

    Mutex& mutex_;
    bool held_ = true;
};

// Holds a SharedMutex exclusively from construction to destruction
// (std::unique_lock), or until unlock().
class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~WriterLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    void unlock() RELEASE() {
        mutex_.unlock();
        held_ = false;
    }

private:
    SharedMutex& mutex_;
    bool held_ = true;
};

// Holds a SharedMutex shared from construction to destruction
// (std::shared_lock).
class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
        mutex_.lock_shared();
    }
    ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex_;
};

// A role a thread plays rather than a lock it takes, such as "the thread that
// runs the statement": data only that thread touches is GUARDED_BY the role,
// and functions that touch it REQUIRE the role. Nothing is taken or released
// at run time.
class CAPABILITY("role") ThreadRole {
public:
    ThreadRole() = default;
    ThreadRole(const ThreadRole&) = delete;
    ThreadRole& operator=(const ThreadRole&) = delete;

    // The caller states that its thread plays the role; from here to the end
    // of the calling function the analysis takes the role as held. Nothing is
    // checked at run time: what keeps the role (for the statement thread, the
    // Python interpreter lock) is outside what the engine can see.
    void assertHeld() const ASSERT_CAPABILITY(this) {}
};
