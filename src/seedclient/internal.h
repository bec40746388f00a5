// What the seed-client files share: the reseed seam of GetRandomNum and the
// GCM core that the key-file decryption reuses.
#ifndef KESTREL_SRC_SEEDCLIENT_INTERNAL_H
#define KESTREL_SRC_SEEDCLIENT_INTERNAL_H

#include <atomic>
#include <cstdint>

namespace kestrel::seedclient {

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

}  // namespace kestrel::seedclient

#endif  // KESTREL_SRC_SEEDCLIENT_INTERNAL_H
