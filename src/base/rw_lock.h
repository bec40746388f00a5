// A reader/writer lock that gives a waiting writer priority: once a writer
// waits, no new reader gets in, so a writer waits only for the readers
// already inside, however many threads keep asking for the shared side.
// (The platform's shared mutex lets new readers pass a waiting writer, which
// can keep the writer out for as long as readers overlap.)
#ifndef KESTREL_SRC_BASE_RW_LOCK_H
#define KESTREL_SRC_BASE_RW_LOCK_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/thread_annotations.h"

namespace kestrel {

// RwLock: any thread; not recursive, on either side.
class CAPABILITY("mutex") RwLock {
public:
    RwLock() = default;
    RwLock(const RwLock &) = delete;
    RwLock &operator=(const RwLock &) = delete;

    void lock() ACQUIRE()
    {
        std::unique_lock<std::mutex> guard(m_);
        ++waitingWriters_;
        writerTurn_.wait(guard, [this] { return !writing_ && readers_ == 0; });
        --waitingWriters_;
        writing_ = true;
    }

    void unlock() RELEASE()
    {
        {
            std::lock_guard<std::mutex> guard(m_);
            writing_ = false;
        }
        // The next writer goes first; readers are let in only when none waits.
        writerTurn_.notify_one();
        readerTurn_.notify_all();
    }

    void lock_shared() ACQUIRE_SHARED()
    {
        std::unique_lock<std::mutex> guard(m_);
        readerTurn_.wait(guard, [this] { return !writing_ && waitingWriters_ == 0; });
        ++readers_;
    }

    void unlock_shared() RELEASE_SHARED()
    {
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(m_);
            last = --readers_ == 0;
        }
        if (last) {
            writerTurn_.notify_one();
        }
    }

private:
    std::mutex m_;
    std::condition_variable writerTurn_;
    std::condition_variable readerTurn_;
    uint32_t readers_ = 0;         // guarded by m_
    uint32_t waitingWriters_ = 0;  // guarded by m_
    bool writing_ = false;         // guarded by m_
};

// WriterLock holds an RwLock exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(RwLock &lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~WriterLock() RELEASE() { lock_.unlock(); }
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;

private:
    RwLock &lock_;
};

// ReaderLock holds an RwLock shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(RwLock &lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
    ~ReaderLock() RELEASE() { lock_.unlock_shared(); }
    ReaderLock(const ReaderLock &) = delete;
    ReaderLock &operator=(const ReaderLock &) = delete;

private:
    RwLock &lock_;
};

}  // namespace kestrel

#endif  // KESTREL_SRC_BASE_RW_LOCK_H
