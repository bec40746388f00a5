// Secure erase of files that held key material: seven overwriting passes
// (zeros, ones, then five of random bytes) and removal. It lives beside
// GetRandomNum, which its random passes draw from, although util.h
// declares it with the other file operations.
//
// The file is opened once and every pass is written through that one
// descriptor and synced before the next: passes written by name could land
// on another file swapped in between, and passes left in the page cache can
// be dropped by the unlink without ever reaching the blocks.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/secret.h"
#include "base/unique.h"
#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "log/guard.h"
#include "seedclient/internal.h"
#include "sys/exists.h"
#include "sys/fd.h"

namespace kestrel::seedclient {
namespace {

constexpr size_t kBlockSize = 4096;
constexpr int kPasses = 7;
constexpr int kRounds = 2;

// OpenForErase opens path for writing without following a link (anywhere
// on the path) or blocking on a FIFO; only a regular file is accepted.
[[nodiscard]] Status OpenForErase(const char *path, UniqueFd *fd, struct stat *st)
{
    KESTREL_LOG_ENSURE(!IsPathSymlink(path, KESTREL_LINK_MODE_MUST_EXIST), KESTREL_UTIL_ERR_OPEN,
                       "Secure erase: the file path is invalid.");
    UniqueFd opened(sys::MoveAboveStdio(::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)));
    KESTREL_LOG_ENSURE(opened, KESTREL_UTIL_ERR_OPEN, "Secure erase: open file failed, errno = %d.", errno);
    KESTREL_LOG_ENSURE(::fstat(opened.get(), st) == 0, KESTREL_UTIL_ERR_SIZE,
                       "Secure erase: get file size failed, errno = %d.", errno);
    KESTREL_LOG_ENSURE(S_ISREG(st->st_mode), KESTREL_UTIL_ERR_OPEN, "Secure erase: the file is not a regular file.");
    *fd = std::move(opened);
    return KESTREL_OK;
}

// WritePass writes the block over the first len bytes and syncs the data.
[[nodiscard]] Status WritePass(int fd, const uint8_t *block, uint64_t len)
{
    uint64_t offset = 0;
    while (offset < len) {
        const size_t chunk = len - offset < kBlockSize ? static_cast<size_t>(len - offset) : kBlockSize;
        const ssize_t n = ::pwrite(fd, block, chunk, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        KESTREL_LOG_ENSURE(n > 0, KESTREL_UTIL_ERR_WRITE, "Secure erase: write file failed, errno = %d.",
                           n < 0 ? errno : EIO);
        offset += static_cast<uint64_t>(n);
    }
    KESTREL_LOG_ENSURE(::fdatasync(fd) == 0, KESTREL_UTIL_ERR_WRITE, "Secure erase: sync file failed, errno = %d.",
                       errno);
    return KESTREL_OK;
}

[[nodiscard]] Status FillPattern(int pass, SecretBuffer &block)
{
    if (pass < 2) {
        std::memset(block.data(), pass == 0 ? 0x00 : 0xFF, block.size());
        return KESTREL_OK;
    }
    KESTREL_LOG_ENSURE(GetRandomNum(block.data(), static_cast<int32_t>(block.size())) == KESTREL_OK, KESTREL_ERR_RANDOM,
                       "Secure erase: get random pattern failed.");
    return KESTREL_OK;
}

// Limits a file must meet, checked on the open descriptor, before it is
// erased; none for the exported erase.
struct EraseLimits {
    bool ownSingleLink = false;  // of the effective user, one link
    uint64_t maxSize = UINT64_MAX;
};

[[nodiscard]] Status EraseFile(const char *path, uint64_t eraseLen, const EraseLimits &limits = {})
{
    KESTREL_LOG_ENSURE(path != nullptr, KESTREL_UTIL_ERR_INVALID, "Secure erase: the file path is null.");
    UniqueFd fd;
    struct stat st {};
    KESTREL_GUARD(OpenForErase(path, &fd, &st));
    KESTREL_LOG_ENSURE((!limits.ownSingleLink || (st.st_uid == ::geteuid() && st.st_nlink == 1)) &&
                           static_cast<uint64_t>(st.st_size) <= limits.maxSize,
                       KESTREL_SEED_ERR_KSF_INIT,
                       "Secure erase: the file is not a small file of the user, it is left alone.");
    const auto size = static_cast<uint64_t>(st.st_size);
    const bool whole = eraseLen == 0 || eraseLen >= size;
    if (whole) {
        eraseLen = size;
    }
    SecretBuffer block;
    KESTREL_LOG_ENSURE(block.Resize(kBlockSize) == KESTREL_OK, KESTREL_UTIL_ERR_ALLOC,
                       "Secure erase: malloc pattern failed.");
    // Bytes another writer appends during the passes were never
    // overwritten: the whole-file erase runs the passes once more over the
    // grown file, and a file still growing after that keeps its name.
    for (int round = 0; round < kRounds; ++round) {
        for (int pass = 0; pass < kPasses; ++pass) {
            KESTREL_GUARD(FillPattern(pass, block));
            KESTREL_GUARD(WritePass(fd.get(), block.data(), eraseLen));
            if (g_afterErasePassForTest != nullptr) {
                g_afterErasePassForTest(fd.get());
            }
        }
        struct stat after {};
        KESTREL_LOG_ENSURE(::fstat(fd.get(), &after) == 0, KESTREL_UTIL_ERR_SIZE,
                           "Secure erase: get file size failed, errno = %d.", errno);
        const auto grown = static_cast<uint64_t>(after.st_size);
        if (!whole || grown <= eraseLen) {
            break;
        }
        KESTREL_LOG_ENSURE(round + 1 != kRounds, KESTREL_UTIL_ERR_WRITE,
                           "Secure erase: the file grew while it was erased.");
        eraseLen = grown;
    }
    // Remove the name only while it still names the file just overwritten.
    struct stat now {};
    KESTREL_LOG_ENSURE(::lstat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino,
                       KESTREL_UTIL_ERR_REMOVE, "Secure erase: the file was replaced while it was erased.");
    KESTREL_LOG_ENSURE(::unlink(path) == 0, KESTREL_UTIL_ERR_REMOVE, "Secure erase: remove file failed, errno = %d.",
                       errno);
    return KESTREL_OK;
}

}  // namespace

void (*g_afterErasePassForTest)(int fd) = nullptr;

Status EraseOwnSmallFile(const char *path, uint64_t maxSize)
{
    const sys::Presence p = sys::Examine(path);
    if (p == sys::Presence::kAbsent) {
        return KESTREL_OK;
    }
    KESTREL_LOG_ENSURE(p != sys::Presence::kUnknown, KESTREL_SEED_ERR_KSF_INIT,
                       "Secure erase: the file cannot be examined, errno = %d.", errno);
    EraseLimits limits;
    limits.ownSingleLink = true;
    limits.maxSize = maxSize;
    return EraseFile(path, 0, limits);
}

}  // namespace kestrel::seedclient

extern "C" {

int32_t SecureEraseFile(const char *path, uint64_t eraseLen)
{
    return kestrel::seedclient::EraseFile(path, eraseLen).code();
}

int32_t SecureEraseKsfFile(const char *mainKsf, const char *backupKsf)
{
    KESTREL_LOG_ENSURE(mainKsf != nullptr && backupKsf != nullptr, KESTREL_UTIL_ERR_INVALID,
                       "Secure erase: the file path is null.");
    int32_t result = KESTREL_OK;
    // The backup is erased even when the main copy could not be: it holds
    // the same keys.
    for (const char *path : {mainKsf, backupKsf}) {
        // Only "no such file" is passed over. Any other name, a dangling
        // link included, is erased or refused; a name that cannot be
        // examined may still hold key material.
        const kestrel::sys::Presence p = kestrel::sys::Examine(path);
        if (p == kestrel::sys::Presence::kAbsent) {
            continue;
        }
        if (p == kestrel::sys::Presence::kUnknown) {
            LogMsg(KESTREL_LOG_ERROR, "Secure erase: the file cannot be examined, errno = %d.", errno);
            result = KESTREL_UTIL_ERR_KSF_ERASE;
            continue;
        }
        // The whole file: a keystore of many keys outgrows any fixed prefix,
        // and what lies beyond it is key material too.
        const int32_t ret = kestrel::seedclient::EraseFile(path, 0).code();
        if (ret != KESTREL_OK) {
            LogMsg(KESTREL_LOG_ERROR, "Secure erase main ksf failed, ret = %d.", ret);
            result = KESTREL_UTIL_ERR_KSF_ERASE;
        }
    }
    return result;
}

}  // extern "C"
