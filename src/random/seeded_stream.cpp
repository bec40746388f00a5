// The seeded byte stream, its word reading and the seeded permutation.

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/fence.h"
#include "kestrel/obfuscation.h"
#include "random/drbg.h"
#include "random/internal.h"
#include "random/stream.h"

namespace kestrel::random {
namespace {

// 4 * count must stay below 2^31: the permutation's request length.
constexpr uint64_t kMaxPermutationCount = (uint64_t{1} << 29) - 1;

// Instantiates with the seed as entropy input (and as nonce for Hash_DRBG),
// generates, and reseeds once more from the seed; the instance is
// uninstantiated on every path by its destructor.
template <class Mechanism, class InstantiateFn>
int32_t RunStream(InstantiateFn &&instantiate, std::span<const uint8_t> seed, std::span<const uint8_t> addIn,
                  std::span<uint8_t> out)
{
    Mechanism drbg;
    int32_t status = instantiate(drbg);
    if (status != KESTREL_OK) {
        return status;
    }
    status =
        GenerateRequest(drbg, out, addIn, [seed](Drbg &d, std::span<const uint8_t> in) { return d.Reseed(seed, in); });
    if (status != KESTREL_OK) {
        return status;
    }
    // The closing reseed leaves the written bytes as they are; its status
    // is the result.
    return drbg.Reseed(seed, {});
}

}  // namespace

bool LengthsAccepted(size_t seedLen, size_t addInLen)
{
    if (seedLen == kCtrSeedLen) {
        return addInLen <= kCtrMaxInputBytes;
    }
    // The seed is both the nonce and the entropy input of Hash_DRBG.
    return seedLen >= kHashMinNonceBytes && seedLen >= kHashMinEntropyBytes && seedLen <= kHashMaxInputBytes &&
           addInLen <= kHashMaxInputBytes;
}

int32_t SeededBytes(std::span<const uint8_t> seed, std::span<const uint8_t> addIn, std::span<uint8_t> out)
{
    if (seed.size() == kCtrSeedLen) {
        return RunStream<CtrDrbg>([seed](CtrDrbg &d) { return d.Instantiate(seed, {}); }, seed, addIn, out);
    }
    return RunStream<HashDrbg>([seed](HashDrbg &d) { return d.Instantiate(seed, seed, {}); }, seed, addIn, out);
}

namespace {

// DrawWords fills words with the stream's little-endian words (stream bytes
// 4i..4i+3 give word i); words may be partly written on failure.
[[nodiscard]] int32_t DrawWords(std::span<const uint8_t> seed, std::span<const uint8_t> addIn,
                                std::span<uint32_t> words)
{
    KESTREL_GUARD(SeededBytes(seed, addIn, {reinterpret_cast<uint8_t *>(words.data()), words.size_bytes()}));
    if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t &w : words) {
            w = (w >> 24) | ((w >> 8) & 0xFF00) | ((w << 8) & 0xFF0000) | (w << 24);
        }
    }
    return KESTREL_OK;
}

}  // namespace

int32_t SeededWords(std::span<const uint8_t> seed, std::span<const uint8_t> addIn, size_t n,
                    std::vector<uint32_t> &words)
{
    if (n == 0 || n > UINT32_MAX / 4) {
        return KESTREL_REFUSED;
    }
    // A failed allocation throws to the exported shell's fence.
    std::vector<uint32_t> drawn(n);
    const int32_t status = DrawWords(seed, addIn, drawn);
    if (status != KESTREL_OK) {
        Wipe(drawn.data(), 4 * n);
        return status;
    }
    words.swap(drawn);
    Wipe(drawn.data(), drawn.size() * sizeof(uint32_t));
    return KESTREL_OK;
}

int32_t SeededPermutation(std::span<const uint8_t> seed, std::span<const uint8_t> addIn, std::span<uint32_t> list)
{
    const size_t count = list.size();
    if (count == 0 || count > kMaxPermutationCount) {
        return KESTREL_REFUSED;
    }
    // The words decide the permutation: they live in a buffer that wipes
    // itself, and running out of memory for them is a refusal like any other.
    SecretBuffer buffer;
    KESTREL_ENSURE(buffer.Resize(count * sizeof(uint32_t)) == KESTREL_OK, KESTREL_REFUSED);
    const std::span<uint32_t> words(reinterpret_cast<uint32_t *>(buffer.data()), count);
    KESTREL_ENSURE(DrawWords(seed, addIn, words) == KESTREL_OK, KESTREL_REFUSED);
    for (size_t i = 0; i < count; ++i) {
        list[i] = static_cast<uint32_t>(i);
    }
    // Durstenfeld's Fisher-Yates from the top; W[0] is never used.
    for (size_t i = count - 1; i > 0; --i) {
        const size_t j = words[i] % (i + 1);
        std::swap(list[i], list[j]);
    }
    return KESTREL_OK;
}

}  // namespace kestrel::random

namespace {

// A ByteBuf as a span; false for a null data pointer with a length.
bool AsSpan(const ByteBuf &buf, std::span<const uint8_t> &span)
{
    if (buf.data == nullptr && buf.len != 0) {
        return false;
    }
    span = {buf.data, buf.len};
    return true;
}

}  // namespace

// Null records are refused like null data pointers with a length. A null
// output pointer is an empty output, which the generator refuses once the
// seed has passed its checks.
extern "C" int32_t GenerateRandomSeeds(const ByteBuf *seed, const ByteBuf *addIn, ByteBuf *out)
{
    std::span<const uint8_t> seedBytes;
    std::span<const uint8_t> addInBytes;
    if (seed == nullptr || addIn == nullptr || out == nullptr || !AsSpan(*seed, seedBytes) ||
        !AsSpan(*addIn, addInBytes)) {
        return KESTREL_SEED_NULL_OR_EMPTY;
    }
    std::span<uint8_t> outBytes;
    if (out->data != nullptr) {
        outBytes = {out->data, out->len};
    }
    return kestrel::Fence(KESTREL_REFUSED,
                          [&] { return kestrel::random::SeededBytes(seedBytes, addInBytes, outBytes); });
}

// A promise callers build on: this function reads list->size() and writes
// the elements in place, and never resizes, reserves, assigns, swaps or
// frees the vector. The Python binding hands it a vector record laid over a
// numpy array (begin, end, end of storage), which owns no heap block; any
// reallocation here would free memory that is not the vector's.
// tests/python/test_streams.py checks the promise at every allocation size.
extern "C" int32_t GeneraterRandomSeedsList(const ByteBuf *seed, const ByteBuf *addIn, uint64_t count,
                                            std::vector<uint32_t> *list)
{
    std::span<const uint8_t> seedBytes;
    std::span<const uint8_t> addInBytes;
    if (seed == nullptr || addIn == nullptr || list == nullptr || !AsSpan(*seed, seedBytes) ||
        !AsSpan(*addIn, addInBytes) || count != list->size()) {
        return KESTREL_REFUSED;
    }
    return kestrel::Fence(KESTREL_REFUSED, [&] {
        return kestrel::random::SeededPermutation(seedBytes, addInBytes, *list) == KESTREL_OK ? KESTREL_OK
                                                                                              : KESTREL_REFUSED;
    });
}
