// Process-wide dictionaries and permutations behind the exported functions
// of kestrel/dict.h, shared by the files of this folder and by the tests.
#ifndef KESTREL_SRC_DICT_INTERNAL_H
#define KESTREL_SRC_DICT_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/rw_lock.h"
#include "base/status.h"
#include "kestrel/bytebuf.h"

namespace kestrel::dict {

// Largest list the seeded permutation draws: its 4*n byte request must stay
// below 2^31.
inline constexpr uint64_t kMaxListCount = (uint64_t{1} << 29) - 1;

// Length of the channel permutation.
inline constexpr uint32_t kChannelCount = 3;

// AsSpan views a caller's record as bytes; false for a null record or a null
// data pointer with a non-zero length.
[[nodiscard]] bool AsSpan(const ByteBuf *buf, std::span<const uint8_t> &out);

// PinReservedKeys makes every key of reserved below perm.size() a fixed point
// of perm, one key at a time in order: with j the position of k in perm,
// perm[j] = perm[k], perm[k] = k. inverse must hold the inverse of perm
// (inverse[perm[i]] == i) and is kept so; it replaces a linear search for j.
// Keys at or beyond perm.size() are skipped.
void PinReservedKeys(std::span<uint32_t> perm, std::span<uint32_t> inverse, std::span<const uint32_t> reserved);

// GenerateDict holds the obfuscation dictionary and its inverse. Both are
// dense: after a generation of size n, key k < n maps to obfDict[k]
// (respectively deObfDict[k]), every other key to itself.
// Any thread may call any method at any time.
class GenerateDict {
public:
    static GenerateDict &GetInstance();

    // Generate draws the permutation of dictSize identifiers, pins the
    // reserved keys and publishes both dictionaries; KESTREL_REFUSED keeps the
    // previous ones.
    [[nodiscard]] int32_t Generate(std::span<const uint8_t> seed, std::span<const uint8_t> addIn,
                                   std::span<const uint32_t> reserved, uint64_t dictSize);

    [[nodiscard]] uint32_t ObfValue(uint32_t key) const;
    [[nodiscard]] uint32_t DeObfValue(uint32_t key) const;

    // Size of the current dictionaries (0 before any generation).
    [[nodiscard]] size_t Size() const;

    GenerateDict(const GenerateDict &) = delete;
    GenerateDict &operator=(const GenerateDict &) = delete;

private:
    GenerateDict() = default;

    // A waiting generation keeps new lookups out, so lookups that keep
    // overlapping cannot hold it off.
    mutable RwLock mutex_;
    std::vector<uint32_t> obfDict GUARDED_BY(mutex_);    // obfDict[P[i]] == i
    std::vector<uint32_t> deObfDict GUARDED_BY(mutex_);  // deObfDict[i] == P[i]
};

// Dimensions of one apply; elemSize 1 selects the byte semantics (32-bit
// size limit, channels with an out-of-range source kept as they are).
struct TensorShape {
    int32_t channelNum;
    int32_t dim1;
    int32_t dim2;
    int32_t patchNum;
    int32_t elemSize;
};

// GeneratePermute holds the patch permutation and the channel permutation.
// Any thread may call any method at any time; applies share the lock, so
// applies on different buffers run concurrently.
class GeneratePermute {
public:
    static GeneratePermute &GetInstance();

    // Generate draws both permutations from seed and addIn. A patchNum out of
    // range is refused with everything kept; a draw that fails leaves no
    // usable permutation, so later applies are refused.
    [[nodiscard]] int32_t Generate(std::span<const uint8_t> seed, std::span<const uint8_t> addIn, uint64_t patchNum);

    // Apply rewrites the tensor at data in place; KESTREL_REFUSED leaves it
    // untouched.
    [[nodiscard]] int32_t Apply(uint8_t *data, const TensorShape &shape) const;

    // Copies of the current permutations (empty when none is usable).
    [[nodiscard]] std::vector<uint32_t> PatchPermute() const;
    [[nodiscard]] std::vector<uint32_t> ChannelPermute() const;

    GeneratePermute(const GeneratePermute &) = delete;
    GeneratePermute &operator=(const GeneratePermute &) = delete;

private:
    GeneratePermute() = default;

    // A waiting generation keeps new applies out: applies that keep
    // overlapping cannot starve it.
    mutable RwLock mutex_;
    std::vector<uint32_t> patchPermute GUARDED_BY(mutex_);    // empty: nothing usable
    std::vector<uint32_t> channelPermute GUARDED_BY(mutex_);  // 3 entries or empty
};

}  // namespace kestrel::dict

#endif  // KESTREL_SRC_DICT_INTERNAL_H
