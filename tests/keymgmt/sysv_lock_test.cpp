// The process locks of private instances, on real System V semaphore sets.
// Every set a test causes is removed by key when the test ends.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "keymgmt/internal.h"
#include "kestrel/keymgmt.h"
#include "support/child.h"
#include "support/log_capture.h"

namespace {

using kestrel::testing::LogCapture;
using kestrel::testing::RunInChild;
using kestrel::testing::StartChild;
using kestrel::testing::WaitChild;
using kestrel::testing::WaitUntil;

union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

int SetOf(uint32_t key)
{
    return ::semget(static_cast<key_t>(key), 0, 0);
}

int ValueOf(int id)
{
    return ::semctl(id, 0, GETVAL);
}

struct semid_ds StatOf(int id)
{
    struct semid_ds ds {};
    SemArg arg{};
    arg.buf = &ds;
    EXPECT_EQ(::semctl(id, 0, IPC_STAT, arg), 0) << errno;
    return ds;
}

int HolderId(void *lock)
{
    return *static_cast<int *>(lock);
}

// The waits below are for an event, and a loaded machine may take seconds to
// start a child and let it block: poll every 5 ms for at most 30 s.
constexpr kestrel::testing::Backoff kEvery5Ms{std::chrono::milliseconds(5), std::chrono::milliseconds(5)};

class SysvLockTest : public ::testing::Test {
protected:
    // NewKey returns a key no other run uses, and removes its set at the end.
    uint32_t NewKey()
    {
        static uint32_t counter = 0;
        const uint32_t key = 0x6b000000u ^ (static_cast<uint32_t>(::getpid()) << 6) ^ ++counter;
        keys_.push_back(key);
        RemoveSet(key);
        return key;
    }
    void TearDown() override
    {
        for (uint32_t key : keys_) {
            RemoveSet(key);
        }
    }
    static void RemoveSet(uint32_t key)
    {
        const int id = SetOf(key);
        if (id >= 0) {
            (void)::semctl(id, 0, IPC_RMID);
        }
    }
    // MakeSet creates a set for key with the given mode and value, as an
    // older process (or another user) would have left it.
    static int MakeSet(uint32_t key, int mode, int value)
    {
        const int id = ::semget(static_cast<key_t>(key), 1, IPC_CREAT | IPC_EXCL | mode);
        if (id >= 0) {
            SemArg arg{};
            arg.val = value;
            (void)::semctl(id, 0, SETVAL, arg);
            // One operation that keeps the value marks the set initialised.
            struct sembuf ops[2] = {};
            ops[0].sem_op = 1;
            ops[1].sem_op = -1;
            (void)::semop(id, ops, 2);
        }
        return id;
    }

    std::vector<uint32_t> keys_;
};

TEST_F(SysvLockTest, NewSetIsOwnerOnlyAndFreeAndDestroyRemovesIt)
{
    uint32_t key = NewKey();
    void *lock = nullptr;
    ASSERT_TRUE(CallbackCreateProcLockMul(&key, &lock));
    ASSERT_NE(lock, nullptr);
    const int id = HolderId(lock);
    EXPECT_EQ(SetOf(key), id);
    const struct semid_ds ds = StatOf(id);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.sem_perm.uid, ::geteuid());
    EXPECT_EQ(ds.sem_nsems, 1u);
    EXPECT_EQ(ValueOf(id), 1);

    EXPECT_EQ(CallbackProcLockMul(lock), 0);
    EXPECT_EQ(ValueOf(id), 0);
    EXPECT_EQ(CallbackProcUnlockMul(lock), 0);
    EXPECT_EQ(ValueOf(id), 1);

    CallbackDestroyProcLockMul(lock);
    EXPECT_LT(SetOf(key), 0);
    EXPECT_EQ(errno, ENOENT);
}

// A set left by an earlier process is shared, never reset: resetting the
// value of a held lock would let a second holder in.
TEST_F(SysvLockTest, AttachKeepsValueAndTightensWiderModes)
{
    const struct {
        int mode;
        int value;
    } cases[] = {{0600, 0}, {0600, 1}, {0666, 0}, {0644, 1}, {0660, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " value " << c.value);
        uint32_t key = NewKey();
        const int id = MakeSet(key, c.mode, c.value);
        ASSERT_GE(id, 0) << errno;
        LogCapture log;
        void *lock = nullptr;
        ASSERT_TRUE(CallbackCreateProcLockMul(&key, &lock));
        EXPECT_EQ(HolderId(lock), id);
        EXPECT_EQ(ValueOf(id), c.value);
        EXPECT_EQ(StatOf(id).sem_perm.mode & 0777, 0600u);
        EXPECT_TRUE(log.Has("process lock created"));
        std::free(lock);  // the set is removed by key
    }
}

TEST_F(SysvLockTest, SecondCreateInOccupiedSlotFreesOldHolderAndKeepsItsSet)
{
    uint32_t first = NewKey();
    uint32_t second = NewKey();
    void *lock = nullptr;
    ASSERT_TRUE(CallbackCreateProcLockMul(&first, &lock));
    const int firstId = HolderId(lock);
    ASSERT_EQ(CallbackProcLockMul(lock), 0);

    LogCapture log;
    // The old holder must be freed here (the sanitizer build sees a leak).
    ASSERT_TRUE(CallbackCreateProcLockMul(&second, &lock));
    EXPECT_TRUE(log.Has("pSem already exist"));
    EXPECT_EQ(HolderId(lock), SetOf(second));
    EXPECT_EQ(SetOf(first), firstId);
    EXPECT_EQ(ValueOf(firstId), 0);
    CallbackDestroyProcLockMul(lock);
}

TEST_F(SysvLockTest, RefusesMissingArguments)
{
    uint32_t key = NewKey();
    LogCapture log;
    void *lock = nullptr;
    EXPECT_FALSE(CallbackCreateProcLockMul(&key, nullptr));
    EXPECT_TRUE(log.Has("pSem is NULL"));
    log.Clear();
    EXPECT_FALSE(CallbackCreateProcLockMul(nullptr, &lock));
    EXPECT_TRUE(log.Has("userData is NULL"));
    EXPECT_EQ(lock, nullptr);
    EXPECT_LT(SetOf(key), 0);

    log.Clear();
    EXPECT_EQ(CallbackProcLockMul(nullptr), -1);
    EXPECT_EQ(CallbackProcUnlockMul(nullptr), -1);
    CallbackDestroyProcLockMul(nullptr);
    EXPECT_EQ(log.All(), (std::vector<std::string>{"pSem is NULL", "pSem is NULL", "pSem is NULL"}));
}

// A lock that cannot be taken is reported, so the component can stop
// instead of going on unlocked.
TEST_F(SysvLockTest, OperationsOnARemovedSetFail)
{
    uint32_t key = NewKey();
    void *lock = nullptr;
    ASSERT_TRUE(CallbackCreateProcLockMul(&key, &lock));
    RemoveSet(key);
    LogCapture log;
    EXPECT_EQ(CallbackProcLockMul(lock), -1);
    EXPECT_EQ(CallbackProcUnlockMul(lock), -1);
    EXPECT_EQ(log.All(),
              (std::vector<std::string>{"add sem proc lock failed", "failed to release sem proc lock failed"}));

    *static_cast<int *>(lock) = -1;
    CallbackDestroyProcLockMul(lock);  // keeps a holder with a negative id
    EXPECT_TRUE(log.Has("Invalid sem"));
    std::free(lock);
}

volatile sig_atomic_t g_signals = 0;
void CountSignal(int)
{
    g_signals = g_signals + 1;
}

TEST_F(SysvLockTest, WaitResumesAfterSignal)
{
    uint32_t key = NewKey();
    void *lock = nullptr;
    ASSERT_TRUE(CallbackCreateProcLockMul(&key, &lock));
    ASSERT_EQ(CallbackProcLockMul(lock), 0);
    const int id = HolderId(lock);

    const pid_t child = StartChild([key]() mutable {
        struct sigaction sa {};
        sa.sa_handler = CountSignal;  // no SA_RESTART: semop returns EINTR
        sigemptyset(&sa.sa_mask);
        if (::sigaction(SIGUSR1, &sa, nullptr) != 0) {
            return 2;
        }
        void *mine = nullptr;
        if (!CallbackCreateProcLockMul(&key, &mine)) {
            return 3;
        }
        const int rc = CallbackProcLockMul(mine);
        if (rc != 0) {
            return 4;
        }
        if (g_signals == 0) {
            return 5;
        }
        return CallbackProcUnlockMul(mine) == 0 ? 0 : 6;
    });
    ASSERT_GT(child, 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WaitUntil([id] { return ::semctl(id, 0, GETNCNT) == 1; }, std::chrono::seconds(30), kEvery5Ms))
            << "the child never waited";
        ASSERT_EQ(::kill(child, SIGUSR1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WaitUntil([id] { return ::semctl(id, 0, GETNCNT) == 1; }, std::chrono::seconds(30), kEvery5Ms));
    EXPECT_EQ(CallbackProcUnlockMul(lock), 0);
    const auto r = WaitChild(child, std::chrono::seconds(10));
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(ValueOf(id), 1);
    std::free(lock);
}

TEST_F(SysvLockTest, HolderKilledWithSigkillReleasesLock)
{
    uint32_t key = NewKey();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = StartChild([key, &ready]() mutable {
        void *mine = nullptr;
        if (!CallbackCreateProcLockMul(&key, &mine) || CallbackProcLockMul(mine) != 0) {
            return 1;
        }
        const char byte = 'L';
        (void)!::write(ready[1], &byte, 1);
        for (;;) {
            ::pause();
        }
    });
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    struct pollfd pfd {
        ready[0], POLLIN, 0
    };
    ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    const int id = SetOf(key);
    ASSERT_GE(id, 0);
    EXPECT_EQ(ValueOf(id), 0);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    const auto r = WaitChild(child, std::chrono::seconds(10));
    EXPECT_EQ(r.Signal(), SIGKILL);
    ASSERT_EQ(ValueOf(id), 1);  // else the lock below would wait forever

    void *lock = nullptr;
    ASSERT_TRUE(CallbackCreateProcLockMul(&key, &lock));
    EXPECT_EQ(CallbackProcLockMul(lock), 0);
    EXPECT_EQ(CallbackProcUnlockMul(lock), 0);
    CallbackDestroyProcLockMul(lock);
}

// A set of another user is not ours to use or to tighten, whatever its
// mode: root could, but must not.
TEST_F(SysvLockTest, SetOwnedByAnotherUserIsRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a set as another user";
    }
    constexpr uid_t kNobody = 65534;
    for (const int mode : {0600, 0666}) {
        SCOPED_TRACE(::testing::Message() << std::oct << mode);
        uint32_t key = NewKey();
        const auto made = RunInChild([key, mode] {
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                return 2;
            }
            return MakeSet(key, mode, 1) >= 0 ? 0 : 3;
        });
        ASSERT_EQ(made.ExitCode(), 0);
        const int id = SetOf(key);
        ASSERT_GE(id, 0);
        ASSERT_EQ(StatOf(id).sem_perm.uid, kNobody);

        LogCapture log;
        void *lock = nullptr;
        EXPECT_FALSE(CallbackCreateProcLockMul(&key, &lock));
        EXPECT_EQ(lock, nullptr);
        EXPECT_TRUE(log.Has("get sem errno = {1}"));
        EXPECT_TRUE(log.Has("Failed to CreateSem"));
        EXPECT_EQ(StatOf(id).sem_perm.mode & 0777, static_cast<unsigned>(mode));
        EXPECT_EQ(ValueOf(id), 1);
    }
}

// A creator that names us as owner with IPC_SET keeps control through
// cuid: it could leave the value at 0 (every user of the key waits) or
// raise it while we hold the lock. Such a set is refused.
TEST_F(SysvLockTest, SetGivenToUsByAnotherUserIsRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a set as another user";
    }
    constexpr uid_t kNobody = 65534;
    const uint32_t key = NewKey();
    const auto made = RunInChild([key] {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            return 2;
        }
        const int id = MakeSet(key, 0600, 0);
        struct semid_ds ds {};
        SemArg arg{};
        arg.buf = &ds;
        if (id < 0 || ::semctl(id, 0, IPC_STAT, arg) != 0) {
            return 3;
        }
        ds.sem_perm.uid = 0;
        ds.sem_perm.gid = 0;
        return ::semctl(id, 0, IPC_SET, arg) == 0 ? 0 : 4;
    });
    ASSERT_EQ(made.ExitCode(), 0);
    const int id = SetOf(key);
    ASSERT_GE(id, 0);
    ASSERT_EQ(StatOf(id).sem_perm.uid, 0u);
    ASSERT_EQ(StatOf(id).sem_perm.cuid, kNobody);
    LogCapture log;
    uint32_t k = key;
    void *lock = nullptr;
    EXPECT_FALSE(CallbackCreateProcLockMul(&k, &lock));
    EXPECT_EQ(lock, nullptr);
    EXPECT_TRUE(log.Has("get sem errno = {1}"));
}

// A creator killed between making a set and giving it its value leaves it
// at 0, never operated on. A younger set may be mid-initialisation by a
// live creator and is waited for; once older than the lock bound it is
// initialised by the next user. A held lock is waited for only up to the
// bound (shortened here).
TEST_F(SysvLockTest, AnUninitialisedSetIsRecoveredAndAWaitIsBounded)
{
    kestrel::keymgmt::SetLockWaitForTest(100);
    const uint32_t key = NewKey();
    const int id = ::semget(static_cast<key_t>(key), 1, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    ASSERT_EQ(ValueOf(id), 0);
    void *lock = nullptr;
    uint32_t k = key;
    ASSERT_TRUE(CallbackCreateProcLockMul(&k, &lock));
    EXPECT_EQ(HolderId(lock), id);
    EXPECT_EQ(ValueOf(id), 1);
    EXPECT_NE(StatOf(id).sem_otime, 0);

    ASSERT_EQ(CallbackProcLockMul(lock), 0);
    // Another holder of the same key waits at most the bound.
    const auto r = RunInChild([key] {
        uint32_t other = key;
        void *second = nullptr;
        if (!CallbackCreateProcLockMul(&other, &second)) {
            return 2;
        }
        const auto start = std::chrono::steady_clock::now();
        const int locked = CallbackProcLockMul(second);
        const auto waited = std::chrono::steady_clock::now() - start;
        return locked == -1 && waited >= std::chrono::milliseconds(100) ? 0 : 3;
    });
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(CallbackProcUnlockMul(lock), 0);
    kestrel::keymgmt::SetLockWaitForTest(0);
    CallbackDestroyProcLockMul(lock);
}

}  // namespace
