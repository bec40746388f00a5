// Random numbers of the agent protocol: OpenSSL's private generator, mixed
// with fresh device entropy on the first call and every 2^23 calls after.

#include <atomic>
#include <climits>

#include <openssl/rand.h>

#include "base/fence.h"
#include "kestrel/keymgmt.h"
#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "log/guard.h"
#include "seedclient/internal.h"

namespace kestrel::seedclient {

namespace {

constexpr EntropySource kDeviceEntropy{GetEntropyCallback, CleanupEntropyCallback};
std::atomic<const EntropySource *> g_entropy{&kDeviceEntropy};
// Atomic: threads draw concurrently, and a torn count would skip reseeds.
std::atomic<uint32_t> g_callCount{0};

void Reseed() noexcept
{
    const EntropySource *src = g_entropy.load(std::memory_order_acquire);
    uint8_t *entropy = nullptr;
    if (!src->get(&entropy, kReseedBytes)) {
        // OpenSSL's generator seeds itself from the system; going on without
        // the extra bytes is safe, failing every draw would not be.
        LogMsg(KESTREL_LOG_WARN, "Get entropy for reseed failed, use the self-seeded generator.");
        return;
    }
    RAND_seed(entropy, static_cast<int>(kReseedBytes));
    src->cleanup(entropy, kReseedBytes);
}

}  // namespace

void SetEntropySourceForTest(const EntropySource *source) noexcept
{
    g_entropy.store(source != nullptr ? source : &kDeviceEntropy, std::memory_order_release);
}

std::atomic<uint32_t> &RandomCallCounter() noexcept
{
    return g_callCount;
}

}  // namespace kestrel::seedclient

extern "C" {

int32_t GetRandomNum(uint8_t *data, int32_t len)
{
    KESTREL_LOG_ENSURE(data != nullptr && len != 0, KESTREL_ERR_INVALID,
                       "Get random num failed because invalid param.");
    using namespace kestrel::seedclient;
    const uint32_t seen = g_callCount.fetch_add(1, std::memory_order_relaxed);
    if ((seen & kReseedMask) == 0) {
        Reseed();
    }
    // The generator refuses a negative count with 0; it is not asked.
    const int ret = len < 0 ? 0 : RAND_priv_bytes(data, len);
    KESTREL_LOG_ENSURE(ret == 1, KESTREL_ERR_RANDOM, "Call random bytes failed %d", ret);
    return KESTREL_OK;
}

int32_t GenRandomBytes(ByteBuf *buf, uint32_t len)
{
    KESTREL_LOG_ENSURE(len <= static_cast<uint32_t>(INT32_MAX) && MallocBytes(buf, len), KESTREL_ERR_ALLOC,
                       "Generate random bytes error: Failed to allocate memory.");
    if (GetRandomNum(buf->data, static_cast<int32_t>(len)) != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Generate random bytes error: RAND_bytes error.");
        FreeBytes(buf);
        return KESTREL_ERR_RANDOM;
    }
    return KESTREL_OK;
}

}  // extern "C"
