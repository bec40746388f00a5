// The exported entry points: argument mapping, then the fence that keeps
// every exception inside.
#include "kestrel/dict.h"

#include "base/fence.h"
#include "dict/internal.h"

using kestrel::Fence;
using kestrel::dict::AsSpan;
using kestrel::dict::GenerateDict;
using kestrel::dict::GeneratePermute;

// These C entry points turn raw pointers into spans or shapes and call one of two process-wide
// instances inside Fence, which is given a fallback: KESTREL_REFUSED for the operations, the key
// itself for the lookups. A dictionary must be generated before lookups mean anything, since with
// empty tables a key maps to itself.
extern "C" int32_t GenerateObfAndDeObfDict(const ByteBuf *seed, const ByteBuf *addIn, const uint32_t *reservedKeys,
                                           uint64_t reservedNum, uint64_t dictSize)
{
    std::span<const uint8_t> seedBytes;
    std::span<const uint8_t> addInBytes;
    // A null ByteBuf, or null data with a nonzero length, is refused; a buffer of length 0 passes
    // as an empty span.
    if (!AsSpan(seed, seedBytes) || !AsSpan(addIn, addInBytes)) {
        return KESTREL_REFUSED;
    }
    std::span<const uint32_t> reserved;
    // A null pointer or a zero count means no key is pinned.
    if (reservedKeys != nullptr && reservedNum > 0) {
        reserved = std::span<const uint32_t>(reservedKeys, reservedNum);
    }
    return Fence(KESTREL_REFUSED,
                 [&] { return GenerateDict::GetInstance().Generate(seedBytes, addInBytes, reserved, dictSize); });
}

extern "C" uint32_t GetObfDictValueByKey(uint32_t key)
{
    // A key outside the table comes back unchanged: with dictSize 100, key 250 gives 250.
    return Fence(key, [&] { return GenerateDict::GetInstance().ObfValue(key); });
}

extern "C" uint32_t GetDeObfDictValueByKey(uint32_t key)
{
    // This is the inverse lookup: if key 3 maps to 7, then 7 maps back to 3 here.
    return Fence(key, [&] { return GenerateDict::GetInstance().DeObfValue(key); });
}

extern "C" int32_t GeneratePatchAndChannelPermute(const ByteBuf *seed, const ByteBuf *addIn, uint64_t patchNum)
{
    std::span<const uint8_t> seedBytes;
    std::span<const uint8_t> addInBytes;
    if (!AsSpan(seed, seedBytes) || !AsSpan(addIn, addInBytes)) {
        return KESTREL_REFUSED;
    }
    return Fence(KESTREL_REFUSED,
                 [&] { return GeneratePermute::GetInstance().Generate(seedBytes, addInBytes, patchNum); });
}

extern "C" int32_t ApplyPatchAndChannelPermute(uint8_t *data, int32_t channelNum, int32_t dim1, int32_t dim2,
                                               int32_t patchNum)
{
    return Fence(KESTREL_REFUSED, [&] {
        // The final 1 is the element size, so this form permutes single-byte elements.
        return GeneratePermute::GetInstance().Apply(data, {channelNum, dim1, dim2, patchNum, 1});
    });
}

extern "C" int32_t ApplyPatchAndChannelPermuteEx(uint8_t *data, const PermuteShape *shape)
{
    if (shape == nullptr) {
        return KESTREL_REFUSED;
    }
    const kestrel::dict::TensorShape dims{shape->channelNum, shape->dim1, shape->dim2, shape->patchNum,
                                          shape->elemSize};
    return Fence(KESTREL_REFUSED, [&] { return GeneratePermute::GetInstance().Apply(data, dims); });
}
