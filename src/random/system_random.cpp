// Non-reproducible random bytes: a Hash_DRBG instantiated from the kernel's
// random source for each call and uninstantiated before it returns.

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/fence.h"
#include "kestrel/obfuscation.h"
#include "random/drbg.h"
#include "random/internal.h"

namespace kestrel::random {
namespace {

constexpr size_t kEntropyBytes = 32;  // the 256-bit security strength
constexpr size_t kNonceBytes = 16;

// Fills out from getrandom; false if the kernel cannot supply it.
[[nodiscard]] bool KernelRandom(std::span<uint8_t> out)
{
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Every call owns its generator, so concurrent calls share nothing and all
// of them are served.
[[nodiscard]] int32_t SystemRandomBytes(std::span<uint8_t> out)
{
    std::array<uint8_t, kEntropyBytes + kNonceBytes> input;
    ScopedWipe wipe(input.data(), input.size());
    if (!KernelRandom(input)) {
        return KESTREL_REFUSED;
    }
    HashDrbg drbg;
    const std::span<const uint8_t> all(input);
    if (drbg.Instantiate(all.first(kEntropyBytes), all.last(kNonceBytes), {}) != KESTREL_OK) {
        return KESTREL_REFUSED;
    }
    // Past 655 MB the interval runs out; reseed from fresh kernel entropy.
    const int32_t status = GenerateRequest(drbg, out, {}, [](Drbg &d, std::span<const uint8_t> addIn) {
        std::array<uint8_t, kEntropyBytes> entropy;
        ScopedWipe wipeEntropy(entropy.data(), entropy.size());
        if (!KernelRandom(entropy)) {
            return KESTREL_REFUSED;
        }
        return d.Reseed(entropy, addIn);
    });
    return status == KESTREL_OK ? KESTREL_OK : KESTREL_REFUSED;
}

}  // namespace
}  // namespace kestrel::random

extern "C" int32_t GenerateRandomBytes(int32_t len, uint8_t *buf)
{
    if (len <= 0 || buf == nullptr) {
        return KESTREL_REFUSED;
    }
    try {
        return kestrel::random::SystemRandomBytes({buf, static_cast<size_t>(len)});
    } catch (...) {
        return KESTREL_REFUSED;
    }
}
