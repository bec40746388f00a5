// The exported adapter over private instances of the component: the twins
// of the single-instance adapter, calling the component's ...Mul operations
// with the instance handle and logging the same messages.
#include <sys/syscall.h>
#include <unistd.h>

#include "keymgmt/internal.h"
#include "kestrel/log.h"
#include "kestrel/util.h"

namespace kestrel::keymgmt {
namespace {

inline unsigned long MulCode(uint64_t c)
{
    return static_cast<unsigned long>(c);
}

// InstanceId: instances created by one thread share one process lock.
uint32_t InstanceId()
{
    return static_cast<uint32_t>(::syscall(SYS_gettid)) + KESTREL_KEYMGMT_INSTANCE_ID_BASE;
}

}  // namespace
}  // namespace kestrel::keymgmt

using kestrel::keymgmt::MulCode;

extern "C" {

uint64_t InitTresorMul(void **handle, const KsfNameRecord *names)
{
    if (names == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Initialize tresor multi-instance failed because invalid ksf");
        return KESTREL_KEYMGMT_ERR_NAME;
    }
    if (handle == nullptr || *handle != nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Initialize tresor multi-instance failed because invalid handle");
        return KESTREL_KEYMGMT_ERR_NAME;
    }
    TresorCallbackTable table{};
    RegFunCallbackMul(&table);
    const uint32_t id = kestrel::keymgmt::InstanceId();
    uint64_t r = VigilCreateInstanceMul(handle, &id, sizeof id, &table);
    if (r != TRESOR_OK) {
        LogMsg(KESTREL_LOG_ERROR, "create tresor multi-instance failed, TRESOR errorCode = %lu\n", MulCode(r));
        return r;
    }
    const TresorKsfName ksf{names->mainKsf, names->backupKsf, nullptr};
    TresorInitRecord init{};
    init.role = TRESOR_ROLE_DEFAULT;
    init.names = &ksf;
    r = VigilInitializeTresorMul(*handle, &init);
    if (r != TRESOR_OK) {
        (void)VigilReleaseMul(handle);
        LogMsg(KESTREL_LOG_ERROR, "initialize tresor multi-instance failed, TRESOR errorCode = %lu\n", MulCode(r));
    }
    kestrel::keymgmt::SetKeystoreModes(names);
    return r;
}

void UnInitTresorMul(void *handle)
{
    const uint64_t r = VigilFinalizeMul(handle);
    if (r != TRESOR_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Release tresor failed, TRESOR errorCode = %lu\n", MulCode(r));
    }
}

bool DomainIsExistMul(void *handle, uint32_t domainId)
{
    for (uint32_t i = 0; i < TresorGetDomainCountMul(handle); ++i) {
        TresorDomainRecord rec{};
        if (TresorGetDomainMul(handle, i, &rec) == TRESOR_OK && rec.domainId == domainId) {
            LogMsg(KESTREL_LOG_INFO, "DomainId : [%u] has been added.", domainId);
            return true;
        }
    }
    return false;
}

uint64_t AddDomainMul(void *handle, uint32_t domainId, uint8_t domainType, uint32_t keyLen, uint32_t keyLifetime)
{
    TresorDomainRecord domain{};
    domain.domainId = domainId;
    domain.domainType = domainType;
    uint64_t r = TresorAddDomainExMul(handle, &domain);
    if (r != TRESOR_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Tresor add domain failed, TRESOR errorCode = %lu.", MulCode(r));
        return r;
    }
    TresorKeyTypeRecord keyType{};
    keyType.keyType = TRESOR_KEY_TYPE_MASTER;
    keyType.keyLen = keyLen;
    keyType.lifetime = keyLifetime;
    r = TresorAddDomainKeyTypeExMul(handle, domainId, &keyType);
    if (r != TRESOR_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Tresor add domain keyType failed, TRESOR errorCode = %lu.", MulCode(r));
        return r;
    }
    return 0;
}

uint64_t AddDomainRelatedMul(void *handle, uint32_t domainId, uint8_t domainType, uint32_t keyLen, uint32_t keyLifetime)
{
    using namespace kestrel::keymgmt;
    if (domainType == kDomainTypeRemove && (domainId < kMinTypedDomainId || domainId > kMaxTypedDomainId)) {
        LogMsg(KESTREL_LOG_ERROR, "DomainId [%u] is invalid.", domainId);
        return KESTREL_KEYMGMT_FAILED;
    }
    return AddDomainMul(handle, domainId, domainType, keyLen, keyLifetime);
}

uint64_t CreateMkWrapperMul(void *handle, uint32_t domainId, uint32_t *keyId)
{
    if (keyId == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "CTSCreateMK fail, TRESOR errorCode = %lu\n", MulCode(TRESOR_ERR_PARAM));
        return TRESOR_ERR_PARAM;
    }
    TresorMkIndex key{domainId, *keyId};
    const TresorMkIndexList index{1, &key};
    uint64_t r = TresorCreateMkMul(handle, &index, keyId);
    if (r != TRESOR_OK) {
        LogMsg(KESTREL_LOG_ERROR, "CTSCreateMK fail, TRESOR errorCode = %lu\n", MulCode(r));
        return r;
    }
    // The key just created, not the id asked for (0: "the next one").
    key.keyId = *keyId;
    r = TresorActivateMkMul(handle, &index);
    if (r != TRESOR_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Active the mk failed while creating the mk, TRESOR errorCode = %lu\n", MulCode(r));
        return r;
    }
    return 0;
}

int32_t TresorEncryptDataMul(void *handle, uint32_t domainId, uint32_t algId, const ByteBuf *plain, ByteBuf *cipher)
{
    return kestrel::keymgmt::EncryptToByteBuf(VestaEncryptExMul, handle, domainId, algId, plain, cipher);
}

uint64_t TresorDecryptDataMul(void *handle, uint32_t domainId, const uint8_t *cipher, uint32_t cipherLen,
                              uint8_t *plain, uint32_t *plainLen)
{
    const uint64_t r = VestaDecryptExMul(handle, domainId, cipher, cipherLen, plain, plainLen);
    if (r != TRESOR_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Decryption failed, Tresor errorCode = %lu", MulCode(r));
    }
    return r;
}

}  // extern "C"
