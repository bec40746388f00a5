// What the files of the key-management adapter share: the component's
// interface, the domain parameters and the callback table builder.
#ifndef KESTREL_SRC_KEYMGMT_INTERNAL_H
#define KESTREL_SRC_KEYMGMT_INTERNAL_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "base/status.h"
#include "base/unique.h"

#include "keymgmt/adapter.h"
#include "keymgmt/tresor_interface.h"
#include "kestrel/keymgmt.h"

namespace kestrel::keymgmt {

// The folder's results are must-use; its interface (adapter.h) keeps the
// plain status for the folders above.
using Status = ::kestrel::CheckedStatus;

// Domain types used when a missing domain is registered.
constexpr uint8_t kDomainTypeCreate = 0;  // before a key is created
constexpr uint8_t kDomainTypeRemove = 1;  // before a key is removed
constexpr uint32_t kMinTypedDomainId = 2;
constexpr uint32_t kMaxTypedDomainId = 1000;

// The configuration block handed to the component on initialisation.
inline constexpr uint32_t kTresorConfig[TRESOR_CONFIG_COUNT] = {9, 3076, 2052, 1028, 1, 16};

// FillSingleInstanceTable fills a zeroed table with the single-instance
// callbacks (RegFunCallback registers the result).
void FillSingleInstanceTable(TresorCallbackTable *table);

// ---- Shared by the data and file encryption of both instance kinds ----

// Holds the library-wide mutex; ok() false when locking failed (the
// operation then fails instead of running unlocked).
class LibraryLock {
public:
    LibraryLock() : err_(pthread_mutex_lock(GetMutex(nullptr))) {}
    ~LibraryLock()
    {
        if (err_ == 0) {
            (void)pthread_mutex_unlock(GetMutex(nullptr));
        }
    }
    LibraryLock(const LibraryLock &) = delete;
    LibraryLock &operator=(const LibraryLock &) = delete;
    [[nodiscard]] bool ok() const { return err_ == 0; }
    [[nodiscard]] int error() const { return err_; }
    // status() is 0 while the mutex is held; else it logs why it is not
    // and is 1.
    [[nodiscard]] Status status() const;

private:
    int err_;
};

// KeyAdapter is the adapter over one component instance: the process-wide
// one or a private one by its handle. Each exported single-instance
// operation and its ...Mul twin is one of these methods run on one or the
// other, so the twins check, log and return alike. A value; the instance's
// rules say who may call it concurrently.
class KeyAdapter {
public:
    static KeyAdapter ProcessWide() { return KeyAdapter(false, nullptr); }
    static KeyAdapter Private(void *handle) { return KeyAdapter(true, handle); }

    // The exported operations of the same names (UnInit is UnInitTresor).
    void UnInit() const;
    [[nodiscard]] bool DomainIsExist(uint32_t domainId) const;
    [[nodiscard]] uint64_t AddDomain(uint32_t domainId, uint8_t domainType, uint32_t keyLen,
                                     uint32_t keyLifetime) const;
    [[nodiscard]] uint64_t AddDomainRelated(uint32_t domainId, uint8_t domainType, uint32_t keyLen,
                                            uint32_t keyLifetime) const;
    [[nodiscard]] uint64_t CreateMkWrapper(uint32_t domainId, uint32_t *keyId) const;
    [[nodiscard]] int32_t TresorEncryptData(uint32_t domainId, uint32_t algId, const ByteBuf *plain,
                                            ByteBuf *cipher) const;
    [[nodiscard]] uint64_t TresorDecryptData(uint32_t domainId, const uint8_t *cipher, uint32_t cipherLen,
                                             uint8_t *plain, uint32_t *plainLen) const;

private:
    KeyAdapter(bool privateInstance, void *handle) : private_(privateInstance), handle_(handle) {}

    // The component's operations on the instance: the single-instance one,
    // or its ...Mul twin with the handle (an index list of one key where
    // the twin takes a list).
    uint64_t Finalize() const;
    uint32_t DomainCount() const;
    uint64_t GetDomain(uint32_t index, TresorDomainRecord *out) const;
    uint64_t AddDomainRecord(const TresorDomainRecord *domain) const;
    uint64_t AddKeyType(uint32_t domainId, const TresorKeyTypeRecord *keyType) const;
    uint64_t CreateMk(uint32_t domainId, uint32_t *keyId) const;
    uint64_t ActivateMk(uint32_t domainId, uint32_t keyId) const;
    uint64_t Encrypt(uint32_t domainId, uint32_t algorithm, const uint8_t *plain, uint32_t plainLen, uint8_t *cipher,
                     uint32_t *cipherLen) const;
    uint64_t Decrypt(uint32_t domainId, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                     uint32_t *plainLen) const;

    bool private_;
    void *handle_;
};

constexpr size_t kJoinedPathBuf = 4096;  // "%s/%s" into 4096 bytes

// The open keystore of a directory, through the process-wide instance or a
// private one of its own, with the pair's KeystoreLock from before the
// open to after the close. Closed when the scope ends or by Close. Not
// shared between threads.
class OpenKeystore {
public:
    explicit OpenKeystore(bool privateInstance = false) : private_(privateInstance) {}
    ~OpenKeystore() { Close(); }
    OpenKeystore(const OpenKeystore &) = delete;
    OpenKeystore &operator=(const OpenKeystore &) = delete;

    // Open builds the two paths, locks the pair and opens the component on
    // them: 0, 74, or 1 when the lock or the component refuses (no
    // instance is then left behind). forWrite false (decryption) may go on
    // unlocked on a read-only file system. A missing directory, or a name
    // that is no directory, is left to the component to refuse.
    [[nodiscard]] Status Open(const char *dir, bool forWrite);
    // Close finalises the instance and then releases the directory.
    void Close();
    // The adapter over the instance while it is open.
    [[nodiscard]] KeyAdapter adapter() const
    {
        return private_ ? KeyAdapter::Private(handle_) : KeyAdapter::ProcessWide();
    }

private:
    char main_[kJoinedPathBuf] = {};
    char backup_[kJoinedPathBuf] = {};
    KeystoreLock lock_;
    bool private_;
    bool open_ = false;
    void *handle_ = nullptr;
};

// ProcessInstanceOpen is true while the process-wide instance is open.
[[nodiscard]] bool ProcessInstanceOpen();

// RecordPrivatePair makes the writing calls on handle lock the pair whose
// main copy is mainKsf, until the instance is closed.
void RecordPrivatePair(const void *handle, const char *mainKsf);

// OpenPrivateInstance creates a private instance and opens it on names
// like InitTresorMul, without taking the pair's lock (the caller holds it).
[[nodiscard]] uint64_t OpenPrivateInstance(void **handle, const KsfNameRecord *names);

// InitRecordFor is the component's init record for a keystore pair: role
// 1, names, and the configuration block (optional, NULL for none).
[[nodiscard]] inline TresorInitRecord InitRecordFor(const TresorKsfName *names, const uint32_t *config)
{
    TresorInitRecord init{};
    init.role = TRESOR_ROLE_DEFAULT;
    init.names = names;
    init.config = config;
    return init;
}

// NamesKeystoreFile is true when outFile would overwrite data.ks,
// data_back.ks or data.ks.lock of dir (by name in dir, or the same file
// under another name).
[[nodiscard]] bool NamesKeystoreFile(const char *dir, const char *outFile);
// CipherFileAllowed is the check EncryptData and its twin make before any
// key is created: the cipher text of plainLen bytes must fit what
// DecryptData reads back whole, and outFile must not overwrite a keystore
// copy of dir.
[[nodiscard]] bool CipherFileAllowed(const char *dir, uint32_t plainLen, const char *outFile);
// SyncParentDir syncs the directory that holds path, so a file just
// created or renamed there keeps its name after a crash.
[[nodiscard]] bool SyncParentDir(const char *path);
// How EncryptData will write its output, settled before any key is made.
struct CipherPlan {
    bool existed = false;  // a regular file is there; old is what lstat saw
    bool inPlace = false;  // rewritten through the file itself, not replaced
    struct stat old {};
};
// PlanCipherWrite decides how path will be written: replaced atomically,
// or, where that cannot work on an existing file (its directory is not
// writable by the caller, or the file is a mount point), rewritten in
// place. 0, or 11 for an output neither way can write.
[[nodiscard]] Status PlanCipherWrite(const char *path, CipherPlan *plan);
// WriteCipherFile writes bytes to path as plan says: 0 or 11. A failed
// directory sync after the rename is logged at WARN and still gives 0.
[[nodiscard]] Status WriteCipherFile(const char *path, const uint8_t *bytes, size_t len, const CipherPlan &plan);
// ReadCipherFile reads at most cap bytes of a regular file reached without
// symbolic links into buf; 0 or 11.
[[nodiscard]] Status ReadCipherFile(const char *path, uint8_t *buf, size_t cap, size_t *got);

// EncryptUnderFreshKey is the step EncryptData and its twin share once the
// keystore is open: register the data domain when it is missing, create
// and activate a new master key in it and encrypt plain under that key
// into cipher (empty on entry). 0 or 1.
[[nodiscard]] Status EncryptUnderFreshKey(const KeyAdapter &adapter, const uint8_t *plain, uint32_t plainLen,
                                          ByteBuf *cipher);
// DecryptFromFile is DecryptData, or its twin with a private instance,
// once the arguments are checked and the input path is known.
[[nodiscard]] Status DecryptFromFile(bool privateInstance, const char *ksfDir, const char *inFile, uint8_t *plain,
                                     uint32_t *plainLen);

// SetKeystoreModes sets both keystore files of names to 0600 without
// following links; failures are logged at information level.
void SetKeystoreModes(const KsfNameRecord *names);

}  // namespace kestrel::keymgmt

#endif  // KESTREL_SRC_KEYMGMT_INTERNAL_H
