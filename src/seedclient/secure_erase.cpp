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

namespace kestrel::seedclient {
namespace {

constexpr size_t kBlockSize = 4096;
constexpr int kPasses = 7;

// OpenForErase opens path for writing without following a link (anywhere
// on the path) or blocking on a FIFO; only a regular file is accepted.
Status OpenForErase(const char *path, UniqueFd *fd, struct stat *st)
{
    if (IsPathSymlink(path, KESTREL_LINK_MODE_MUST_EXIST)) {
        LogMsg(KESTREL_LOG_ERROR, "Secure erase: the file path is invalid.");
        return KESTREL_UTIL_ERR_OPEN;
    }
    UniqueFd opened(::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!opened) {
        LogMsg(KESTREL_LOG_ERROR, "Secure erase: open file failed, errno = %d.", errno);
        return KESTREL_UTIL_ERR_OPEN;
    }
    if (::fstat(opened.get(), st) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Secure erase: get file size failed, errno = %d.", errno);
        return KESTREL_UTIL_ERR_SIZE;
    }
    if (!S_ISREG(st->st_mode)) {
        LogMsg(KESTREL_LOG_ERROR, "Secure erase: the file is not a regular file.");
        return KESTREL_UTIL_ERR_OPEN;
    }
    *fd = std::move(opened);
    return KESTREL_OK;
}

// WritePass writes the block over the first len bytes and syncs the data.
Status WritePass(int fd, const uint8_t *block, uint64_t len)
{
    uint64_t offset = 0;
    while (offset < len) {
        const size_t chunk = len - offset < kBlockSize ? static_cast<size_t>(len - offset) : kBlockSize;
        const ssize_t n = ::pwrite(fd, block, chunk, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            LogMsg(KESTREL_LOG_ERROR, "Secure erase: write file failed, errno = %d.", n < 0 ? errno : EIO);
            return KESTREL_UTIL_ERR_WRITE;
        }
        offset += static_cast<uint64_t>(n);
    }
    if (::fdatasync(fd) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Secure erase: sync file failed, errno = %d.", errno);
        return KESTREL_UTIL_ERR_WRITE;
    }
    return KESTREL_OK;
}

Status FillPattern(int pass, SecretBuffer &block)
{
    if (pass < 2) {
        std::memset(block.data(), pass == 0 ? 0x00 : 0xFF, block.size());
        return KESTREL_OK;
    }
    if (GetRandomNum(block.data(), static_cast<int32_t>(block.size())) != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Secure erase: get random pattern failed.");
        return KESTREL_ERR_RANDOM;
    }
    return KESTREL_OK;
}

Status EraseFile(const char *path, uint64_t eraseLen)
{
    if (path == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Secure erase: the file path is null.");
        return KESTREL_UTIL_ERR_INVALID;
    }
    UniqueFd fd;
    struct stat st {};
    KESTREL_GUARD(OpenForErase(path, &fd, &st));
    const auto size = static_cast<uint64_t>(st.st_size);
    if (eraseLen == 0 || eraseLen >= size) {
        eraseLen = size;
    }
    SecretBuffer block;
    if (block.Resize(kBlockSize) != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Secure erase: malloc pattern failed.");
        return KESTREL_UTIL_ERR_ALLOC;
    }
    for (int pass = 0; pass < kPasses; ++pass) {
        KESTREL_GUARD(FillPattern(pass, block));
        KESTREL_GUARD(WritePass(fd.get(), block.data(), eraseLen));
    }
    // Remove the name only while it still names the file just overwritten.
    struct stat now {};
    if (::lstat(path, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        LogMsg(KESTREL_LOG_ERROR, "Secure erase: the file was replaced while it was erased.");
        return KESTREL_UTIL_ERR_REMOVE;
    }
    if (::unlink(path) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Secure erase: remove file failed, errno = %d.", errno);
        return KESTREL_UTIL_ERR_REMOVE;
    }
    return KESTREL_OK;
}

// Exists is true for any name, a dangling link included: such a name is
// refused by the erase instead of being passed over as absent.
bool Exists(const char *path)
{
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

}  // namespace
}  // namespace kestrel::seedclient

extern "C" {

int32_t SecureEraseFile(const char *path, uint64_t eraseLen)
{
    return kestrel::seedclient::EraseFile(path, eraseLen);
}

int32_t SecureEraseKsfFile(const char *mainKsf, const char *backupKsf)
{
    if (mainKsf == nullptr || backupKsf == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Secure erase: the file path is null.");
        return KESTREL_UTIL_ERR_INVALID;
    }
    int32_t result = KESTREL_OK;
    // The backup is erased even when the main copy could not be: it holds
    // the same keys.
    for (const char *path : {mainKsf, backupKsf}) {
        if (!kestrel::seedclient::Exists(path)) {
            continue;
        }
        // The whole file: a keystore of many keys outgrows any fixed prefix,
        // and what lies beyond it is key material too.
        const int32_t ret = kestrel::seedclient::EraseFile(path, 0);
        if (ret != KESTREL_OK) {
            LogMsg(KESTREL_LOG_ERROR, "Secure erase main ksf failed, ret = %d.", ret);
            result = KESTREL_UTIL_ERR_KSF_ERASE;
        }
    }
    return result;
}

}  // extern "C"
