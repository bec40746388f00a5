// The adapter over the component: the operations that the process-wide
// instance and private ones share (KeyAdapter), and the exported
// single-instance ones: opening and closing, domains, master keys, data
// encryption and the random-number proof. Each failure is logged once with
// the component's code and returned.

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>

#include "base/cursor.h"
#include "base/fence.h"
#include "base/secret.h"
#include "base/thread_annotations.h"
#include "keymgmt/internal.h"
#include "kestrel/log.h"
#include "kestrel/util.h"
#include "log/guard.h"

namespace kestrel::keymgmt {

namespace {

// The component's codes are logged with "%lu"; on this platform that is
// uint64_t.
static_assert(sizeof(unsigned long) == sizeof(uint64_t));
// The logger takes variadic arguments, where "%lu" needs an argument of exactly unsigned long. The
// cast gives it that even where uint64_t names another 64-bit type, and the assertion above keeps
// the cast from dropping bits.
inline unsigned long Code(uint64_t c)
{
    return static_cast<unsigned long>(c);
}

// Sets a keystore file to 0600 without following a link in its place.
[[nodiscard]] int ChmodNoFollow(const char *path)
{
    // Returns errno as a value, so a later call cannot overwrite it before it is logged. A
    // symbolic link in the file's place yields an error or a change to the link itself, never to
    // its target.
    return ::fchmodat(AT_FDCWD, path, 0600, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Serialises the open and close of the process-wide instance, and guards
// the pairs recorded for the exported opens.
Mutex g_instanceMutex;
// The main copy of the pair each instance was opened on by InitTresor (key
// nullptr) or InitTresorMul (key: the handle); the writing calls lock it.
std::map<const void *, std::string> g_lockedPairs GUARDED_BY(g_instanceMutex);
// Whether the process-wide instance is open (guarded by g_instanceMutex).
bool g_processOpen GUARDED_BY(g_instanceMutex) = false;

// The map keeps its own copy of the path, so the caller's string may go away afterwards. Recording
// a handle again replaces its path. mainKsf must not be null, because a std::string is assigned
// from it.
void RecordPair(const void *handle, const char *mainKsf)
{
    const MutexLock l(g_instanceMutex);
    g_lockedPairs[handle] = mainKsf;
}

// Erasing a handle that was never recorded does nothing, so an instance opened without a held lock
// can be closed the same way.
void ForgetPair(const void *handle)
{
    const MutexLock l(g_instanceMutex);
    g_lockedPairs.erase(handle);
}

}  // namespace

void RecordPrivatePair(const void *handle, const char *mainKsf)
{
    RecordPair(handle, mainKsf);
}

// Finds the pair recorded for handle (nullptr for the process-wide instance) and takes its
// inter-process lock for writing. With no recorded pair there is no path to lock, and the
// constructor returns without trying.
PairWriteScope::PairWriteScope(const void *handle)
{
    // The path is copied out so that g_instanceMutex is free again before Acquire, which may sleep
    // and retry until its deadline. Waiting with the mutex held would stall every open and close,
    // and would reverse the order used by InitTresor and UnInit, which take the pair's lock first
    // and the mutex second.
    std::string mainKsf;
    {
        const MutexLock l(g_instanceMutex);
        const auto it = g_lockedPairs.find(handle);
        if (it == g_lockedPairs.end()) {
            return;
        }
        mainKsf = it->second;
    }
    ok_ = lock_.Acquire(mainKsf.c_str(), true) == 0;
}

// Registers the callbacks and then initialises the component, all under g_instanceMutex so that
// g_processOpen changes together with the component's state. names must not be null. The caller
// takes the pair's lock beforehand, since this function does not.
uint64_t OpenProcessInstance(const KsfNameRecord *names)
{
    const MutexLock l(g_instanceMutex);
    const uint64_t reg = RegFunCallback();
    KESTREL_LOG_ENSURE(reg == TRESOR_OK, reg, "initialize tresor failed, TRESOR errorCode = %lu\n", Code(reg));
    const TresorKsfName ksf{names->mainKsf, names->backupKsf, nullptr};
    const TresorInitRecord init = InitRecordFor(&ksf, kTresorConfig);
    const uint64_t result = VigilInitializeTresor(&init);
    // Runs whether or not the open succeeded, and a failed chmod is only logged, so result still
    // carries the component's own answer.
    SetKeystoreModes(names);
    if (result == TRESOR_OK) {
        g_processOpen = true;
    }
    return result;
}

// The answer holds only for the moment the mutex is held. InitTresor uses it to turn a second
// opener away early, before the lock file is touched.
bool ProcessInstanceOpen()
{
    const MutexLock l(g_instanceMutex);
    return g_processOpen;
}

void SetKeystoreModes(const KsfNameRecord *names)
{
    // The two copies are handled independently: a null name is skipped, and a failure on the main
    // copy does not keep the backup from being set.
    if (names->mainKsf != nullptr) {
        if (const int err = ChmodNoFollow(names->mainKsf); err != 0) {
            LogMsg(KESTREL_LOG_INFO, "Chmod storeFilea fail, errno = %d", err);
        }
    }
    if (names->backupKsf != nullptr) {
        if (const int err = ChmodNoFollow(names->backupKsf); err != 0) {
            LogMsg(KESTREL_LOG_INFO, "Chmod storeFileb fail, errno = %d", err);
        }
    }
}

// ---- The component's operations on the instance ----

uint64_t KeyAdapter::Finalize() const
{
    return private_ ? VigilFinalizeMul(handle_) : VigilFinalizeEx();
}

uint32_t KeyAdapter::DomainCount() const
{
    return private_ ? TresorGetDomainCountMul(handle_) : TresorGetDomainCount();
}

uint64_t KeyAdapter::GetDomain(uint32_t index, TresorDomainRecord *out) const
{
    return private_ ? TresorGetDomainMul(handle_, index, out) : TresorGetDomain(index, out);
}

uint64_t KeyAdapter::AddDomainRecord(const TresorDomainRecord *domain) const
{
    return private_ ? TresorAddDomainExMul(handle_, domain) : TresorAddDomainEx(domain);
}

uint64_t KeyAdapter::AddKeyType(uint32_t domainId, const TresorKeyTypeRecord *keyType) const
{
    return private_ ? TresorAddDomainKeyTypeExMul(handle_, domainId, keyType)
                    : TresorAddDomainKeyTypeEx(domainId, keyType);
}

uint64_t KeyAdapter::CreateMk(uint32_t domainId, uint32_t *keyId) const
{
    if (!private_) {
        return TresorCreateMkEx(domainId, keyId);
    }
    // Here *keyId is input as well as output: the id asked for is copied into the index before the
    // component writes the created id through the same pointer. Callers must therefore set *keyId
    // first, even though the single-instance branch does not read it here.
    const TresorMkIndex key{domainId, *keyId};
    const TresorMkIndexList index{1, &key};
    return TresorCreateMkMul(handle_, &index, keyId);
}

uint64_t KeyAdapter::ActivateMk(uint32_t domainId, uint32_t keyId) const
{
    if (!private_) {
        return TresorActivateMk(domainId, keyId);
    }
    const TresorMkIndex key{domainId, keyId};
    const TresorMkIndexList index{1, &key};
    return TresorActivateMkMul(handle_, &index);
}

uint64_t KeyAdapter::Encrypt(uint32_t domainId, uint32_t algorithm, const uint8_t *plain, uint32_t plainLen,
                             uint8_t *cipher, uint32_t *cipherLen) const
{
    return private_ ? VestaEncryptExMul(handle_, domainId, algorithm, plain, plainLen, cipher, cipherLen)
                    : VestaEncryptEx(domainId, algorithm, plain, plainLen, cipher, cipherLen);
}

uint64_t KeyAdapter::Decrypt(uint32_t domainId, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                             uint32_t *plainLen) const
{
    return private_ ? VestaDecryptExMul(handle_, domainId, cipher, cipherLen, plain, plainLen)
                    : VestaDecryptEx(domainId, cipher, cipherLen, plain, plainLen);
}

// ---- The operations both instance kinds export ----

void KeyAdapter::UnInit() const
{
    // The close writes a key that was created and never activated (its
    // activation failed): under the pair's lock, as every other write. An
    // instance is closed even when that lock cannot be had (logged).
    const PairWriteScope scope(private_ ? handle_ : nullptr);
    // The scope above works from its own copy of the path, so the lock outlasts this entry. The
    // entry goes before the finalise because a closed handle's value could be given to a new
    // instance, and a later erase would then drop that instance's record. ForgetPair takes
    // g_instanceMutex itself, so it must stay outside the block below that holds it.
    ForgetPair(private_ ? handle_ : nullptr);
    uint64_t r = 0;
    if (private_) {
        r = Finalize();
    } else {
        // Only the process-wide instance has an open flag to keep in step, so only this branch
        // needs the mutex. The flag is cleared whatever Finalize returns; otherwise a failed close
        // would make InitTresor refuse every later open.
        const MutexLock l(g_instanceMutex);
        r = Finalize();
        g_processOpen = false;
    }
    if (r != TRESOR_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Release tresor failed, TRESOR errorCode = %lu\n", Code(r));
    }
}

bool KeyAdapter::DomainIsExist(uint32_t domainId) const
{
    // A linear search that asks for the count again on each pass and skips records that cannot be
    // read. With registered ids 0, 1 and 5, a search for 5 matches at index 2; with no domains the
    // loop does not run and the result is false.
    for (uint32_t i = 0; i < DomainCount(); ++i) {
        TresorDomainRecord rec{};
        if (GetDomain(i, &rec) == TRESOR_OK && rec.domainId == domainId) {
            LogMsg(KESTREL_LOG_INFO, "DomainId : [%u] has been added.", domainId);
            return true;
        }
    }
    return false;
}

// Registration takes two steps in a fixed order: the domain record first, then the master key
// type, which is attached by domain id and so needs the domain to be there. Both records start
// zeroed, so fields not set here are passed as 0.
uint64_t KeyAdapter::AddDomain(uint32_t domainId, uint8_t domainType, uint32_t keyLen, uint32_t keyLifetime) const
{
    TresorDomainRecord domain{};
    domain.domainId = domainId;
    domain.domainType = domainType;
    uint64_t r = AddDomainRecord(&domain);
    KESTREL_LOG_ENSURE(r == TRESOR_OK, r, "Tresor add domain failed, TRESOR errorCode = %lu.", Code(r));
    TresorKeyTypeRecord keyType{};
    keyType.keyType = TRESOR_KEY_TYPE_MASTER;
    keyType.keyLen = keyLen;
    keyType.lifetime = keyLifetime;
    r = AddKeyType(domainId, &keyType);
    KESTREL_LOG_ENSURE(r == TRESOR_OK, r, "Tresor add domain keyType failed, TRESOR errorCode = %lu.", Code(r));
    return 0;
}

uint64_t KeyAdapter::AddDomainRelated(uint32_t domainId, uint8_t domainType, uint32_t keyLen,
                                      uint32_t keyLifetime) const
{
    // The id range binds only the remove type. With type 1, ids 2 and 1000 pass while 1 and 1001
    // are refused before anything is registered; with type 0, id 1 goes straight on to AddDomain.
    KESTREL_LOG_ENSURE(domainType != kDomainTypeRemove ||
                           (domainId >= kMinTypedDomainId && domainId <= kMaxTypedDomainId),
                       KESTREL_KEYMGMT_FAILED, "DomainId [%u] is invalid.", domainId);
    return AddDomain(domainId, domainType, keyLen, keyLifetime);
}

uint64_t KeyAdapter::CreateMkWrapper(uint32_t domainId, uint32_t *keyId) const
{
    // Checked first because CreateMk reads *keyId on a private instance and the activation below
    // reads it on both kinds.
    KESTREL_LOG_ENSURE(keyId != nullptr, TRESOR_ERR_PARAM, "CTSCreateMK fail, TRESOR errorCode = %lu\n",
                       Code(TRESOR_ERR_PARAM));
    uint64_t r = CreateMk(domainId, keyId);
    KESTREL_LOG_ENSURE(r == TRESOR_OK, r, "CTSCreateMK fail, TRESOR errorCode = %lu\n", Code(r));
    // The key just created, not the id asked for (0: "the next one").
    r = ActivateMk(domainId, *keyId);
    // On this path *keyId already holds the id of the created key, and nothing here removes that
    // key again.
    KESTREL_LOG_ENSURE(r == TRESOR_OK, r, "Active the mk failed while creating the mk, TRESOR errorCode = %lu\n",
                       Code(r));
    return 0;
}

int32_t KeyAdapter::TresorEncryptData(uint32_t domainId, uint32_t algId, const ByteBuf *plain, ByteBuf *cipher) const
{
    return kestrel::Fence<int32_t>(KESTREL_ERR_ALLOC, [&]() -> int32_t {
        // A null plain is passed on as a null pointer with length 0, leaving it to the component
        // to accept or refuse.
        const uint32_t plainLen = plain == nullptr ? 0 : plain->len;
        uint32_t cipherLen = 0;
        const uint64_t r = VestaGetCipherDataLenEx(plainLen, &cipherLen);
        KESTREL_LOG_ENSURE(r == TRESOR_OK, KESTREL_KEYMGMT_ERR_CIPHER_LEN,
                           "Tresor get cipherData length failed when encrypt data, errorCode = %lu", Code(r));
        KESTREL_LOG_ENSURE(MallocBytes(cipher, cipherLen), KESTREL_ERR_ALLOC,
                           "Malloc cipherText failed when encrypt data.");
        // outLen gives the component the capacity and brings back the length written. Keeping it
        // apart from cipher->len lets that field describe the whole block until encryption
        // succeeds, so the failure path frees it with the right size. If 100 bytes are reserved
        // and 96 written, cipher->len ends as 96.
        uint32_t outLen = cipher->len;
        const uint64_t e =
            Encrypt(domainId, algId, plain == nullptr ? nullptr : plain->data, plainLen, cipher->data, &outLen);
        if (e != TRESOR_OK) {
            LogMsg(KESTREL_LOG_ERROR, "Tresor encrypt data failed, errorCode = %lu", Code(e));
            SecureFreeBytes(cipher);
            return KESTREL_KEYMGMT_ERR_ENCRYPT;
        }
        cipher->len = outLen;
        return 0;
    });
}

// Passes the component's code back unchanged, whereas TresorEncryptData maps each failure to one
// of the library's own codes.
uint64_t KeyAdapter::TresorDecryptData(uint32_t domainId, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                                       uint32_t *plainLen) const
{
    const uint64_t r = Decrypt(domainId, cipher, cipherLen, plain, plainLen);
    if (r != TRESOR_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Decryption failed, Tresor errorCode = %lu", Code(r));
    }
    return r;
}

}  // namespace kestrel::keymgmt

using kestrel::keymgmt::Code;
using kestrel::keymgmt::KeyAdapter;

extern "C" {

uint64_t InitTresor(const KsfNameRecord *names)
{
    KESTREL_LOG_ENSURE(names != nullptr, KESTREL_KEYMGMT_ERR_NAME, "Initialize tresor failed because invalid filename");
    // A second opener touches nothing, not even the pair's lock file.
    KESTREL_LOG_ENSURE(!kestrel::keymgmt::ProcessInstanceOpen(), TRESOR_ERR_ALREADY_OPEN,
                       "initialize tresor failed, TRESOR errorCode = %lu\n", Code(TRESOR_ERR_ALREADY_OPEN));
    // The pair stays locked from before the open's reads to after its
    // writes, and again around every later writing call (PairWriteScope).
    kestrel::keymgmt::KeystoreLock lock;
    // Acquire builds a std::string from the name, so a null one must not reach it. A null or empty
    // name takes no lock and goes on to the component as it is.
    if (names->mainKsf != nullptr && names->mainKsf[0] != '\0' && lock.Acquire(names->mainKsf, true) != 0) {
        return TRESOR_ERR_LOCK;
    }
    const uint64_t result = kestrel::keymgmt::OpenProcessInstance(names);
    // Acquire also returns 0 without holding anything when the directory is missing, so success
    // alone does not mean locked. Testing held() records only a pair that was really locked, and
    // also ensures that mainKsf is not null here.
    if (result == TRESOR_OK && lock.held()) {
        kestrel::keymgmt::RecordPair(nullptr, names->mainKsf);
    }
    return result;
}

void UnInitTresor(void)
{
    KeyAdapter::ProcessWide().UnInit();
}

bool DomainIsExist(uint32_t domainId)
{
    return KeyAdapter::ProcessWide().DomainIsExist(domainId);
}

uint64_t AddDomain(uint32_t domainId, uint8_t domainType, uint32_t keyLen, uint32_t keyLifetime)
{
    return KeyAdapter::ProcessWide().AddDomain(domainId, domainType, keyLen, keyLifetime);
}

uint64_t AddDomainRelated(uint32_t domainId, uint8_t domainType, uint32_t keyLen, uint32_t keyLifetime)
{
    return KeyAdapter::ProcessWide().AddDomainRelated(domainId, domainType, keyLen, keyLifetime);
}

uint64_t CreateMkWrapper(uint32_t domainId, uint32_t *keyId)
{
    // The adapter's method takes no lock itself, so this exported call holds the pair's lock
    // around both the creation and the activation.
    const kestrel::keymgmt::PairWriteScope scope(nullptr);
    if (!scope.ok()) {
        return TRESOR_ERR_LOCK;
    }
    return KeyAdapter::ProcessWide().CreateMkWrapper(domainId, keyId);
}

// Makes sure the domain is registered and has a master key. A repeated call finds the key and
// returns 0 without creating another. The lock covers the checks as well as the writes, so
// cooperating processes cannot act on the same finding at once.
int32_t CreateMkForDomain(uint32_t domainId)
{
    using namespace kestrel::keymgmt;
    const PairWriteScope scope(nullptr);
    if (!scope.ok()) {
        return KESTREL_KEYMGMT_ERR_CREATE_MK;
    }
    if (!DomainIsExist(domainId)) {
        const uint64_t r =
            AddDomainRelated(domainId, kDomainTypeCreate, KESTREL_KEYMGMT_KEY_LEN, KESTREL_KEYMGMT_LIFETIME);
        KESTREL_LOG_ENSURE(r == 0, KESTREL_KEYMGMT_ERR_CREATE_MK,
                           "Add domain related info failed: TRESOR errorCode = %lu.", Code(r));
    }
    uint32_t keyId = 1;
    const uint64_t max = TresorGetMaxMkId(domainId, &keyId);
    if (max != TRESOR_OK) {
        LogMsg(KESTREL_LOG_INFO, "There is no mk in the current domain(%u), res = %lu.", domainId, Code(max));
        // Calls the adapter's method, not the exported CreateMkWrapper. The exported one would
        // open the lock file again, and a flock through a second descriptor conflicts with the one
        // already held, even within one process, so it would wait out its deadline and fail.
        const uint64_t r = KeyAdapter::ProcessWide().CreateMkWrapper(domainId, &keyId);
        KESTREL_LOG_ENSURE(r == 0, KESTREL_KEYMGMT_ERR_CREATE_MK, "Create mk failed: TRESOR errorCode = %lu", Code(r));
    }
    LogMsg(KESTREL_LOG_INFO, "The mk is exist in the current domain(%u).", domainId);
    return 0;
}

uint64_t RemoveMk(uint32_t domainId, uint32_t keyId)
{
    using namespace kestrel::keymgmt;
    const PairWriteScope scope(nullptr);
    if (!scope.ok()) {
        return TRESOR_ERR_LOCK;
    }
    // Only a missing domain is registered, and then with the remove type, so the id range of
    // AddDomainRelated applies. An unregistered id 1001 ends here with KESTREL_KEYMGMT_FAILED
    // before any key is touched, while a domain already registered skips that check.
    if (!DomainIsExist(domainId)) {
        const uint64_t r =
            AddDomainRelated(domainId, kDomainTypeRemove, KESTREL_KEYMGMT_KEY_LEN, KESTREL_KEYMGMT_LIFETIME);
        if (r != 0) {
            return r;
        }
    }
    // The key is made inactive before it is removed. If this step fails, removal is not attempted;
    // if the removal fails, nothing here makes the key active again.
    uint64_t r = TresorSetMkStatus(domainId, keyId, TRESOR_MK_INACTIVE);
    KESTREL_LOG_ENSURE(r == TRESOR_OK, r, "Tresor set mk status: INACTIVE failed, Tresor errorCode = %lu", Code(r));
    r = TresorRmvMk(domainId, keyId);
    KESTREL_LOG_ENSURE(r == TRESOR_OK, r, "Tresor remove mk failed, Tresor errorCode = %lu", Code(r));
    return 0;
}

uint64_t GetMaxKeyId(uint32_t domainId, uint32_t *keyId)
{
    const uint64_t r = TresorGetMaxMkId(domainId, keyId);
    // A domain without keys counts as success, so a return of 0 does not by itself prove that
    // *keyId names an existing key.
    if (r == TRESOR_OK || r == TRESOR_ERR_NO_KEY) {
        return 0;
    }
    LogMsg(KESTREL_LOG_ERROR, "Get max keyId failed, Tresor errorCode = %lu", Code(r));
    return r;
}

int32_t TresorEncryptData(uint32_t domainId, uint32_t algId, const ByteBuf *plain, ByteBuf *cipher)
{
    return KeyAdapter::ProcessWide().TresorEncryptData(domainId, algId, plain, cipher);
}

uint64_t TresorDecryptData(uint32_t domainId, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                           uint32_t *plainLen)
{
    return KeyAdapter::ProcessWide().TresorDecryptData(domainId, cipher, cipherLen, plain, plainLen);
}

// Reads the domain id, key id and key hash from the cipher text's header, without decrypting
// anything. info is checked only after the header has been fetched, so a bad cipher text is
// reported with the component's code even when info is null.
uint64_t GetMkInfoFromCipherText(const ByteBuf *cipher, mkDbInfo *info)
{
    uint8_t header[TRESOR_CIPHER_HEADER_LEN] = {};
    const uint64_t r =
        VestaGetCipherHeaderEx(cipher == nullptr ? nullptr : cipher->data, cipher == nullptr ? 0 : cipher->len, header);
    KESTREL_LOG_ENSURE(r == TRESOR_OK, r, "Get cipher text header failed, Tresor errorCode = %lu", Code(r));
    KESTREL_LOG_ENSURE(info != nullptr, KESTREL_KEYMGMT_FAILED, "Memcpy mkHash failed.");
    // The component writes the header's integers little-endian: the domain
    // id at byte 8, the key id at 12, then the key's hash from byte 20.
    kestrel::ByteReader h(header);
    std::span<const uint8_t> skipped;
    // The reads must stay in this order, as each moves the cursor for the next: 8 bytes skipped,
    // domain id from 8 to 11, key id from 12 to 15, 4 bytes skipped, then the hash. Bytes 02 00 00
    // 00 at offset 8 give domain 2. The chain stops at the first failed read, which can leave info
    // partly filled.
    KESTREL_LOG_ENSURE(h.ReadSpan(8, &skipped) && h.ReadU32Le(&info->domainId) && h.ReadU32Le(&info->keyId) &&
                           h.ReadSpan(4, &skipped) &&
                           h.ReadBytes(info->mkHash, sizeof info->mkHash, KESTREL_KEYMGMT_MK_HASH_LEN),
                       KESTREL_KEYMGMT_FAILED, "Memcpy mkHash failed.");
    return 0;
}

// Checks that encRandNum was made under the expected key and decrypts to randNum. The header's
// three fields are compared first, so a mismatch is reported by name and costs no decryption.
// Returns 0 only when every comparison holds.
uint64_t DecryptAndCheckRandNum(const mkDbInfo *expected, const ByteBuf *randNum, const ByteBuf *encRandNum)
{
    // Empty numbers are refused because a comparison of zero bytes reports equality, which would
    // let an empty result count as a match.
    KESTREL_LOG_ENSURE(expected != nullptr && randNum != nullptr && encRandNum != nullptr && randNum->data != nullptr &&
                           randNum->len != 0 && encRandNum->data != nullptr && encRandNum->len != 0,
                       KESTREL_ERR_INVALID, "Decrypt and check rand num failed because invalid param.");
    mkDbInfo got{};
    const uint64_t r = GetMkInfoFromCipherText(encRandNum, &got);
    KESTREL_LOG_ENSURE(r == 0, r, "Get mkInfo from encRandNum failed.");
    KESTREL_LOG_ENSURE(got.domainId == expected->domainId, KESTREL_ERR_INVALID,
                       "The domainId in CipherHeader is different from mkDbInfo.");
    KESTREL_LOG_ENSURE(got.keyId == expected->keyId, KESTREL_ERR_INVALID,
                       "The keyId in CipherHeader is different from mkDbInfo.");
    KESTREL_LOG_ENSURE(std::memcmp(got.mkHash, expected->mkHash, sizeof got.mkHash) == 0, KESTREL_ERR_INVALID,
                       "The mkHash in CipherHeader is different from mkDbInfo.");
    // The decrypted number is a secret: wiped before it is freed.
    kestrel::SecretBuffer plain;
    KESTREL_LOG_ENSURE(kestrel::IsOk(plain.Resize(encRandNum->len)), KESTREL_ERR_ALLOC, "Malloc randNum failed");
    // Holds the buffer's capacity on entry and the decrypted length on return. The cipher text's
    // length is enough room, since the cipher text carries a header besides the data.
    uint32_t plainLen = encRandNum->len;
    // Decrypts through the process-wide instance, in the fixed data domain rather than the domain
    // id read from the header.
    const uint64_t d =
        VestaDecryptEx(KESTREL_KEYMGMT_DATA_DOMAIN, encRandNum->data, encRandNum->len, plain.data(), &plainLen);
    KESTREL_LOG_ENSURE(d == TRESOR_OK, d, "Tresor decrypt encRandNum failed, TRESOR errorCode = %lu", Code(d));
    LogMsg(KESTREL_LOG_INFO, "Tresor decrypt encRandNum success.");
    // Must come before the comparison, which reads plainLen bytes from both buffers: 32 decrypted
    // bytes against a 16-byte randNum would read past its end.
    KESTREL_LOG_ENSURE(plainLen == randNum->len, KESTREL_ERR_INVALID,
                       "The encRandNumLen after decryption is inconsistent with that before encryption.");
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so its duration does
    // not reveal how much of the secret number matched.
    KESTREL_LOG_ENSURE(CRYPTO_memcmp(plain.data(), randNum->data, plainLen) == 0, KESTREL_ERR_INVALID,
                       "The encRandNum after decryption is inconsistent with that before encryption.");
    return 0;
}

}  // extern "C"
