// Pre-shared key provisioning: the PSK is kept as the hexadecimal text of a
// cipher text of the key-management component; the caller's key material
// is imported as master key into a throw-away keystore named after the
// process in the working directory, the PSK is decrypted with it, and the
// keystore is erased again. The SHA-256 of the text names the PSK towards
// the agent and the dies.
//
// Thread safety: GetPskInfo takes the library mutex (GetMutex) for the
// whole call unless the calling thread holds it already, because the
// component instance is process-wide and the data operations use it too.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "base/fence.h"
#include "base/secret.h"
#include "base/unique.h"
#include "keymgmt/adapter.h"
#include "keymgmt/tresor_interface.h"
#include "kestrel/keymgmt.h"
#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "log/guard.h"
#include "platform/annexk/annexk.h"
#include "seedclient/internal.h"
#include "sys/exists.h"
#include "sys/fd.h"

namespace kestrel::seedclient {
namespace {

// The component finds the key by the cipher header; the domain argument
// only has to be one it accepts.
constexpr uint32_t kPskDecryptDomain = 1004;
constexpr size_t kKsfPathBuf = 4096;
constexpr const char *kMainKsfName = "cfs.ks";
constexpr const char *kBackupKsfName = "cfs_backup.ks";
// A leftover is erased only up to this size: a temporary keystore holds one
// key (about 1.2 KiB), and a larger file under the name is not ours.
constexpr uint64_t kLeftoverMaxLen = 2u * 1024 * 1024;

inline unsigned long Code(uint64_t c)
{
    return static_cast<unsigned long>(c);
}

// ReadSecretText reads the whole secret file into text (NUL-terminated, a
// final line feed dropped). The name is examined first; the file is then
// opened once, without following links, and measured again on the open
// descriptor, so a swap after the check cannot feed another file in.
[[nodiscard]] Status ReadSecretText(const char *path, SecretBuffer *text)
{
    struct stat named {};
    KESTREL_LOG_ENSURE(::lstat(path, &named) == 0, KESTREL_UTIL_ERR_STAT, "Stat secret file failed.");
    KESTREL_LOG_ENSURE(S_ISREG(named.st_mode), KESTREL_SEED_ERR_SECRET_FILE, "The secret file is not a regular file.");
    KESTREL_LOG_ENSURE(named.st_size > 0 && named.st_size <= KESTREL_SECRET_FILE_MAX_LEN, KESTREL_SEED_ERR_SECRET_FILE,
                       "The length of secret file is 0 or exceeds the maximum value.");
    UniquePtr<FILE> fp(FopenWrapper(path, "r"));
    KESTREL_LOG_ENSURE(fp, KESTREL_ERR_OPEN, "Open secret file failed.");
    struct stat st {};
    KESTREL_LOG_ENSURE(::fstat(::fileno(fp.get()), &st) == 0, KESTREL_UTIL_ERR_STAT, "Stat secret file failed.");
    KESTREL_LOG_ENSURE(st.st_dev == named.st_dev && st.st_ino == named.st_ino && S_ISREG(st.st_mode),
                       KESTREL_SEED_ERR_SECRET_FILE, "The secret file was replaced while it was opened.");
    KESTREL_LOG_ENSURE(st.st_size > 0 && st.st_size <= KESTREL_SECRET_FILE_MAX_LEN, KESTREL_SEED_ERR_SECRET_FILE,
                       "The length of secret file is 0 or exceeds the maximum value.");
    const auto size = static_cast<size_t>(st.st_size);
    KESTREL_LOG_ENSURE(text->Resize(size + 1) == KESTREL_OK, KESTREL_ERR_ALLOC, "Malloc fileContent failed.");
    // Exactly size bytes and then the end: a file that grew or shrank since
    // it was measured is refused.
    KESTREL_LOG_ENSURE(std::fread(text->data(), 1, size, fp.get()) == size && std::fgetc(fp.get()) == EOF &&
                           std::ferror(fp.get()) == 0,
                       KESTREL_SEED_ERR_SECRET_FILE, "Read secret file's content failed.");
    if (text->data()[size - 1] == '\n') {
        text->data()[size - 1] = '\0';
    }
    KESTREL_LOG_ENSURE(std::fclose(fp.release()) == 0, KESTREL_SEED_ERR_SECRET_CLOSE, "fclose secret file failed.");
    return KESTREL_OK;
}

// The temporary keystore of this process: "<cwd>/<pid>cfs.ks" and
// "<cwd>/<pid>cfs_backup.ks".
struct KsfPaths {
    char main[kKsfPathBuf] = {};
    char backup[kKsfPathBuf] = {};
    [[nodiscard]] KsfNameRecord Names() const { return KsfNameRecord{main, backup, nullptr}; }
};

[[nodiscard]] Status GetKsfPaths(KsfPaths *paths)
{
    char cwd[kKsfPathBuf] = {};
    KESTREL_LOG_ENSURE(::getcwd(cwd, sizeof cwd) != nullptr, KESTREL_SEED_ERR_CWD,
                       "Get ksf path: get runPath failed, errno = %d.", errno);
    const int pid = static_cast<int>(::getpid());
    KESTREL_LOG_ENSURE(sprintf_s(paths->main, sizeof paths->main, "%s/%d%s", cwd, pid, kMainKsfName) >= 0,
                       KESTREL_ERR_FORMAT, "Get ksf path: sprintf mainKsfFile failed.");
    KESTREL_LOG_ENSURE(sprintf_s(paths->backup, sizeof paths->backup, "%s/%d%s", cwd, pid, kBackupKsfName) >= 0,
                       KESTREL_ERR_FORMAT, "Get ksf path: sprintf backupKsfFile failed.");
    KESTREL_LOG_ENSURE(!IsPathSymlink(paths->main, KESTREL_LINK_MODE_MAY_BE_MISSING) &&
                           !IsPathSymlink(paths->backup, KESTREL_LINK_MODE_MAY_BE_MISSING),
                       KESTREL_SEED_ERR_KSF_LINK, "Get ksf path: Ksf path is a symbolic link.");
    return KESTREL_OK;
}

// A leftover that no copy of verifies (a process killed while writing it)
// can never be opened: its files are erased directly. "Already open" is
// another operation's live instance and is never a reason to erase.
[[nodiscard]] bool CannotBeVerified(uint64_t code)
{
    return code == TRESOR_ERR_NO_VALID_COPY || code == TRESOR_ERR_FOREIGN_COPY;
}

// EraseLeftoverFiles erases the files of a leftover that cannot be opened:
// only small regular files of the user with one link; a file planted under
// the name in a shared directory is refused (950) and left alone.
[[nodiscard]] Status EraseLeftoverFiles(const KsfPaths &paths)
{
    Status result = KESTREL_OK;
    for (const char *path : {paths.main, paths.backup}) {
        if (const Status s = EraseOwnSmallFile(path, kLeftoverMaxLen); s != KESTREL_OK) {
            result = s == KESTREL_SEED_ERR_KSF_INIT ? KESTREL_SEED_ERR_KSF_INIT : KESTREL_UTIL_ERR_KSF_ERASE;
        }
    }
    return result;
}

// EraseLeftover erases a keystore that an earlier, interrupted call of
// this process id left behind. Only this pid's names: whether another
// process id is alive says nothing when another PID namespace shares the
// directory.
[[nodiscard]] Status EraseLeftover(const KsfPaths &paths)
{
    if (sys::Examine(paths.main) == sys::Presence::kAbsent && sys::Examine(paths.backup) == sys::Presence::kAbsent) {
        return KESTREL_OK;
    }
    const KsfNameRecord names = paths.Names();
    const uint64_t r = keymgmt::OpenProcessInstance(&names);
    if (r != 0) {
        LogMsg(KESTREL_LOG_WARN, "Init tresor failed when cfs erase ksf, Tresor errorCode = %lu.", Code(r));
        if (!CannotBeVerified(r)) {
            return KESTREL_SEED_ERR_KSF_INIT;
        }
        LogMsg(KESTREL_LOG_WARN, "The last ksf cannot be verified, erase its files.");
        return EraseLeftoverFiles(paths);
    }
    const uint64_t e = TresorSecureEraseKeystore();
    UnInitTresor();
    if (e != 0) {
        LogMsg(KESTREL_LOG_WARN, "Secure erase ksf failed, Tresor errorCode = %lu.", Code(e));
        return KESTREL_UTIL_ERR_KSF_ERASE;
    }
    return KESTREL_OK;
}

// CreateKsfFiles makes both names of the temporary keystore, empty, 0600,
// exclusively and without following a link, so the component writes only
// into files this call made. A name already taken is not ours: 950.
[[nodiscard]] Status CreateKsfFiles(const KsfPaths &paths)
{
    for (const char *path : {paths.main, paths.backup}) {
        const int fd =
            sys::MoveAboveStdio(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (fd < 0) {
            LogMsg(KESTREL_LOG_ERROR, "Process psk init: create ksf file failed, errno = %d.", errno);
            if (path == paths.backup) {
                (void)::unlink(paths.main);
            }
            return KESTREL_SEED_ERR_KSF_INIT;
        }
        // Exactly 0600 whatever the umask.
        const bool ok = ::fchmod(fd, 0600) == 0;
        (void)::close(fd);
        if (!ok) {
            LogMsg(KESTREL_LOG_ERROR, "Process psk init: create ksf file failed, errno = %d.", errno);
            (void)::unlink(path);
            if (path == paths.backup) {
                (void)::unlink(paths.main);
            }
            return KESTREL_SEED_ERR_KSF_INIT;
        }
    }
    return KESTREL_OK;
}

// OpenWithMasterKey creates the temporary keystore and imports the key
// material at domain 10, key id 10. A keystore that fails after it was
// opened is erased at once: the key material may already be on disk.
[[nodiscard]] Status OpenWithMasterKey(const KsfPaths &paths, const uint8_t *key, uint32_t keyLen)
{
    KESTREL_GUARD(CreateKsfFiles(paths));
    const KsfNameRecord names = paths.Names();
    const uint64_t r = keymgmt::OpenProcessInstance(&names);
    if (r != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Process psk init: cfs init tresor failed, tresor ErrorCode = %lu.", Code(r));
        if (r != TRESOR_ERR_ALREADY_OPEN) {
            (void)SecureEraseKsfFile(paths.main, paths.backup);
        }
        return KESTREL_SEED_ERR_KSF_INIT;
    }
    Status status = KESTREL_OK;
    if (const uint64_t d = AddDomain(KESTREL_PSK_DOMAIN, KESTREL_PSK_DOMAIN_TYPE, keyLen, KESTREL_PSK_KEY_LIFETIME);
        d != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Add domain failed when cfs import km, TRESOR errorCode = %lu", Code(d));
        status = KESTREL_SEED_ERR_PSK_IMPORT;
    } else if (const uint64_t m = ImportMkWrapper(KESTREL_PSK_DOMAIN, KESTREL_PSK_KEY_ID, key, keyLen); m != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Process psk init: cfs import mk failed, TRESOR errorCode = %lu", Code(m));
        status = KESTREL_SEED_ERR_PSK_IMPORT;
    }
    if (status != KESTREL_OK) {
        (void)SecureEraseKsfFile(paths.main, paths.backup);
        UnInitTresor();
    }
    return status;
}

[[nodiscard]] Status GetPsk(const char *secretFile, const uint8_t *wkInfo, uint32_t wkInfoLen, char *psk,
                            uint8_t *pskHash)
{
    SecretBuffer cipher;
    {
        SecretBuffer text;
        KESTREL_LOG_GUARD(ReadSecretText(secretFile, &text), "Get secret file's content failed.");
        const auto *chars = reinterpret_cast<const char *>(text.data());
        (void)SHA256(text.data(), std::strlen(chars), pskHash);
        KESTREL_LOG_GUARD(Hex2Byte(chars, cipher.Out()), "Failed to convert hex string to bytes.");
    }
    KsfPaths paths;
    KESTREL_LOG_GUARD_CODE(GetKsfPaths(&paths), "Process psk init: get ksfFile path failed, ret = %d.");
    if (const Status s = EraseLeftover(paths); s != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Process psk init: cfs erase last ksf failed, ret = %d.", s.code());
        LogMsg(KESTREL_LOG_ERROR, "Process native dataKey init failed, ret = %d.", s.code());
        return s;
    }
    if (const Status s = OpenWithMasterKey(paths, wkInfo, wkInfoLen); s != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Import MK Without Ksf failed, ret = %d.", s.code());
        LogMsg(KESTREL_LOG_ERROR, "Process native dataKey init failed, ret = %d.", s.code());
        return s;
    }
    Status status = KESTREL_OK;
    uint32_t plainLen = KESTREL_PSK_MAX_LEN;
    const uint64_t d = TresorDecryptData(kPskDecryptDomain, cipher.data(), static_cast<uint32_t>(cipher.size()),
                                         reinterpret_cast<uint8_t *>(psk), &plainLen);
    if (d != 0) {
        LogMsg(KESTREL_LOG_WARN, "Failed to decrypt the psk encrypted by the mk, tresor ret is %lu", Code(d));
        status = KESTREL_SEED_ERR_PSK_DECRYPT;
    }
    const int32_t erased = SecureEraseKsfFile(paths.main, paths.backup);
    UnInitTresor();
    return status != KESTREL_OK ? status : erased;
}

// HeldLibraryMutex takes the library mutex for a scope, unless the
// calling thread holds it already (a host serialising with GetMutex, or a
// seed operation): the error-checking mutex then answers EDEADLK and the
// call goes on under the caller's hold.
class HeldLibraryMutex {
public:
    HeldLibraryMutex() : err_(pthread_mutex_lock(GetMutex(nullptr)))
    {
        if (err_ == EDEADLK) {
            err_ = 0;
            owned_ = false;
        }
    }
    ~HeldLibraryMutex()
    {
        if (err_ == 0 && owned_) {
            (void)pthread_mutex_unlock(GetMutex(nullptr));
        }
    }
    HeldLibraryMutex(const HeldLibraryMutex &) = delete;
    HeldLibraryMutex &operator=(const HeldLibraryMutex &) = delete;
    [[nodiscard]] int error() const { return err_; }

private:
    int err_;
    bool owned_ = true;
};

}  // namespace
}  // namespace kestrel::seedclient

extern "C" {

int32_t GetPskInfo(const char *secretFile, const uint8_t *wkInfo, uint32_t wkInfoLen, char *psk, uint8_t *pskHash)
{
    KESTREL_LOG_ENSURE(secretFile != nullptr && wkInfo != nullptr && psk != nullptr && pskHash != nullptr,
                       KESTREL_ERR_INVALID, "Get psk info failed because invalid param.");
    // The terminating NUL is ours to guarantee, and nothing of an earlier
    // content may pass for the PSK.
    kestrel::Wipe(psk, KESTREL_PSK_BUF_LEN);
    const kestrel::seedclient::HeldLibraryMutex mutex;
    KESTREL_LOG_ENSURE(mutex.error() == 0, KESTREL_SEED_ERR_KSF_INIT, "Lock the library mutex failed, errno = %d.",
                       mutex.error());
    const int32_t r = kestrel::Fence<int32_t>(KESTREL_ERR_ALLOC, [&] {
        return kestrel::seedclient::GetPsk(secretFile, wkInfo, wkInfoLen, psk, pskHash).code();
    });
    if (r != KESTREL_OK) {
        // Also after a good decryption whose keystore could not be erased:
        // a failed call hands out no PSK.
        kestrel::Wipe(psk, KESTREL_PSK_BUF_LEN);
    }
    return r;
}

uint64_t ImportMkWrapper(uint32_t domainId, uint32_t keyId, const uint8_t *key, uint32_t keyLen)
{
    // Locked when InitTresor opened the instance on a keystore pair of its
    // own; GetPskInfo's temporary keystore has no lock file.
    const kestrel::keymgmt::PairWriteScope scope(nullptr);
    if (!scope.ok()) {
        return TRESOR_ERR_LOCK;
    }
    const uint64_t r = TresorRegisterMkEx(domainId, keyId, key, keyLen);
    KESTREL_LOG_ENSURE(r == 0, r, "Tresor register mk fail, TRESOR errorCode = %lu\n", kestrel::seedclient::Code(r));
    const uint64_t a = TresorActivateMk(domainId, keyId);
    KESTREL_LOG_ENSURE(a == 0, a, "Active the mk failed while importing the mk, TRESOR errorCode = %lu\n",
                       kestrel::seedclient::Code(a));
    return 0;
}

}  // extern "C"
