// What the seed-client files share: the owner of an agent connection, the
// reseed seam of GetRandomNum and the erasure of a small file of our own.
#ifndef KESTREL_SRC_SEEDCLIENT_INTERNAL_H
#define KESTREL_SRC_SEEDCLIENT_INTERNAL_H

#include <atomic>
#include <cstdint>

#include "base/status.h"
#include "base/unique.h"
#include "kestrel/seedclient.h"
#include "kestrel/tls.h"

namespace kestrel {

// UniquePtr<PeerConnection> owns an agent connection from ConnectServer and
// closes it with CloseHandle (TLS shutdown, then the socket).
template <> struct Deleter<PeerConnection> {
    void operator()(PeerConnection *conn) const noexcept { CloseHandle(&conn); }
};

}  // namespace kestrel

namespace kestrel::seedclient {

// The folder's results are must-use.
using Status = ::kestrel::CheckedStatus;

// Every 2^23 calls of GetRandomNum (and the first) reseed the generator.
inline constexpr uint32_t kReseedMask = (1u << 23) - 1;
inline constexpr uint32_t kReseedBytes = 64;

// The source of reseed entropy; the keymgmt callbacks unless a test swaps
// it. Swap only while no GetRandomNum runs.
struct EntropySource {
    bool (*get)(uint8_t **entropy, uint32_t size);
    void (*cleanup)(uint8_t *entropy, uint32_t size);
};
void SetEntropySourceForTest(const EntropySource *source) noexcept;  // null restores the default

// The process-wide call counter, so a test can stand just before a reseed.
std::atomic<uint32_t> &RandomCallCounter() noexcept;

// A test seam of SecureEraseFile: called with the file's descriptor after
// every pass when set (a test grows the file there). Null in the library.
extern void (*g_afterErasePassForTest)(int fd);

// EraseOwnSmallFile erases path like SecureEraseFile (whole file) only when
// it is a regular file of the effective user with one link and at most
// maxSize bytes, judged on the open descriptor; a missing name gives 0.
// Anything else, a name that cannot be examined included, is left alone
// and gives 950 (KESTREL_SEED_ERR_KSF_INIT).
[[nodiscard]] Status EraseOwnSmallFile(const char *path, uint64_t maxSize);

}  // namespace kestrel::seedclient

#endif  // KESTREL_SRC_SEEDCLIENT_INTERNAL_H
