// Data and file encryption through a private component instance: the
// twins of EncryptData and DecryptData, with the file named relative to
// the keystore directory. They share the single twins' checks, directory
// lock and file handling. The instance's process lock is keyed by the
// calling thread, so two processes never share one; the flock on the
// directory is what keeps them from losing each other's keys.
#include <cstring>

#include "base/fence.h"
#include "base/status.h"
#include "keymgmt/internal.h"
#include "kestrel/log.h"
#include "kestrel/util.h"
#include "platform/annexk/annexk.h"

namespace kestrel::keymgmt {
namespace {

inline unsigned long MulCode(uint64_t c)
{
    return static_cast<unsigned long>(c);
}

// JoinFilePath writes "<dir>/<name>" into out; 74 when it does not fit.
int32_t JoinFilePath(const char *dir, const char *name, char (&out)[kJoinedPathBuf])
{
    if (sprintf_s(out, sizeof out, "%s/%s", dir, name) < 0) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to construct file path.");
        return KESTREL_ERR_FORMAT;
    }
    return 0;
}

int32_t EncryptMul(const char *ksfDir, const uint8_t *plain, uint32_t plainLen, const char *outFileName)
{
    if (ksfDir == nullptr || plain == nullptr || outFileName == nullptr || plainLen == 0) {
        LogMsg(KESTREL_LOG_ERROR, "Check encrypt param failed.");
        return KESTREL_KEYMGMT_ERR_PARAM;
    }
    char outFile[kJoinedPathBuf] = {};
    KESTREL_GUARD(JoinFilePath(ksfDir, outFileName, outFile));
    // Refused before any key is created: a cipher text DecryptDataMul could
    // not read back whole, and an output over a keystore copy.
    uint32_t cipherLen = 0;
    if (VestaGetCipherDataLenEx(plainLen, &cipherLen) != TRESOR_OK || cipherLen > KESTREL_KEYMGMT_MAX_FILE ||
        NamesKeystoreFile(ksfDir, outFile)) {
        LogMsg(KESTREL_LOG_ERROR, "Check encrypt param failed.");
        return KESTREL_KEYMGMT_ERR_PARAM;
    }
    LibraryLock lock;
    if (!lock.ok()) {
        LogMsg(KESTREL_LOG_ERROR, "Lock the library mutex failed, errno = %d.", lock.error());
        return KESTREL_KEYMGMT_FAILED;
    }
    ByteBuf cipher{};
    struct CipherWipe {
        ByteBuf *b;
        ~CipherWipe() { SecureFreeBytes(b); }
    } wipe{&cipher};
    {
        OpenKeystore ks(true);
        KESTREL_GUARD(ks.Open(ksfDir));
        void *h = ks.handle();
        if (!DomainIsExistMul(h, KESTREL_KEYMGMT_DATA_DOMAIN)) {
            const uint64_t r = AddDomainRelatedMul(h, KESTREL_KEYMGMT_DATA_DOMAIN, kDomainTypeCreate,
                                                   KESTREL_KEYMGMT_KEY_LEN, KESTREL_KEYMGMT_LIFETIME);
            if (r != 0) {
                LogMsg(KESTREL_LOG_ERROR, "Add domain related info failed: TRESOR errorCode = %lu.", MulCode(r));
                return KESTREL_KEYMGMT_FAILED;
            }
        }
        uint32_t keyId = 0;
        if (const uint64_t r = CreateMkWrapperMul(h, KESTREL_KEYMGMT_DATA_DOMAIN, &keyId); r != 0) {
            LogMsg(KESTREL_LOG_ERROR, "Create Mk failed, Tresor errorCode = %lu", MulCode(r));
            return KESTREL_KEYMGMT_FAILED;
        }
        const ByteBuf plainBuf{const_cast<uint8_t *>(plain), plainLen};
        if (const int32_t r =
                TresorEncryptDataMul(h, KESTREL_KEYMGMT_DATA_DOMAIN, KESTREL_KEYMGMT_DATA_ALG, &plainBuf, &cipher);
            r != 0) {
            LogMsg(KESTREL_LOG_ERROR, "Encrypt native datakey failed, Tresor errorCode = %lu",
                   MulCode(static_cast<uint64_t>(r)));
            return KESTREL_KEYMGMT_FAILED;
        }
    }  // finalised (and the directory released) before the file is written
    return WriteCipherFile(outFile, cipher.data, cipher.len);
}

int32_t DecryptMul(const char *ksfDir, const char *inFileName, uint8_t *plain, uint32_t *plainLen)
{
    if (ksfDir == nullptr || plain == nullptr || plainLen == nullptr || inFileName == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "check decrypt param fail failed.");
        return KESTREL_KEYMGMT_ERR_PARAM;
    }
    char inFile[kJoinedPathBuf] = {};
    KESTREL_GUARD(JoinFilePath(ksfDir, inFileName, inFile));
    LibraryLock lock;
    if (!lock.ok()) {
        LogMsg(KESTREL_LOG_ERROR, "Lock the library mutex failed, errno = %d.", lock.error());
        return KESTREL_KEYMGMT_FAILED;
    }
    uint8_t bytes[KESTREL_KEYMGMT_MAX_FILE];
    size_t count = 0;
    KESTREL_GUARD(ReadCipherFile(inFile, bytes, sizeof bytes, &count));
    OpenKeystore ks(true);
    KESTREL_GUARD(ks.Open(ksfDir));
    const uint64_t r = TresorDecryptDataMul(ks.handle(), KESTREL_KEYMGMT_DATA_DOMAIN, bytes,
                                            static_cast<uint32_t>(count), plain, plainLen);
    if (r != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Decrypt Data failed: TRESOR errorCode = %lu.", MulCode(r));
        return KESTREL_KEYMGMT_FAILED;
    }
    return 0;
}

}  // namespace
}  // namespace kestrel::keymgmt

extern "C" {

int32_t EncryptDataMul(const char *ksfDir, const uint8_t *plain, uint32_t plainLen, const char *outFileName)
{
    return kestrel::Fence<int32_t>(KESTREL_ERR_ALLOC,
                                   [&] { return kestrel::keymgmt::EncryptMul(ksfDir, plain, plainLen, outFileName); });
}

int32_t DecryptDataMul(const char *ksfDir, const char *inFileName, uint8_t *plain, uint32_t *plainLen)
{
    return kestrel::Fence<int32_t>(KESTREL_ERR_ALLOC,
                                   [&] { return kestrel::keymgmt::DecryptMul(ksfDir, inFileName, plain, plainLen); });
}

}  // extern "C"
