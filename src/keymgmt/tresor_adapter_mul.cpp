// The exported adapter over private instances of the component: opening
// one, and the twins of the single-instance operations, which are the
// same KeyAdapter methods run on the instance behind the handle.
#include <sys/syscall.h>
#include <unistd.h>

#include "keymgmt/internal.h"
#include "kestrel/log.h"
#include "kestrel/util.h"

namespace kestrel::keymgmt {
namespace {

// Opens a private key-management instance and forwards later operations to it. InitTresorMul
// builds a callback table, creates the instance, then opens it on the main and backup keystore
// files and leaves its handle with the caller. The other exported functions keep no state here:
// they wrap the handle through KeyAdapter::Private and return what the method gives, so a
// successful InitTresorMul has to come first.
inline unsigned long MulCode(uint64_t c)
{
    return static_cast<unsigned long>(c);
}

// InstanceId: instances created by one thread share one process lock.
uint32_t InstanceId()
{
    // The sum is 32-bit unsigned and wraps on overflow; a thread gets the same value on each call.
    return static_cast<uint32_t>(::syscall(SYS_gettid)) + KESTREL_KEYMGMT_INSTANCE_ID_BASE;
}

}  // namespace
}  // namespace kestrel::keymgmt

using kestrel::keymgmt::KeyAdapter;
using kestrel::keymgmt::MulCode;

extern "C" {

uint64_t InitTresorMul(void **handle, const KsfNameRecord *names)
{
    if (names == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Initialize tresor multi-instance failed because invalid ksf");
        return KESTREL_KEYMGMT_ERR_NAME;
    }
    // VigilCreateInstanceMul requires *handle to be NULL. Refusing a non-null one also keeps a
    // live instance from being overwritten and lost.
    if (handle == nullptr || *handle != nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Initialize tresor multi-instance failed because invalid handle");
        return KESTREL_KEYMGMT_ERR_NAME;
    }
    TresorCallbackTable table{};
    RegFunCallbackMul(&table);
    const uint32_t id = kestrel::keymgmt::InstanceId();
    // The component copies both the id bytes and the table, so these locals need not outlive the
    // call.
    uint64_t r = VigilCreateInstanceMul(handle, &id, sizeof id, &table);
    if (r != TRESOR_OK) {
        LogMsg(KESTREL_LOG_ERROR, "create tresor multi-instance failed, TRESOR errorCode = %lu\n", MulCode(r));
        return r;
    }
    const TresorKsfName ksf{names->mainKsf, names->backupKsf, nullptr};
    // Without a configuration block, which the component takes as optional.
    const TresorInitRecord init = kestrel::keymgmt::InitRecordFor(&ksf, nullptr);
    r = VigilInitializeTresorMul(*handle, &init);
    if (r != TRESOR_OK) {
        (void)VigilReleaseMul(handle);
        // r still holds the initialise error, because the release result is discarded. The release
        // has set *handle back to NULL, so the caller can pass it in again.
        LogMsg(KESTREL_LOG_ERROR, "initialize tresor multi-instance failed, TRESOR errorCode = %lu\n", MulCode(r));
    }
    kestrel::keymgmt::SetKeystoreModes(names);
    return r;
}

// The handle arrives by value, so the caller's variable keeps its old value; it must be nulled
// before InitTresorMul will accept it again.
void UnInitTresorMul(void *handle)
{
    KeyAdapter::Private(handle).UnInit();
}

bool DomainIsExistMul(void *handle, uint32_t domainId)
{
    return KeyAdapter::Private(handle).DomainIsExist(domainId);
}

uint64_t AddDomainMul(void *handle, uint32_t domainId, uint8_t domainType, uint32_t keyLen, uint32_t keyLifetime)
{
    return KeyAdapter::Private(handle).AddDomain(domainId, domainType, keyLen, keyLifetime);
}

uint64_t AddDomainRelatedMul(void *handle, uint32_t domainId, uint8_t domainType, uint32_t keyLen, uint32_t keyLifetime)
{
    return KeyAdapter::Private(handle).AddDomainRelated(domainId, domainType, keyLen, keyLifetime);
}

uint64_t CreateMkWrapperMul(void *handle, uint32_t domainId, uint32_t *keyId)
{
    return KeyAdapter::Private(handle).CreateMkWrapper(domainId, keyId);
}

// Returns 32 bits where its neighbours return 64; TRESOR codes are all below 2^31 and fit.
int32_t TresorEncryptDataMul(void *handle, uint32_t domainId, uint32_t algId, const ByteBuf *plain, ByteBuf *cipher)
{
    return KeyAdapter::Private(handle).TresorEncryptData(domainId, algId, plain, cipher);
}

uint64_t TresorDecryptDataMul(void *handle, uint32_t domainId, const uint8_t *cipher, uint32_t cipherLen,
                              uint8_t *plain, uint32_t *plainLen)
{
    return KeyAdapter::Private(handle).TresorDecryptData(domainId, cipher, cipherLen, plain, plainLen);
}

}  // extern "C"
