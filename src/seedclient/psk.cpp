// Pre-shared key provisioning: the PSK is kept as the hexadecimal text of a
// cipher text of the key-management component; the caller's key material
// is imported as master key into a throw-away keystore named after the
// process in the working directory, the PSK is decrypted with it, and the
// keystore is erased again. The SHA-256 of the text names the PSK towards
// the agent and the dies.
//
// REQUIRES: external synchronisation. The component instance is
// process-wide and the keystore names depend on the process id only, so the
// callers (the seed operations, under GetMutex) serialise GetPskInfo.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "base/fence.h"
#include "base/secret.h"
#include "base/unique.h"
#include "keymgmt/tresor_interface.h"
#include "kestrel/keymgmt.h"
#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "platform/annexk/annexk.h"

namespace kestrel::seedclient {
namespace {

constexpr uint32_t kPskDomain = 10;
constexpr uint32_t kPskKeyId = 10;
constexpr uint8_t kPskDomainType = 1;
constexpr uint32_t kPskKeyLifetime = 180;
// The component finds the key by the cipher header; the domain argument
// only has to be one it accepts.
constexpr uint32_t kPskDecryptDomain = 1004;
constexpr size_t kKsfPathBuf = 4096;
constexpr const char *kMainKsfName = "cfs.ks";
constexpr const char *kBackupKsfName = "cfs_backup.ks";

inline unsigned long Code(uint64_t c)
{
    return static_cast<unsigned long>(c);
}

bool Exists(const char *path)
{
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// ReadSecretText reads the whole secret file into text (NUL-terminated, a
// final line feed dropped). The file is opened once, without following
// links and only if it is a regular file, and measured on the open
// descriptor, so a swap after the check cannot feed another file in.
Status ReadSecretText(const char *path, SecretBuffer *text)
{
    UniquePtr<FILE> fp(FopenWrapper(path, "r"));
    if (!fp) {
        LogMsg(KESTREL_LOG_ERROR, "Open secret file failed.");
        return KESTREL_ERR_OPEN;
    }
    struct stat st {};
    if (::fstat(::fileno(fp.get()), &st) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Stat secret file failed.");
        return KESTREL_UTIL_ERR_STAT;
    }
    if (st.st_size <= 0 || st.st_size > KESTREL_SECRET_FILE_MAX_LEN) {
        LogMsg(KESTREL_LOG_ERROR, "The length of secret file is 0 or exceeds the maximum value.");
        return KESTREL_SEED_ERR_SECRET_FILE;
    }
    const auto size = static_cast<size_t>(st.st_size);
    if (text->Resize(size + 1) != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Malloc fileContent failed.");
        return KESTREL_ERR_ALLOC;
    }
    // Exactly size bytes and then the end: a file that grew or shrank since
    // it was measured is refused.
    if (std::fread(text->data(), 1, size, fp.get()) != size || std::fgetc(fp.get()) != EOF ||
        std::ferror(fp.get()) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Read secret file's content failed.");
        return KESTREL_SEED_ERR_SECRET_FILE;
    }
    if (text->data()[size - 1] == '\n') {
        text->data()[size - 1] = '\0';
    }
    if (std::fclose(fp.release()) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "fclose secret file failed.");
        return KESTREL_SEED_ERR_SECRET_CLOSE;
    }
    return KESTREL_OK;
}

// The temporary keystore of this process: "<cwd>/<pid>cfs.ks" and
// "<cwd>/<pid>cfs_backup.ks".
struct KsfPaths {
    char main[kKsfPathBuf] = {};
    char backup[kKsfPathBuf] = {};
    [[nodiscard]] KsfNameRecord Names() const { return KsfNameRecord{main, backup, nullptr}; }
};

Status GetKsfPaths(KsfPaths *paths)
{
    char cwd[kKsfPathBuf] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Get ksf path: get runPath failed, errno = %d.", errno);
        return KESTREL_SEED_ERR_CWD;
    }
    const int pid = static_cast<int>(::getpid());
    if (sprintf_s(paths->main, sizeof paths->main, "%s/%d%s", cwd, pid, kMainKsfName) < 0) {
        LogMsg(KESTREL_LOG_ERROR, "Get ksf path: sprintf mainKsfFile failed.");
        return KESTREL_ERR_FORMAT;
    }
    if (sprintf_s(paths->backup, sizeof paths->backup, "%s/%d%s", cwd, pid, kBackupKsfName) < 0) {
        LogMsg(KESTREL_LOG_ERROR, "Get ksf path: sprintf backupKsfFile failed.");
        return KESTREL_ERR_FORMAT;
    }
    if (IsPathSymlink(paths->main, KESTREL_LINK_MODE_MAY_BE_MISSING) ||
        IsPathSymlink(paths->backup, KESTREL_LINK_MODE_MAY_BE_MISSING)) {
        LogMsg(KESTREL_LOG_ERROR, "Get ksf path: Ksf path is a symbolic link.");
        return KESTREL_SEED_ERR_KSF_LINK;
    }
    return KESTREL_OK;
}

// A leftover that no copy of verifies (a process killed while writing it)
// can never be opened: its files are erased directly. "Already open" is
// another operation's live instance and is never a reason to erase.
bool CannotBeVerified(uint64_t code)
{
    return code == TRESOR_ERR_NO_VALID_COPY || code == TRESOR_ERR_FOREIGN_COPY;
}

// EraseLeftover erases a keystore that an earlier, interrupted call of
// this process id left behind.
Status EraseLeftover(const KsfPaths &paths)
{
    if (!Exists(paths.main) && !Exists(paths.backup)) {
        return KESTREL_OK;
    }
    const KsfNameRecord names = paths.Names();
    const uint64_t r = InitTresor(&names);
    if (r != 0) {
        LogMsg(KESTREL_LOG_WARN, "Init tresor failed when cfs erase ksf, Tresor errorCode = %lu.", Code(r));
        if (!CannotBeVerified(r)) {
            return KESTREL_SEED_ERR_KSF_INIT;
        }
        LogMsg(KESTREL_LOG_WARN, "The last ksf cannot be verified, erase its files.");
        return SecureEraseKsfFile(paths.main, paths.backup) == KESTREL_OK ? KESTREL_OK : KESTREL_UTIL_ERR_KSF_ERASE;
    }
    const uint64_t e = TresorSecureEraseKeystore();
    UnInitTresor();
    if (e != 0) {
        LogMsg(KESTREL_LOG_WARN, "Secure erase ksf failed, Tresor errorCode = %lu.", Code(e));
        return KESTREL_UTIL_ERR_KSF_ERASE;
    }
    return KESTREL_OK;
}

// OpenWithMasterKey creates the temporary keystore and imports the key
// material at domain 10, key id 10. A keystore that fails after it was
// opened is erased at once: the key material may already be on disk.
Status OpenWithMasterKey(const KsfPaths &paths, const uint8_t *key, uint32_t keyLen)
{
    const KsfNameRecord names = paths.Names();
    const uint64_t r = InitTresor(&names);
    if (r != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Process psk init: cfs init tresor failed, tresor ErrorCode = %lu.", Code(r));
        if (r != TRESOR_ERR_ALREADY_OPEN) {
            (void)SecureEraseKsfFile(paths.main, paths.backup);
        }
        return KESTREL_SEED_ERR_KSF_INIT;
    }
    Status status = KESTREL_OK;
    if (const uint64_t d = AddDomain(kPskDomain, kPskDomainType, keyLen, kPskKeyLifetime); d != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Add domain failed when cfs import km, TRESOR errorCode = %lu", Code(d));
        status = KESTREL_SEED_ERR_PSK_IMPORT;
    } else if (const uint64_t m = ImportMkWrapper(kPskDomain, kPskKeyId, key, keyLen); m != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Process psk init: cfs import mk failed, TRESOR errorCode = %lu", Code(m));
        status = KESTREL_SEED_ERR_PSK_IMPORT;
    }
    if (status != KESTREL_OK) {
        (void)SecureEraseKsfFile(paths.main, paths.backup);
        UnInitTresor();
    }
    return status;
}

Status GetPsk(const char *secretFile, const uint8_t *wkInfo, uint32_t wkInfoLen, char *psk, uint8_t *pskHash)
{
    ByteBuf cipher{};
    struct CipherFree {
        ByteBuf *b;
        ~CipherFree() { SecureFreeBytes(b); }
    } freeCipher{&cipher};
    {
        SecretBuffer text;
        if (const Status s = ReadSecretText(secretFile, &text); s != KESTREL_OK) {
            LogMsg(KESTREL_LOG_ERROR, "Get secret file's content failed.");
            return s;
        }
        const auto *chars = reinterpret_cast<const char *>(text.data());
        (void)SHA256(text.data(), std::strlen(chars), pskHash);
        if (const int32_t s = Hex2Byte(chars, &cipher); s != KESTREL_OK) {
            LogMsg(KESTREL_LOG_ERROR, "Failed to convert hex string to bytes.");
            return s;
        }
    }
    KsfPaths paths;
    if (const Status s = GetKsfPaths(&paths); s != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Process psk init: get ksfFile path failed, ret = %d.", s);
        return s;
    }
    if (const Status s = EraseLeftover(paths); s != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Process psk init: cfs erase last ksf failed, ret = %d.", s);
        LogMsg(KESTREL_LOG_ERROR, "Process native dataKey init failed, ret = %d.", s);
        return s;
    }
    if (const Status s = OpenWithMasterKey(paths, wkInfo, wkInfoLen); s != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Import MK Without Ksf failed, ret = %d.", s);
        LogMsg(KESTREL_LOG_ERROR, "Process native dataKey init failed, ret = %d.", s);
        return s;
    }
    Status status = KESTREL_OK;
    uint32_t plainLen = KESTREL_PSK_MAX_LEN;
    const uint64_t d =
        TresorDecryptData(kPskDecryptDomain, cipher.data, cipher.len, reinterpret_cast<uint8_t *>(psk), &plainLen);
    if (d != 0) {
        LogMsg(KESTREL_LOG_WARN, "Failed to decrypt the psk encrypted by the mk, tresor ret is %lu", Code(d));
        status = KESTREL_SEED_ERR_PSK_DECRYPT;
    }
    const int32_t erased = SecureEraseKsfFile(paths.main, paths.backup);
    UnInitTresor();
    return status != KESTREL_OK ? status : erased;
}

}  // namespace
}  // namespace kestrel::seedclient

extern "C" {

int32_t GetPskInfo(const char *secretFile, const uint8_t *wkInfo, uint32_t wkInfoLen, char *psk, uint8_t *pskHash)
{
    if (secretFile == nullptr || wkInfo == nullptr || wkInfoLen == 0 || psk == nullptr || pskHash == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Get psk info failed because invalid param.");
        return KESTREL_ERR_INVALID;
    }
    // The terminating NUL is ours to guarantee, and nothing of an earlier
    // content may pass for the PSK.
    kestrel::Wipe(psk, KESTREL_PSK_BUF_LEN);
    const int32_t r = kestrel::Fence<int32_t>(
        KESTREL_ERR_ALLOC, [&] { return kestrel::seedclient::GetPsk(secretFile, wkInfo, wkInfoLen, psk, pskHash); });
    if (r != KESTREL_OK) {
        // Also after a good decryption whose keystore could not be erased:
        // a failed call hands out no PSK.
        kestrel::Wipe(psk, KESTREL_PSK_BUF_LEN);
    }
    return r;
}

uint64_t ImportMkWrapper(uint32_t domainId, uint32_t keyId, const uint8_t *key, uint32_t keyLen)
{
    const uint64_t r = TresorRegisterMkEx(domainId, keyId, key, keyLen);
    if (r != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Tresor register mk fail, TRESOR errorCode = %lu\n", kestrel::seedclient::Code(r));
        return r;
    }
    const uint64_t a = TresorActivateMk(domainId, keyId);
    if (a != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Active the mk failed while importing the mk, TRESOR errorCode = %lu\n",
               kestrel::seedclient::Code(a));
        return a;
    }
    return 0;
}

}  // extern "C"
