// Data and file encryption: a small secret encrypted under a fresh master
// key of the data domain into a file, and read back. Each call opens the
// keystore of the caller's directory, does its work and closes it, holding
// the library-wide mutex and an exclusive flock on the directory, so that
// neither another thread nor another process changes the keystore between
// its open and its close.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fence.h"
#include "base/secret.h"
#include "base/unique.h"
#include "keymgmt/internal.h"
#include "kestrel/log.h"
#include "kestrel/util.h"
#include "log/guard.h"
#include "platform/annexk/annexk.h"
#include "sys/exists.h"
#include "sys/fd.h"

namespace kestrel::keymgmt {

namespace {

pthread_mutex_t g_libraryMutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

inline unsigned long Code(uint64_t c)
{
    return static_cast<unsigned long>(c);
}

// The last component of path, or nullptr when it ends in '/'.
const char *BaseName(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    const char *base = slash == nullptr ? path : slash + 1;
    return base[0] == '\0' ? nullptr : base;
}

std::string DirName(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return ".";
    }
    if (slash == path) {
        return "/";
    }
    return std::string(path, static_cast<size_t>(slash - path));
}

[[nodiscard]] bool SameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Status OpenKeystore::Open(const char *dir, bool forWrite)
{
    KESTREL_LOG_ENSURE(sprintf_s(main_, sizeof main_, "%s/%s", dir, KESTREL_KEYMGMT_MAIN_KSF) >= 0, KESTREL_ERR_FORMAT,
                       "Get ksf path: sprintf mainKsfFile failed.");
    KESTREL_LOG_ENSURE(sprintf_s(backup_, sizeof backup_, "%s/%s", dir, KESTREL_KEYMGMT_BACKUP_KSF) >= 0,
                       KESTREL_ERR_FORMAT, "Get ksf path: sprintf backupKsfFile failed.");
    struct stat dirSt {};
    if (::stat(dir, &dirSt) == 0 && S_ISDIR(dirSt.st_mode)) {
        if ((dirSt.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            LogMsg(KESTREL_LOG_WARN, "The keystore directory can be written by other users.");
        }
        KESTREL_GUARD(lock_.Acquire(main_, forWrite));
    }
    // Else no lock file can exist there, and the component's open refuses.
    const KsfNameRecord names{main_, backup_, nullptr};
    const uint64_t r = private_ ? OpenPrivateInstance(&handle_, &names) : OpenProcessInstance(&names);
    // A refused open leaves no instance behind.
    KESTREL_LOG_ENSURE(r == 0, KESTREL_KEYMGMT_FAILED, "Init Tresor failed: TRESOR errorCode = %lu.", Code(r));
    open_ = true;
    return 0;
}

void OpenKeystore::Close()
{
    if (open_) {
        adapter().UnInit();
        handle_ = nullptr;
        open_ = false;
    }
    // The lock outlives the instance: another process opens the keystore
    // only after this one closed it.
    lock_.Release();
}

// The lock file of the data keystore: replacing it would let two
// processes hold "the" lock at once.
constexpr const char *kLockName = KESTREL_KEYMGMT_MAIN_KSF KESTREL_KEYMGMT_LOCK_SUFFIX;

// NamesKeystoreFile is true when outFile would overwrite data.ks,
// data_back.ks or the lock file of dir: the same name in the same directory
// (compared by device and inode), or the same file under another name.
bool NamesKeystoreFile(const char *dir, const char *outFile)
{
    struct stat dirSt {};
    if (::stat(dir, &dirSt) != 0) {
        return false;  // the keystore cannot be opened either
    }
    const char *base = BaseName(outFile);
    struct stat parentSt {};
    if (base != nullptr && (std::strcmp(base, KESTREL_KEYMGMT_MAIN_KSF) == 0 ||
                            std::strcmp(base, KESTREL_KEYMGMT_BACKUP_KSF) == 0 || std::strcmp(base, kLockName) == 0)) {
        if (::stat(DirName(outFile).c_str(), &parentSt) == 0 && SameFile(parentSt, dirSt)) {
            return true;
        }
    }
    struct stat outSt {};
    if (::stat(outFile, &outSt) != 0) {
        return false;
    }
    for (const char *name : {KESTREL_KEYMGMT_MAIN_KSF, KESTREL_KEYMGMT_BACKUP_KSF, kLockName}) {
        const std::string ksf = std::string(dir) + "/" + name;
        struct stat ksfSt {};
        if (::stat(ksf.c_str(), &ksfSt) == 0 && SameFile(ksfSt, outSt)) {
            return true;
        }
    }
    return false;
}

bool CipherFileAllowed(const char *dir, uint32_t plainLen, const char *outFile)
{
    uint32_t cipherLen = 0;
    return VestaGetCipherDataLenEx(plainLen, &cipherLen) == TRESOR_OK && cipherLen <= KESTREL_KEYMGMT_MAX_FILE &&
           !NamesKeystoreFile(dir, outFile);
}

bool SyncParentDir(const char *path)
{
    UniqueFd fd(sys::MoveAboveStdio(::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    return fd && ::fsync(fd.get()) == 0;
}

Status PlanCipherWrite(const char *path, CipherPlan *plan)
{
    *plan = CipherPlan{};
    struct stat st {};
    const sys::Presence presence = sys::Examine(path, &st);
    KESTREL_LOG_ENSURE(presence != sys::Presence::kUnknown, KESTREL_ERR_OPEN, "Open enc file failed.");
    const std::string dir = DirName(path);
    const bool dirWritable = ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    if (presence == sys::Presence::kAbsent) {
        KESTREL_LOG_ENSURE(dirWritable, KESTREL_ERR_OPEN, "The enc file cannot be written.");
        return 0;
    }
    KESTREL_LOG_ENSURE(S_ISREG(st.st_mode), KESTREL_ERR_OPEN, "The enc file is not a regular file.");
    plan->existed = true;
    plan->old = st;
    // A file mounted over its name cannot be renamed over (EBUSY, EXDEV).
    struct stat dirSt {};
    const bool mountPoint = ::stat(dir.c_str(), &dirSt) == 0 && dirSt.st_dev != st.st_dev;
    if (dirWritable && !mountPoint) {
        return 0;
    }
    KESTREL_LOG_ENSURE(::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0, KESTREL_ERR_OPEN,
                       "The enc file cannot be written.");
    plan->inPlace = true;
    return 0;
}

namespace {

// RewriteInPlace writes bytes over the existing file at path through a
// no-follow open of the regular file the plan examined. Not crash-safe: a
// kill between the truncation and the sync leaves a short file.
[[nodiscard]] Status RewriteInPlace(const char *path, const uint8_t *bytes, size_t len, const CipherPlan &plan)
{
    UniqueFd fd(sys::MoveAboveStdio(::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)));
    struct stat st {};
    KESTREL_LOG_ENSURE(fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && SameFile(st, plan.old),
                       KESTREL_ERR_OPEN, "Open enc file failed.");
    KESTREL_LOG_ENSURE(::ftruncate(fd.get(), 0) == 0, KESTREL_ERR_OPEN, "Open enc file failed.");
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::pwrite(fd.get(), bytes + done, len - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            LogMsg(KESTREL_LOG_INFO, "fwrite file body ret = %zu.", done);
            return KESTREL_ERR_OPEN;
        }
        done += static_cast<size_t>(n);
    }
    LogMsg(KESTREL_LOG_INFO, "fwrite file body ret = %zu.", done);
    KESTREL_LOG_ENSURE(::fsync(fd.get()) == 0, KESTREL_ERR_OPEN, "Sync enc file failed, errno = %d.", errno);
    return 0;
}

}  // namespace

// WriteCipherFile writes bytes to path as the plan says. The replace: a
// temporary file beside it, given the old file's owner, group and mode
// where the process may, written, synced, renamed over it, the directory
// synced. A symbolic link (or anything but a regular file) at path is
// refused.
Status WriteCipherFile(const char *path, const uint8_t *bytes, size_t len, const CipherPlan &plan)
{
    if (plan.inPlace) {
        return RewriteInPlace(path, bytes, len, plan);
    }
    struct stat st {};
    KESTREL_LOG_ENSURE(sys::Examine(path, &st) == sys::Presence::kAbsent || S_ISREG(st.st_mode), KESTREL_ERR_OPEN,
                       "The enc file is not a regular file.");
    std::string tmp = std::string(path) + ".XXXXXX";
    // mkostemp creates exclusively (a planted link is not followed), 0600.
    UniqueFd fd(sys::MoveAboveStdio(::mkostemp(tmp.data(), O_CLOEXEC)));
    KESTREL_LOG_ENSURE(fd, KESTREL_ERR_OPEN, "Create enc file for failed.");
    struct Unlinker {
        const std::string &name;
        bool armed = true;
        ~Unlinker()
        {
            if (armed) {
                (void)::unlink(name.c_str());
            }
        }
    } cleanup{tmp};
    // The old file's mode only with its owner: our copy of a file another
    // user could read stays 0600 when it cannot be given back to its owner.
    mode_t mode = 0600;
    if (plan.existed) {
        const bool owned = plan.old.st_uid == ::geteuid() || ::fchown(fd.get(), plan.old.st_uid, plan.old.st_gid) == 0;
        if (owned) {
            (void)::fchown(fd.get(), static_cast<uid_t>(-1), plan.old.st_gid);
            mode = plan.old.st_mode & 07777;
        }
    }
    KESTREL_LOG_ENSURE(::fchmod(fd.get(), mode) == 0, KESTREL_ERR_OPEN, "Create enc file for failed.");
    FILE *f = ::fdopen(fd.get(), "wb");
    KESTREL_LOG_ENSURE(f != nullptr, KESTREL_ERR_OPEN, "Open enc file failed.");
    (void)fd.release();
    UniquePtr<FILE> stream(f);
    const size_t written = std::fwrite(bytes, 1, len, f);
    LogMsg(KESTREL_LOG_INFO, "fwrite file body ret = %zu.", written);
    if (written != len) {
        return KESTREL_ERR_OPEN;
    }
    KESTREL_LOG_ENSURE(std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0, KESTREL_ERR_OPEN,
                       "Sync enc file failed, errno = %d.", errno);
    KESTREL_LOG_ENSURE(std::fclose(stream.release()) == 0, KESTREL_ERR_OPEN, "Close enc file failed, errno = %d.",
                       errno);
    if (::rename(tmp.c_str(), path) != 0) {
        const int err = errno;
        if (plan.existed && (err == EBUSY || err == EXDEV)) {
            // A mount point after all: the existing file is rewritten.
            CipherPlan inPlace = plan;
            inPlace.inPlace = true;
            return RewriteInPlace(path, bytes, len, inPlace);
        }
        LogMsg(KESTREL_LOG_ERROR, "Replace enc file failed, errno = %d.", err);
        return KESTREL_ERR_OPEN;
    }
    cleanup.armed = false;
    if (!SyncParentDir(path)) {
        // The new cipher text is in place and its key stays in the keystore:
        // nothing is lost, the name may only fall back after a crash.
        LogMsg(KESTREL_LOG_WARN, "Sync enc file directory failed, errno = %d.", errno);
    }
    return 0;
}

// ReadCipherFile reads at most 4096 bytes of a regular file reached without
// symbolic links; a FIFO or device under the name neither blocks nor is
// read.
Status ReadCipherFile(const char *path, uint8_t *buf, size_t cap, size_t *got)
{
    KESTREL_LOG_ENSURE(!IsPathSymlink(path, KESTREL_LINK_MODE_MUST_EXIST), KESTREL_ERR_OPEN, "Open dec file failed.");
    UniqueFd fd(sys::MoveAboveStdio(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)));
    struct stat st {};
    KESTREL_LOG_ENSURE(fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode), KESTREL_ERR_OPEN,
                       "Open dec file failed.");
    FILE *f = ::fdopen(fd.get(), "rb");
    KESTREL_LOG_ENSURE(f != nullptr, KESTREL_ERR_OPEN, "Open dec file failed.");
    (void)fd.release();
    UniquePtr<FILE> stream(f);
    const size_t n = std::fread(buf, 1, cap, f);
    KESTREL_LOG_ENSURE(std::ferror(f) == 0, KESTREL_ERR_OPEN, "Failed to read file.");
    KESTREL_LOG_ENSURE(n != 0, KESTREL_ERR_OPEN, "The file len is invalid.");
    LogMsg(KESTREL_LOG_INFO, "fwrite file body ret = %zu.", n);
    *got = n;
    return 0;
}

Status LibraryLock::status() const
{
    if (ok()) {
        return 0;
    }
    LogMsg(KESTREL_LOG_ERROR, "Lock the library mutex failed, errno = %d.", err_);
    return KESTREL_KEYMGMT_FAILED;
}

Status EncryptUnderFreshKey(const KeyAdapter &adapter, const uint8_t *plain, uint32_t plainLen, ByteBuf *cipher)
{
    if (!adapter.DomainIsExist(KESTREL_KEYMGMT_DATA_DOMAIN)) {
        const uint64_t r = adapter.AddDomainRelated(KESTREL_KEYMGMT_DATA_DOMAIN, kDomainTypeCreate,
                                                    KESTREL_KEYMGMT_KEY_LEN, KESTREL_KEYMGMT_LIFETIME);
        KESTREL_LOG_ENSURE(r == 0, KESTREL_KEYMGMT_FAILED, "Add domain related info failed: TRESOR errorCode = %lu.",
                           Code(r));
    }
    uint32_t keyId = 0;
    const uint64_t r = adapter.CreateMkWrapper(KESTREL_KEYMGMT_DATA_DOMAIN, &keyId);
    KESTREL_LOG_ENSURE(r == 0, KESTREL_KEYMGMT_FAILED, "Create Mk failed, Tresor errorCode = %lu", Code(r));
    const ByteBuf plainBuf{const_cast<uint8_t *>(plain), plainLen};
    const int32_t enc =
        adapter.TresorEncryptData(KESTREL_KEYMGMT_DATA_DOMAIN, KESTREL_KEYMGMT_DATA_ALG, &plainBuf, cipher);
    KESTREL_LOG_ENSURE(enc == 0, KESTREL_KEYMGMT_FAILED, "Encrypt native datakey failed, Tresor errorCode = %lu",
                       Code(static_cast<uint64_t>(enc)));
    return 0;
}

Status DecryptFromFile(bool privateInstance, const char *ksfDir, const char *inFile, uint8_t *plain, uint32_t *plainLen)
{
    LibraryLock lock;
    KESTREL_GUARD(lock.status());
    uint8_t bytes[KESTREL_KEYMGMT_MAX_FILE];
    size_t count = 0;
    KESTREL_GUARD(ReadCipherFile(inFile, bytes, sizeof bytes, &count));
    OpenKeystore ks(privateInstance);
    KESTREL_GUARD(ks.Open(ksfDir, false));
    const uint64_t r = ks.adapter().TresorDecryptData(KESTREL_KEYMGMT_DATA_DOMAIN, bytes, static_cast<uint32_t>(count),
                                                      plain, plainLen);
    KESTREL_LOG_ENSURE(r == 0, KESTREL_KEYMGMT_FAILED, "Decrypt Data failed: TRESOR errorCode = %lu.", Code(r));
    return 0;
}

namespace {

// EncryptToFile and DecryptOfFile are EncryptData and DecryptData behind
// their shells.
[[nodiscard]] Status EncryptToFile(const char *ksfDir, const uint8_t *plain, uint32_t plainLen, const char *outFile)
{
    KESTREL_LOG_ENSURE(ksfDir != nullptr && plain != nullptr && outFile != nullptr && plainLen != 0 &&
                           CipherFileAllowed(ksfDir, plainLen, outFile),
                       KESTREL_KEYMGMT_ERR_PARAM, "Failed to Check encrypt param.");
    LibraryLock lock;
    KESTREL_GUARD(lock.status());
    OpenKeystore ks;
    KESTREL_GUARD(ks.Open(ksfDir, true));
    // How the output will be written is settled before any key exists.
    CipherPlan plan;
    KESTREL_GUARD(PlanCipherWrite(outFile, &plan));
    SecretBuffer cipher;
    KESTREL_GUARD(EncryptUnderFreshKey(ks.adapter(), plain, plainLen, cipher.Out()));
    // Written while the keystore is still open; the private twin closes it
    // first.
    return WriteCipherFile(outFile, cipher.data(), cipher.size(), plan);
}

[[nodiscard]] Status DecryptOfFile(const char *ksfDir, const char *inFile, uint8_t *plain, uint32_t *plainLen)
{
    KESTREL_LOG_ENSURE(ksfDir != nullptr && plain != nullptr && plainLen != nullptr && inFile != nullptr,
                       KESTREL_KEYMGMT_ERR_PARAM, "check decrypt param fail failed.");
    return DecryptFromFile(false, ksfDir, inFile, plain, plainLen);
}

}  // namespace

}  // namespace kestrel::keymgmt

using namespace kestrel::keymgmt;

extern "C" {

pthread_mutex_t *GetMutex(void * /*unused*/)
{
    return &g_libraryMutex;
}

int32_t EncryptData(const char *ksfDir, const uint8_t *plain, uint32_t plainLen, const char *outFile)
{
    return kestrel::Fence<int32_t>(KESTREL_ERR_ALLOC,
                                   [&] { return EncryptToFile(ksfDir, plain, plainLen, outFile).code(); });
}

int32_t DecryptData(const char *ksfDir, const char *inFile, uint8_t *plain, uint32_t *plainLen)
{
    return kestrel::Fence<int32_t>(KESTREL_ERR_ALLOC,
                                   [&] { return DecryptOfFile(ksfDir, inFile, plain, plainLen).code(); });
}

}  // extern "C"
