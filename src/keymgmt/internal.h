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

#include "base/unique.h"

#include "keymgmt/tresor_interface.h"
#include "kestrel/keymgmt.h"

namespace kestrel::keymgmt {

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

private:
    int err_;
};

// An exclusive flock on the keystore directory for the scope: other
// processes that open the same keystore wait for it.
class DirLock {
public:
    explicit DirLock(const char *dir) : fd_(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (!fd_) {
            err_ = errno;
            return;
        }
        int r;
        do {
            r = ::flock(fd_.get(), LOCK_EX);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            err_ = errno;
            fd_.reset();
        }
    }
    ~DirLock()
    {
        if (fd_) {
            (void)::flock(fd_.get(), LOCK_UN);
        }
    }
    DirLock(const DirLock &) = delete;
    DirLock &operator=(const DirLock &) = delete;
    [[nodiscard]] bool ok() const { return fd_.valid(); }
    [[nodiscard]] int error() const { return err_; }

private:
    UniqueFd fd_;
    int err_ = 0;
};

constexpr size_t kJoinedPathBuf = 4096;  // "%s/%s" into 4096 bytes

// The open keystore of a directory, through the process-wide instance or a
// private one of its own, with an exclusive flock on the directory from
// before the open to after the close. Closed when the scope ends or by
// Close. Not shared between threads.
class OpenKeystore {
public:
    explicit OpenKeystore(bool privateInstance = false) : private_(privateInstance) {}
    ~OpenKeystore() { Close(); }
    OpenKeystore(const OpenKeystore &) = delete;
    OpenKeystore &operator=(const OpenKeystore &) = delete;

    // Open builds the two paths, locks the directory and opens the
    // component on them: 0, 74, or 1 when the lock or the component
    // refuses (no instance is then left behind).
    [[nodiscard]] int32_t Open(const char *dir);
    // Close finalises the instance and then releases the directory.
    void Close();
    // The private instance while it is open, else NULL.
    [[nodiscard]] void *handle() const { return handle_; }

private:
    char main_[kJoinedPathBuf] = {};
    char backup_[kJoinedPathBuf] = {};
    std::unique_ptr<DirLock> lock_;
    bool private_;
    bool open_ = false;
    void *handle_ = nullptr;
};

// NamesKeystoreFile is true when outFile would overwrite data.ks or
// data_back.ks of dir (by name in dir, or the same file under another name).
[[nodiscard]] bool NamesKeystoreFile(const char *dir, const char *outFile);
// WriteCipherFile replaces path with bytes atomically (temporary file beside
// it, synced, renamed, directory synced); a non-regular target is refused.
// 0 or 11.
[[nodiscard]] int32_t WriteCipherFile(const char *path, const uint8_t *bytes, size_t len);
// ReadCipherFile reads at most cap bytes of a regular file reached without
// symbolic links into buf; 0 or 11.
[[nodiscard]] int32_t ReadCipherFile(const char *path, uint8_t *buf, size_t cap, size_t *got);

// The component's encryption step bound to an instance: VestaEncryptExMul,
// or ProcessWideEncrypt (the handle ignored).
using VestaEncryptFn = uint64_t (*)(void *handle, uint32_t domainId, uint32_t algorithm, const uint8_t *plain,
                                    uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen);
uint64_t ProcessWideEncrypt(void *handle, uint32_t domainId, uint32_t algorithm, const uint8_t *plain,
                            uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen);
// EncryptToByteBuf is TresorEncryptData through encrypt: the cipher text in
// a new buffer in cipher (empty on entry); 0, 71, 161 or 162.
[[nodiscard]] int32_t EncryptToByteBuf(VestaEncryptFn encrypt, void *handle, uint32_t domainId, uint32_t algId,
                                       const ByteBuf *plain, ByteBuf *cipher);

// SetKeystoreModes sets both keystore files of names to 0600 without
// following links; failures are logged at information level.
void SetKeystoreModes(const KsfNameRecord *names);

}  // namespace kestrel::keymgmt

#endif  // KESTREL_SRC_KEYMGMT_INTERNAL_H
