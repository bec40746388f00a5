// The callbacks the key-management component does its file, lock, clock
// and log work through, and the single-instance table that hands them
// over. The entropy pair lives in entropy_callbacks.cpp.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique.h"
#include "keymgmt/internal.h"
#include "kestrel/log.h"
#include "log/guard.h"
#include "sys/exists.h"
#include "sys/fd.h"

namespace kestrel::keymgmt {

namespace {

[[nodiscard]] bool NewMutex(void **handle)
{
    if (handle == nullptr) {
        return false;
    }
    auto *m = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
    if (m == nullptr || pthread_mutex_init(m, nullptr) != 0) {
        std::free(m);
        *handle = nullptr;
        return false;
    }
    *handle = m;
    return true;
}

// The mutex must be unlocked and have no waiters, since POSIX leaves destroying a locked mutex
// undefined. A null handle is ignored.
void FreeMutex(void *handle)
{
    if (handle == nullptr) {
        return;
    }
    auto *m = static_cast<pthread_mutex_t *>(handle);
    (void)pthread_mutex_destroy(m);
    std::free(m);
}

[[nodiscard]] int LockMutex(void *handle)
{
    return handle == nullptr ? EINVAL : pthread_mutex_lock(static_cast<pthread_mutex_t *>(handle));
}

[[nodiscard]] int UnlockMutex(void *handle)
{
    return handle == nullptr ? EINVAL : pthread_mutex_unlock(static_cast<pthread_mutex_t *>(handle));
}

}  // namespace

// RegFunCallbackMul also starts from this table and then overwrites the process-lock, log, notify
// and event slots, so a change to any other slot reaches both kinds of instance. The pointer is
// dereferenced unchecked.
void FillSingleInstanceTable(TresorCallbackTable *t)
{
    t->fopenFn = FopenCallback;
    t->fcloseFn = FcloseCallback;
    t->freadFn = FreadCallback;
    t->fwriteFn = FwriteCallback;
    t->fflushFn = FflushCallback;
    t->fremoveFn = FremoveCallback;
    t->ftellFn = FtellCallback;
    t->fseekFn = FseekCallback;
    t->feofFn = FeofCallback;
    t->ferrnoFn = FerrnoCallback;
    t->fexistFn = FexistCallback;
    t->createLock = CreateLockCallback;
    t->destroyLock = DestroyLockCallback;
    t->lock = LockCallback;
    t->unlock = UnlockCallback;
    t->createProcLock.plain = CreateProcLockCallback;
    t->destroyProcLock = DestroyProcLockCallback;
    t->procLock = ProcLockCallback;
    t->procUnlock = ProcUnlockCallback;
    t->log.plain = TresorLogFunc;
    t->recvNotify = RecvNotify;
    t->doEvents = DoEvents;
    t->getEntropy = GetEntropyCallback;
    t->cleanupEntropy = CleanupEntropyCallback;
    t->gmTime = GmTimeSafeCallback;
}

}  // namespace kestrel::keymgmt

extern "C" {

FILE *FopenCallback(const char *path, int mode)
{
    if (path == nullptr || path[0] == '\0') {
        return nullptr;
    }
    int flags = 0;
    const char *streamMode = nullptr;
    switch (mode) {
    case TRESOR_FILE_READ:
        flags = O_RDONLY;
        streamMode = "rb";
        break;
    case TRESOR_FILE_WRITE:
        // Truncated only once the file is known to be ours.
        flags = O_WRONLY | O_CREAT;
        streamMode = "wb";
        break;
    case TRESOR_FILE_UPDATE:
        flags = O_RDWR;
        streamMode = "rb+";
        break;
    default:
        return nullptr;
    }
    // A name that cannot be examined counts as there: it is never given
    // the new-file treatment below.
    const bool existed = kestrel::sys::Examine(path) != kestrel::sys::Presence::kAbsent;
    // Non-blocking, so a FIFO planted under the name cannot stall the open.
    kestrel::UniqueFd fd(
        kestrel::sys::MoveAboveStdio(::open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600)));
    KESTREL_LOG_ENSURE(fd, nullptr, "Failed to open ksf file, errno = %d.", errno);
    struct stat st {};
    KESTREL_LOG_ENSURE(::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid(), nullptr,
                       "Ksf file is not a regular file of the user.");
    // A second name on the inode may be anyone's file: writing through it
    // would destroy that file. Reading such a copy does no harm.
    KESTREL_LOG_ENSURE(mode == TRESOR_FILE_READ || st.st_nlink <= 1, nullptr,
                       "Ksf file has more than one link, it is not written.");
    const int fl = ::fcntl(fd.get(), F_GETFL);
    KESTREL_LOG_ENSURE(fl >= 0 && ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) == 0, nullptr,
                       "Failed to open ksf file, errno = %d.", errno);
    KESTREL_LOG_ENSURE(mode != TRESOR_FILE_WRITE || ::ftruncate(fd.get(), 0) == 0, nullptr,
                       "Failed to open ksf file, errno = %d.", errno);
    if (!existed) {
        // Exactly 0600 whatever the umask, and a name that survives a crash.
        KESTREL_LOG_ENSURE(::fchmod(fd.get(), 0600) == 0 && kestrel::keymgmt::SyncParentDir(path), nullptr,
                           "Failed to open ksf file, errno = %d.", errno);
    }
    FILE *f = ::fdopen(fd.get(), streamMode);
    KESTREL_LOG_ENSURE(f != nullptr, nullptr, "Failed to fdopen ksf file, errno = %d.", errno);
    (void)fd.release();
    return f;
}

int FcloseCallback(FILE *stream)
{
    return stream == nullptr ? EOF : std::fclose(stream);
}

// Reads len bytes as a single item, so the result is 1 for a complete read and 0 otherwise: 40
// bytes left of a requested 64 gives 0, not 40.
int FreadCallback(void *buf, size_t len, FILE *stream)
{
    if (buf == nullptr || stream == nullptr || len == 0) {
        return 0;
    }
    return std::fread(buf, len, 1, stream) == 1 ? 1 : 0;
}

// All or nothing like FreadCallback. Success may only mean the bytes are buffered; FflushCallback
// pushes them to disk.
int FwriteCallback(const void *data, size_t len, FILE *stream)
{
    if (data == nullptr || stream == nullptr || len == 0) {
        return 0;
    }
    return std::fwrite(data, len, 1, stream) == 1 ? 1 : 0;
}

int FflushCallback(FILE *stream)
{
    if (stream == nullptr) {
        return EOF;
    }
    // fflush only reaches the kernel; the keystore promise needs the disk.
    if (std::fflush(stream) != 0 || ::fsync(::fileno(stream)) != 0) {
        return EOF;
    }
    return 0;
}

int FremoveCallback(const char *path)
{
    return path == nullptr ? -1 : std::remove(path);
}

long FtellCallback(FILE *stream)
{
    return stream == nullptr ? -1 : std::ftell(stream);
}

int FseekCallback(FILE *stream, long offset, int origin)
{
    return stream == nullptr ? -1 : std::fseek(stream, offset, origin);
}

// The return value is only the status; the answer goes through isEof. The indicator is set by a
// read that hit the end, not by merely standing there.
int FeofCallback(FILE *stream, int *isEof)
{
    if (stream == nullptr || isEof == nullptr) {
        return -1;
    }
    *isEof = std::feof(stream) != 0 ? 1 : 0;
    return 0;
}

// Yields the stream's error indicator, not an errno value.
int FerrnoCallback(FILE *stream)
{
    return stream == nullptr ? -1 : std::ferror(stream);
}

bool FexistCallback(const char *path)
{
    // Only "no such file" is absent: a copy that cannot be examined (EIO,
    // ENOMEM) may hold every key, and taking it for missing would let a new
    // keystore be written over it.
    return path != nullptr && path[0] != '\0' && kestrel::sys::Examine(path) != kestrel::sys::Presence::kAbsent;
}

bool CreateLockCallback(void **handle)
{
    return kestrel::keymgmt::NewMutex(handle);
}

void DestroyLockCallback(void *handle)
{
    kestrel::keymgmt::FreeMutex(handle);
}

int LockCallback(void *handle)
{
    return kestrel::keymgmt::LockMutex(handle);
}

int UnlockCallback(void *handle)
{
    return kestrel::keymgmt::UnlockMutex(handle);
}

// Uses the same in-process mutex as CreateLockCallback; the private instance's table puts a
// semaphore-based version in this slot.
bool CreateProcLockCallback(void **handle)
{
    return kestrel::keymgmt::NewMutex(handle);
}

void DestroyProcLockCallback(void *handle)
{
    kestrel::keymgmt::FreeMutex(handle);
}

int ProcLockCallback(void *handle)
{
    return kestrel::keymgmt::LockMutex(handle);
}

int ProcUnlockCallback(void *handle)
{
    return kestrel::keymgmt::UnlockMutex(handle);
}

void WriteLogCallback(void * /*unused*/, int level, const void *reserved1, const void *reserved2, int reserved3,
                      const char *text)
{
    TresorLogFunc(level, reserved1, reserved2, reserved3, text);
}

void RecvNotify(void) {}

void DoEvents(void) {}

// gmtime_r fills the caller's struct, so concurrent calls share no static buffer.
bool GmTimeSafeCallback(const time_t *t, struct tm *out)
{
    return t != nullptr && out != nullptr && ::gmtime_r(t, out) != nullptr;
}

// The table is zero-initialised first, so a slot that FillSingleInstanceTable does not set stays
// null. The registration result is returned unchanged.
uint64_t RegFunCallback(void)
{
    TresorCallbackTable table{};
    kestrel::keymgmt::FillSingleInstanceTable(&table);
    return VigilRegFuncEx(&table);
}

}  // extern "C"
