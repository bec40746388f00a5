// Data and file encryption through a private component instance: the
// twins of EncryptData and DecryptData, with the file named relative to
// the keystore directory. They share the single twins' checks, directory
// lock and file handling. The instance's process lock is keyed by the
// calling thread, so two processes never share one; the flock on the
// directory is what keeps them from losing each other's keys.
#include <cstring>

#include "base/fence.h"
#include "base/secret.h"
#include "base/status.h"
#include "keymgmt/internal.h"
#include "kestrel/log.h"
#include "kestrel/util.h"
#include "log/guard.h"
#include "platform/annexk/annexk.h"

namespace kestrel::keymgmt {
namespace {

// JoinFilePath writes "<dir>/<name>" into out; 74 when it does not fit.
[[nodiscard]] Status JoinFilePath(const char *dir, const char *name, char (&out)[kJoinedPathBuf])
{
    KESTREL_LOG_ENSURE(sprintf_s(out, sizeof out, "%s/%s", dir, name) >= 0, KESTREL_ERR_FORMAT,
                       "Failed to construct file path.");
    return 0;
}

[[nodiscard]] Status EncryptMul(const char *ksfDir, const uint8_t *plain, uint32_t plainLen, const char *outFileName)
{
    KESTREL_LOG_ENSURE(ksfDir != nullptr && plain != nullptr && outFileName != nullptr && plainLen != 0,
                       KESTREL_KEYMGMT_ERR_PARAM, "Check encrypt param failed.");
    char outFile[kJoinedPathBuf] = {};
    KESTREL_GUARD(JoinFilePath(ksfDir, outFileName, outFile));
    KESTREL_LOG_ENSURE(CipherFileAllowed(ksfDir, plainLen, outFile), KESTREL_KEYMGMT_ERR_PARAM,
                       "Check encrypt param failed.");
    LibraryLock lock;
    KESTREL_GUARD(lock.status());
    CipherPlan plan;
    SecretBuffer cipher;
    {
        OpenKeystore ks(true);
        KESTREL_GUARD(ks.Open(ksfDir, true));
        // How the output will be written is settled before any key exists.
        KESTREL_GUARD(PlanCipherWrite(outFile, &plan));
        KESTREL_GUARD(EncryptUnderFreshKey(ks.adapter(), plain, plainLen, cipher.Out()));
    }  // finalised (and the directory released) before the file is written
    return WriteCipherFile(outFile, cipher.data(), cipher.size(), plan);
}

[[nodiscard]] Status DecryptMul(const char *ksfDir, const char *inFileName, uint8_t *plain, uint32_t *plainLen)
{
    KESTREL_LOG_ENSURE(ksfDir != nullptr && plain != nullptr && plainLen != nullptr && inFileName != nullptr,
                       KESTREL_KEYMGMT_ERR_PARAM, "check decrypt param fail failed.");
    char inFile[kJoinedPathBuf] = {};
    KESTREL_GUARD(JoinFilePath(ksfDir, inFileName, inFile));
    return DecryptFromFile(true, ksfDir, inFile, plain, plainLen);
}

}  // namespace
}  // namespace kestrel::keymgmt

extern "C" {

int32_t EncryptDataMul(const char *ksfDir, const uint8_t *plain, uint32_t plainLen, const char *outFileName)
{
    return kestrel::Fence<int32_t>(
        KESTREL_ERR_ALLOC, [&] { return kestrel::keymgmt::EncryptMul(ksfDir, plain, plainLen, outFileName).code(); });
}

int32_t DecryptDataMul(const char *ksfDir, const char *inFileName, uint8_t *plain, uint32_t *plainLen)
{
    return kestrel::Fence<int32_t>(
        KESTREL_ERR_ALLOC, [&] { return kestrel::keymgmt::DecryptMul(ksfDir, inFileName, plain, plainLen).code(); });
}

}  // extern "C"
