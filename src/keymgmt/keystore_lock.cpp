// The inter-process lock of a keystore pair: a flock on a lock file of the
// keystore's user beside the copies, taken without blocking and retried
// with a growing pause up to a fixed bound, so that neither another user
// nor a stuck process can hang an operation for ever.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "keymgmt/internal.h"
#include "kestrel/log.h"
#include "sys/fd.h"

namespace kestrel::keymgmt {
namespace {

constexpr int kShippedWaitMs = KESTREL_KEYMGMT_LOCK_WAIT_SEC * 1000;
std::atomic<int> g_waitMs{kShippedWaitMs};

constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(50);

[[nodiscard]] int Fail(int err)
{
    LogMsg(KESTREL_LOG_ERROR, "Lock the keystore directory failed, errno = %d.", err);
    return KESTREL_KEYMGMT_FAILED;
}

// OpenLockFile opens the lock file, or creates it exclusively when it is
// missing (a racing creator's file is then opened). -1 with errno set.
[[nodiscard]] int OpenLockFile(const std::string &path)
{
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.c_str(), kFlags);
        if (fd >= 0 || errno != ENOENT) {
            return sys::MoveAboveStdio(fd);
        }
        const int created = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
        if (created >= 0) {
            // Exactly 0600 whatever the umask.
            if (::fchmod(created, 0600) != 0) {
                const int err = errno;
                (void)::close(created);
                errno = err;
                return -1;
            }
            return sys::MoveAboveStdio(created);
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

}  // namespace

void SetLockWaitForTest(int milliseconds) noexcept
{
    g_waitMs.store(milliseconds > 0 ? milliseconds : kShippedWaitMs);
}

int LockWaitMilliseconds() noexcept
{
    return g_waitMs.load();
}

int32_t KeystoreLock::Acquire(const char *mainKsf, bool forWrite)
{
    Release();
    const std::string path = std::string(mainKsf) + KESTREL_KEYMGMT_LOCK_SUFFIX;
    UniqueFd fd(OpenLockFile(path));
    if (!fd) {
        const int err = errno;
        if (!forWrite && err == EROFS) {
            // Nothing can write a keystore on a read-only mount.
            return 0;
        }
        if (err == ENOENT || err == ENOTDIR) {
            // No directory: no keystore to guard, and the component's
            // open of the pair refuses.
            return 0;
        }
        return Fail(err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return Fail(errno);
    }
    // Another user's file under the name could be held by that user.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return Fail(EPERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LockWaitMilliseconds());
    auto pause = kFirstPause;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            break;
        }
        const int err = errno;
        if (err != EWOULDBLOCK && err != EINTR) {
            return Fail(err);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return Fail(EWOULDBLOCK);
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
    fd_ = std::move(fd);
    return 0;
}

void KeystoreLock::Release()
{
    if (fd_) {
        (void)::flock(fd_.get(), LOCK_UN);
        fd_.reset();
    }
}

}  // namespace kestrel::keymgmt
