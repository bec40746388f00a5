// What other folders may use of the key-management adapter: the pair lock
// and the process-wide instance's open without it. Part of the folder's
// interface.
#ifndef KESTREL_SRC_KEYMGMT_ADAPTER_H
#define KESTREL_SRC_KEYMGMT_ADAPTER_H

#include <cstdint>

#include "base/unique.h"
#include "kestrel/keymgmt.h"

namespace kestrel::keymgmt {

// KeystoreLock is the inter-process lock of one keystore pair: an
// exclusive flock on "<main copy>.lock", a 0600 file of the effective user
// beside the copies that no other user can open (a lock on the directory
// itself could be taken by anyone who may read it). One descriptor per
// operation; the lock file is never opened twice in one process, since a
// second flock through another open would wait on the first. Not shared
// between threads.
class KeystoreLock {
public:
    KeystoreLock() = default;
    ~KeystoreLock() { Release(); }
    KeystoreLock(const KeystoreLock &) = delete;
    KeystoreLock &operator=(const KeystoreLock &) = delete;

    // Acquire takes the lock of the pair whose main copy is mainKsf,
    // creating the lock file (exclusively, no-follow, 0600) when it is
    // missing, and waits for it at most the lock bound. 0, or 1 with "Lock
    // the keystore directory failed, errno = %d." logged. A reader
    // (forWrite false) goes on without a lock where the file is missing and
    // cannot be made on a read-only file system: no writer exists there.
    [[nodiscard]] int32_t Acquire(const char *mainKsf, bool forWrite);
    void Release();
    [[nodiscard]] bool held() const { return fd_.valid(); }

private:
    UniqueFd fd_;
};

// The bound KeystoreLock waits for the lock, in milliseconds: the shipped
// KESTREL_KEYMGMT_LOCK_WAIT_SEC unless a test shortens it.
void SetLockWaitForTest(int milliseconds) noexcept;  // 0 or less restores the shipped bound
[[nodiscard]] int LockWaitMilliseconds() noexcept;

// OpenProcessInstance opens the process-wide instance on names like
// InitTresor, without taking the pair's lock: for a caller that holds it,
// or for a keystore that the library mutex alone serialises (GetPskInfo's
// temporary one, which gets no lock file). Open and close of the
// process-wide instance are serialised, so a second opener gets 259 and
// touches nothing.
[[nodiscard]] uint64_t OpenProcessInstance(const KsfNameRecord *names);

// PairWriteScope holds, for a call that can write the keystore, the lock of
// the pair that InitTresor (handle null) or InitTresorMul (handle) opened
// the instance on; none when the instance was opened otherwise. ok() false
// when the lock could not be had (logged).
class PairWriteScope {
public:
    explicit PairWriteScope(const void *handle);
    PairWriteScope(const PairWriteScope &) = delete;
    PairWriteScope &operator=(const PairWriteScope &) = delete;
    [[nodiscard]] bool ok() const { return ok_; }

private:
    KeystoreLock lock_;
    bool ok_ = true;
};

}  // namespace kestrel::keymgmt

#endif  // KESTREL_SRC_KEYMGMT_ADAPTER_H
