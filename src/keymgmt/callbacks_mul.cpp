// The callbacks that differ in the table of a private component instance:
// process locks on System V semaphores, and the log and event slots.
//
// A semaphore set outlives the process that made it and its key (thread id
// plus a constant) is easy to guess, so a set is only ever used when the
// effective user owns it, and never with permissions wider than 0600: a
// set another user could operate on would let that user hold the lock
// forever or raise its value and break the exclusion.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

#include "keymgmt/internal.h"
#include "kestrel/keymgmt.h"
#include "kestrel/log.h"
#include "log/guard.h"

namespace kestrel::keymgmt {
namespace {

constexpr int kSemMode = 0600;
// A set can vanish between the failed exclusive create and the attach (its
// owner destroyed it): create again, a few times at most.
constexpr int kCreateAttempts = 3;

// semctl's fourth argument, which callers must define themselves.
union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// MarkInitialised performs one operation that leaves the value as it is, so
// that the set's sem_otime is no longer 0: a set whose otime is 0 was never
// operated on, and so is held by nobody.
[[nodiscard]] bool MarkInitialised(int id)
{
    struct sembuf ops[2] = {};
    ops[0].sem_op = 1;
    ops[1].sem_op = -1;
    ops[0].sem_flg = ops[1].sem_flg = IPC_NOWAIT;
    return ::semop(id, ops, 2) == 0;
}

// Initialise gives a set the free value 1 and marks it initialised.
[[nodiscard]] bool Initialise(int id)
{
    SemArg arg{};
    arg.val = 1;
    KESTREL_LOG_ENSURE(::semctl(id, 0, SETVAL, arg) == 0, false, "set sem value errno={%d}", errno);
    KESTREL_LOG_ENSURE(MarkInitialised(id), false, "set sem value errno={%d}", errno);
    return true;
}

// The lock bound in whole seconds, at least one (the set's times are
// seconds).
time_t BoundSeconds()
{
    return static_cast<time_t>((LockWaitMilliseconds() + 999) / 1000);
}

// kExists: the exclusive create found a set; kGone: the set to attach was
// removed meanwhile.
enum class Outcome { kOk, kFailed, kExists, kGone };

// CreateSet makes a new set for key with value 1.
Outcome CreateSet(key_t key, int *id)
{
    const int created = ::semget(key, 1, IPC_CREAT | IPC_EXCL | kSemMode);
    if (created < 0) {
        if (errno == EEXIST) {
            return Outcome::kExists;
        }
        LogMsg(KESTREL_LOG_ERROR, "create sem error errno = {%d}", errno);
        return Outcome::kFailed;
    }
    LogMsg(KESTREL_LOG_INFO, "create process lock for 0x%x", static_cast<unsigned>(key));
    LogMsg(KESTREL_LOG_INFO, "create sem");
    if (!Initialise(created)) {
        // A set left at 0 would block every later user of the key.
        (void)::semctl(created, 0, IPC_RMID);
        return Outcome::kFailed;
    }
    *id = created;
    return Outcome::kOk;
}

// AwaitInitialised handles a set nobody ever operated on: its creator may
// be initialising it now, or may have been killed before it could. A set
// that is still uninitialised once it is older than the lock bound is
// initialised here (nobody holds a set that was never operated on).
Outcome AwaitInitialised(int id, struct semid_ds *ds)
{
    SemArg arg{};
    arg.buf = ds;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (ds->sem_otime != 0) {
            return Outcome::kOk;
        }
        if (::time(nullptr) - ds->sem_ctime >= BoundSeconds()) {
            LogMsg(KESTREL_LOG_WARN, "sem was left uninitialised, initialise it");
            return Initialise(id) ? Outcome::kOk : Outcome::kFailed;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
        if (::semctl(id, 0, IPC_STAT, arg) != 0) {
            if (errno == EIDRM || errno == EINVAL) {
                return Outcome::kGone;
            }
            LogMsg(KESTREL_LOG_ERROR, "get sem errno = {%d}", errno);
            return Outcome::kFailed;
        }
    }
}

// AttachSet uses the existing set of key when the effective user owns it,
// tightening wider permissions to 0600; its value is left as it is.
Outcome AttachSet(key_t key, int *id)
{
    LogMsg(KESTREL_LOG_INFO, "create process lock for 0x%x", static_cast<unsigned>(key));
    const int found = ::semget(key, 1, kSemMode);
    if (found < 0) {
        if (errno == ENOENT) {
            return Outcome::kGone;
        }
        LogMsg(KESTREL_LOG_ERROR, "get sem errno = {%d}", errno);
        return Outcome::kFailed;
    }
    struct semid_ds ds {};
    SemArg arg{};
    arg.buf = &ds;
    if (::semctl(found, 0, IPC_STAT, arg) != 0) {
        if (errno == EIDRM || errno == EINVAL) {
            return Outcome::kGone;
        }
        LogMsg(KESTREL_LOG_ERROR, "get sem errno = {%d}", errno);
        return Outcome::kFailed;
    }
    // The creator keeps control of a set through cuid after giving it away
    // with IPC_SET: both must be the effective user.
    KESTREL_LOG_ENSURE(ds.sem_perm.uid == ::geteuid() && ds.sem_perm.cuid == ::geteuid(), Outcome::kFailed,
                       "get sem errno = {%d}", EPERM);
    if ((ds.sem_perm.mode & 0777) != kSemMode) {
        // Left by an older process that made its sets world-accessible.
        ds.sem_perm.mode = static_cast<unsigned short>((ds.sem_perm.mode & ~0777U) | kSemMode);
        KESTREL_LOG_ENSURE(::semctl(found, 0, IPC_SET, arg) == 0, Outcome::kFailed, "get sem errno = {%d}", errno);
    }
    if (const Outcome o = AwaitInitialised(found, &ds); o != Outcome::kOk) {
        return o;
    }
    LogMsg(KESTREL_LOG_INFO, "process lock created");
    *id = found;
    return Outcome::kOk;
}

[[nodiscard]] bool OpenSet(key_t key, int *id)
{
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        Outcome o = CreateSet(key, id);
        if (o == Outcome::kExists) {
            o = AttachSet(key, id);
        }
        if (o != Outcome::kGone) {
            return o == Outcome::kOk;
        }
    }
    LogMsg(KESTREL_LOG_ERROR, "get sem errno = {%d}", ENOENT);
    return false;
}

// SemStep adds delta to semaphore 0 with undo. A wait (delta < 0) is
// bounded by the lock bound, kept across signals; it then fails with
// errno EAGAIN.
[[nodiscard]] bool SemStep(int id, short delta)
{
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LockWaitMilliseconds());
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            errno = EAGAIN;
            return false;
        }
        struct timespec wait {};
        wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
        if (::semtimedop(id, &op, 1, &wait) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace
}  // namespace kestrel::keymgmt

extern "C" {

bool CallbackCreateProcLockMul(const void *userData, void **lock)
{
    KESTREL_LOG_ENSURE(lock != nullptr, false, "pSem is NULL");
    KESTREL_LOG_ENSURE(userData != nullptr, false, "userData is NULL");
    if (*lock != nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "pSem already exist");
        // The old holder is ours to free; its set may still serve others.
        std::free(*lock);
        *lock = nullptr;
    }
    auto *holder = static_cast<int *>(std::malloc(sizeof(int)));
    KESTREL_LOG_ENSURE(holder != nullptr, false, "Failed to get memory");
    uint32_t key = 0;
    std::memcpy(&key, userData, sizeof key);
    int id = -1;
    if (!kestrel::keymgmt::OpenSet(static_cast<key_t>(key), &id)) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to CreateSem");
        std::free(holder);
        return false;
    }
    *holder = id;
    *lock = holder;
    return true;
}

void CallbackDestroyProcLockMul(void *lock)
{
    if (lock == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "pSem is NULL");
        return;
    }
    auto *holder = static_cast<int *>(lock);
    if (*holder < 0) {
        LogMsg(KESTREL_LOG_ERROR, "Invalid sem");
        return;
    }
    if (::semctl(*holder, 0, IPC_RMID) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "delete sem value errno={%d}", errno);
    }
    std::free(holder);
}

int CallbackProcLockMul(void *lock)
{
    KESTREL_LOG_ENSURE(lock != nullptr, -1, "pSem is NULL");
    KESTREL_LOG_ENSURE(kestrel::keymgmt::SemStep(*static_cast<int *>(lock), -1), -1, "add sem proc lock failed");
    return 0;
}

int CallbackProcUnlockMul(void *lock)
{
    KESTREL_LOG_ENSURE(lock != nullptr, -1, "pSem is NULL");
    KESTREL_LOG_ENSURE(kestrel::keymgmt::SemStep(*static_cast<int *>(lock), 1), -1,
                       "failed to release sem proc lock failed");
    return 0;
}

void WriteLogCallbackMul(const void * /*unused*/, int level, const void *reserved1, const void *reserved2,
                         int reserved3, const char *text)
{
    TresorLogFunc(level, reserved1, reserved2, reserved3, text);
}

void RecvNotifyMul(void) {}

void DoEventsMul(void) {}

void RegFunCallbackMul(void *table)
{
    if (table == nullptr) {
        return;
    }
    auto *t = static_cast<TresorCallbackTable *>(table);
    // The slots both tables share, then the process-lock and log slots of
    // a private instance.
    kestrel::keymgmt::FillSingleInstanceTable(t);
    t->createProcLock.withData = CallbackCreateProcLockMul;
    t->destroyProcLock = CallbackDestroyProcLockMul;
    t->procLock = CallbackProcLockMul;
    t->procUnlock = CallbackProcUnlockMul;
    t->log.withData = WriteLogCallbackMul;
    t->recvNotify = RecvNotifyMul;
    t->doEvents = DoEventsMul;
}

}  // extern "C"
