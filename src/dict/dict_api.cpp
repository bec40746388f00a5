// The exported entry points: argument mapping and the exception fence.
#include "kestrel/dict.h"

#include "dict/internal.h"

using kestrel::dict::AsSpan;
using kestrel::dict::GenerateDict;
using kestrel::dict::GeneratePermute;
using kestrel::dict::kStatusFailed;

extern "C" int32_t GenerateObfAndDeObfDict(const ByteBuf *seed, const ByteBuf *addIn, const uint32_t *reservedKeys,
                                           uint64_t reservedNum, uint64_t dictSize)
{
    std::span<const uint8_t> seedBytes;
    std::span<const uint8_t> addInBytes;
    if (!AsSpan(seed, seedBytes) || !AsSpan(addIn, addInBytes)) {
        return kStatusFailed;
    }
    std::span<const uint32_t> reserved;
    if (reservedKeys != nullptr && reservedNum > 0) {
        reserved = std::span<const uint32_t>(reservedKeys, reservedNum);
    }
    try {
        return GenerateDict::GetInstance().Generate(seedBytes, addInBytes, reserved, dictSize);
    } catch (...) {
        return kStatusFailed;
    }
}

extern "C" uint32_t GetObfDictValueByKey(uint32_t key)
{
    try {
        return GenerateDict::GetInstance().ObfValue(key);
    } catch (...) {
        return key;
    }
}

extern "C" uint32_t GetDeObfDictValueByKey(uint32_t key)
{
    try {
        return GenerateDict::GetInstance().DeObfValue(key);
    } catch (...) {
        return key;
    }
}

extern "C" int32_t GeneratePatchAndChannelPermute(const ByteBuf *seed, const ByteBuf *addIn, uint64_t patchNum)
{
    std::span<const uint8_t> seedBytes;
    std::span<const uint8_t> addInBytes;
    if (!AsSpan(seed, seedBytes) || !AsSpan(addIn, addInBytes)) {
        return kStatusFailed;
    }
    try {
        return GeneratePermute::GetInstance().Generate(seedBytes, addInBytes, patchNum);
    } catch (...) {
        return kStatusFailed;
    }
}

extern "C" int32_t ApplyPatchAndChannelPermute(uint8_t *data, int32_t channelNum, int32_t dim1, int32_t dim2,
                                               int32_t patchNum)
{
    try {
        return GeneratePermute::GetInstance().Apply(data, {channelNum, dim1, dim2, patchNum, 1});
    } catch (...) {
        return kStatusFailed;
    }
}

extern "C" int32_t ApplyPatchAndChannelPermuteEx(uint8_t *data, const PermuteShape *shape)
{
    if (shape == nullptr) {
        return kStatusFailed;
    }
    try {
        return GeneratePermute::GetInstance().Apply(
            data, {shape->channelNum, shape->dim1, shape->dim2, shape->patchNum, shape->elemSize});
    } catch (...) {
        return kStatusFailed;
    }
}
