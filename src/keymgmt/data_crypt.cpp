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
#include "platform/annexk/annexk.h"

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

bool SameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int32_t OpenKeystore::Open(const char *dir, bool forWrite)
{
    if (sprintf_s(main_, sizeof main_, "%s/%s", dir, KESTREL_KEYMGMT_MAIN_KSF) < 0) {
        LogMsg(KESTREL_LOG_ERROR, "Get ksf path: sprintf mainKsfFile failed.");
        return KESTREL_ERR_FORMAT;
    }
    if (sprintf_s(backup_, sizeof backup_, "%s/%s", dir, KESTREL_KEYMGMT_BACKUP_KSF) < 0) {
        LogMsg(KESTREL_LOG_ERROR, "Get ksf path: sprintf backupKsfFile failed.");
        return KESTREL_ERR_FORMAT;
    }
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
    if (r != 0) {
        // A refused open leaves no instance behind.
        LogMsg(KESTREL_LOG_ERROR, "Init Tresor failed: TRESOR errorCode = %lu.", Code(r));
        return KESTREL_KEYMGMT_FAILED;
    }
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

// NamesKeystoreFile is true when outFile would overwrite data.ks or
// data_back.ks of dir: the same name in the same directory (compared by
// device and inode), or the same file under another name.
bool NamesKeystoreFile(const char *dir, const char *outFile)
{
    struct stat dirSt {};
    if (::stat(dir, &dirSt) != 0) {
        return false;  // the keystore cannot be opened either
    }
    const char *base = BaseName(outFile);
    struct stat parentSt {};
    if (base != nullptr &&
        (std::strcmp(base, KESTREL_KEYMGMT_MAIN_KSF) == 0 || std::strcmp(base, KESTREL_KEYMGMT_BACKUP_KSF) == 0)) {
        if (::stat(DirName(outFile).c_str(), &parentSt) == 0 && SameFile(parentSt, dirSt)) {
            return true;
        }
    }
    struct stat outSt {};
    if (::stat(outFile, &outSt) != 0) {
        return false;
    }
    for (const char *name : {KESTREL_KEYMGMT_MAIN_KSF, KESTREL_KEYMGMT_BACKUP_KSF}) {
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
    UniqueFd fd(::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

// WriteCipherFile replaces path with bytes atomically: a temporary file
// beside it, written, synced, renamed over it, the directory synced. A
// symbolic link (or anything but a regular file) at path is refused.
int32_t WriteCipherFile(const char *path, const uint8_t *bytes, size_t len)
{
    struct stat st {};
    if (::lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        LogMsg(KESTREL_LOG_ERROR, "The enc file is not a regular file.");
        return KESTREL_ERR_OPEN;
    }
    std::string tmp = std::string(path) + ".XXXXXX";
    // mkostemp creates exclusively (a planted link is not followed), 0600.
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) {
        LogMsg(KESTREL_LOG_ERROR, "Create enc file for failed.");
        return KESTREL_ERR_OPEN;
    }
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
    if (::fchmod(fd.get(), 0600) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Create enc file for failed.");
        return KESTREL_ERR_OPEN;
    }
    FILE *f = ::fdopen(fd.get(), "wb");
    if (f == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Open enc file failed.");
        return KESTREL_ERR_OPEN;
    }
    (void)fd.release();
    UniquePtr<FILE> stream(f);
    const size_t written = std::fwrite(bytes, 1, len, f);
    LogMsg(KESTREL_LOG_INFO, "fwrite file body ret = %zu.", written);
    if (written != len) {
        return KESTREL_ERR_OPEN;
    }
    if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Sync enc file failed, errno = %d.", errno);
        return KESTREL_ERR_OPEN;
    }
    if (std::fclose(stream.release()) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Close enc file failed, errno = %d.", errno);
        return KESTREL_ERR_OPEN;
    }
    if (::rename(tmp.c_str(), path) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Replace enc file failed, errno = %d.", errno);
        return KESTREL_ERR_OPEN;
    }
    cleanup.armed = false;
    if (!SyncParentDir(path)) {
        LogMsg(KESTREL_LOG_ERROR, "Sync enc file directory failed, errno = %d.", errno);
        return KESTREL_ERR_OPEN;
    }
    return 0;
}

// ReadCipherFile reads at most 4096 bytes of a regular file reached without
// symbolic links; a FIFO or device under the name neither blocks nor is
// read.
int32_t ReadCipherFile(const char *path, uint8_t *buf, size_t cap, size_t *got)
{
    if (IsPathSymlink(path, KESTREL_LINK_MODE_MUST_EXIST)) {
        LogMsg(KESTREL_LOG_ERROR, "Open dec file failed.");
        return KESTREL_ERR_OPEN;
    }
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LogMsg(KESTREL_LOG_ERROR, "Open dec file failed.");
        return KESTREL_ERR_OPEN;
    }
    FILE *f = ::fdopen(fd.get(), "rb");
    if (f == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Open dec file failed.");
        return KESTREL_ERR_OPEN;
    }
    (void)fd.release();
    UniquePtr<FILE> stream(f);
    const size_t n = std::fread(buf, 1, cap, f);
    if (std::ferror(f) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to read file.");
        return KESTREL_ERR_OPEN;
    }
    if (n == 0) {
        LogMsg(KESTREL_LOG_ERROR, "The file len is invalid.");
        return KESTREL_ERR_OPEN;
    }
    LogMsg(KESTREL_LOG_INFO, "fwrite file body ret = %zu.", n);
    *got = n;
    return 0;
}

int32_t LibraryLock::status() const
{
    if (ok()) {
        return 0;
    }
    LogMsg(KESTREL_LOG_ERROR, "Lock the library mutex failed, errno = %d.", err_);
    return KESTREL_KEYMGMT_FAILED;
}

WipedByteBuf::~WipedByteBuf()
{
    SecureFreeBytes(&buf);
}

int32_t EncryptUnderFreshKey(const KeyAdapter &adapter, const uint8_t *plain, uint32_t plainLen, ByteBuf *cipher)
{
    if (!adapter.DomainIsExist(KESTREL_KEYMGMT_DATA_DOMAIN)) {
        const uint64_t r = adapter.AddDomainRelated(KESTREL_KEYMGMT_DATA_DOMAIN, kDomainTypeCreate,
                                                    KESTREL_KEYMGMT_KEY_LEN, KESTREL_KEYMGMT_LIFETIME);
        if (r != 0) {
            LogMsg(KESTREL_LOG_ERROR, "Add domain related info failed: TRESOR errorCode = %lu.", Code(r));
            return KESTREL_KEYMGMT_FAILED;
        }
    }
    uint32_t keyId = 0;
    if (const uint64_t r = adapter.CreateMkWrapper(KESTREL_KEYMGMT_DATA_DOMAIN, &keyId); r != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Create Mk failed, Tresor errorCode = %lu", Code(r));
        return KESTREL_KEYMGMT_FAILED;
    }
    const ByteBuf plainBuf{const_cast<uint8_t *>(plain), plainLen};
    if (const int32_t r =
            adapter.TresorEncryptData(KESTREL_KEYMGMT_DATA_DOMAIN, KESTREL_KEYMGMT_DATA_ALG, &plainBuf, cipher);
        r != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Encrypt native datakey failed, Tresor errorCode = %lu",
               Code(static_cast<uint64_t>(r)));
        return KESTREL_KEYMGMT_FAILED;
    }
    return 0;
}

int32_t DecryptFromFile(bool privateInstance, const char *ksfDir, const char *inFile, uint8_t *plain,
                        uint32_t *plainLen)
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
    if (r != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Decrypt Data failed: TRESOR errorCode = %lu.", Code(r));
        return KESTREL_KEYMGMT_FAILED;
    }
    return 0;
}

}  // namespace kestrel::keymgmt

using namespace kestrel::keymgmt;

extern "C" {

pthread_mutex_t *GetMutex(void * /*unused*/)
{
    return &g_libraryMutex;
}

int32_t EncryptData(const char *ksfDir, const uint8_t *plain, uint32_t plainLen, const char *outFile)
{
    return kestrel::Fence<int32_t>(KESTREL_ERR_ALLOC, [&]() -> int32_t {
        if (ksfDir == nullptr || plain == nullptr || outFile == nullptr || plainLen == 0 ||
            !CipherFileAllowed(ksfDir, plainLen, outFile)) {
            LogMsg(KESTREL_LOG_ERROR, "Failed to Check encrypt param.");
            return KESTREL_KEYMGMT_ERR_PARAM;
        }
        LibraryLock lock;
        KESTREL_GUARD(lock.status());
        OpenKeystore ks;
        KESTREL_GUARD(ks.Open(ksfDir, true));
        WipedByteBuf cipher;
        KESTREL_GUARD(EncryptUnderFreshKey(ks.adapter(), plain, plainLen, &cipher.buf));
        // Written while the keystore is still open; the private twin
        // closes it first.
        return WriteCipherFile(outFile, cipher.buf.data, cipher.buf.len);
    });
}

int32_t DecryptData(const char *ksfDir, const char *inFile, uint8_t *plain, uint32_t *plainLen)
{
    return kestrel::Fence<int32_t>(KESTREL_ERR_ALLOC, [&]() -> int32_t {
        if (ksfDir == nullptr || plain == nullptr || plainLen == nullptr || inFile == nullptr) {
            LogMsg(KESTREL_LOG_ERROR, "check decrypt param fail failed.");
            return KESTREL_KEYMGMT_ERR_PARAM;
        }
        return DecryptFromFile(false, ksfDir, inFile, plain, plainLen);
    });
}

}  // extern "C"
