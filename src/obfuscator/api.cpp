// The dispatch of one operation and the three exported entry points. The
// exported path makes one pass from src to dst once every check has passed;
// no exception leaves the extern "C" functions.
#include <functional>
#include <memory>
#include <new>
#include <span>

#include "kestrel/obfuscation.h"
#include "obfuscator/internal.h"
#include "obfuscator/transforms.h"

namespace {

using kestrel::obf::kOk;
using kestrel::obf::kRefused;

// PrepareList fetches or builds the operation's list and inverts it when the
// object de-obfuscates (bit lists excepted).
[[nodiscard]] int32_t PrepareList(WeightObfuscator &self, const ObfOperation &op, std::vector<uint32_t> &list)
{
    if (const int32_t status = self.BuildActualObfList(op, kestrel::obf::IsCustom(op), list); status != kOk) {
        return status;
    }
    if (!self.IsObfuscate() && kestrel::obf::InvertsForDeObf(op.obfType)) {
        list = self.GenerateDeObfTensor(list);
    }
    return kOk;
}

// CoversShape is the length fence: the transforms read and write the whole
// shape, so a tensor shorter than it is refused before any byte is touched.
[[nodiscard]] bool CoversShape(const ObfOperation &op, size_t tensorBytes)
{
    return kestrel::obf::ShapeBytes(op, kestrel::obf::ElementSize(op.dataType)) <= tensorBytes;
}

[[nodiscard]] bool Overlap(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    const std::less<const uint8_t *> before;
    return before(a.data(), b.data() + b.size()) && before(b.data(), a.data() + a.size());
}

[[nodiscard]] int32_t ApplyToBuffers(WeightObfuscator &self, const ObfOperation &op, std::span<const uint8_t> in,
                                     std::span<uint8_t> out)
{
    std::vector<uint32_t> list;
    if (const int32_t status = PrepareList(self, op, list); status != kOk) {
        return status;
    }
    const bool composite = op.obfType == MTP_COL_SHUFFLE_COEFFICIENT;
    if (!composite) {
        if (const int32_t status = kestrel::obf::CheckLayer(in.size(), list, op); status != kOk) {
            return status;
        }
    }
    if (!CoversShape(op, in.size())) {
        return kRefused;
    }
    // The transforms need distinct buffers; a host that transforms in place
    // gets a private copy of the source.
    std::vector<uint8_t> copy;
    if (Overlap(in, out)) {
        copy.assign(in.begin(), in.end());
        in = copy;
    }
    return composite ? kestrel::obf::RunCompositeGather(self, op, in, out)
                     : kestrel::obf::RunTransform(self, op, list, in, out);
}

}  // namespace

int32_t WeightObfuscator::ApplyObfuscation(const std::vector<uint8_t> &in, const ObfOperation &op,
                                           std::vector<uint8_t> &out)
{
    const uint32_t elementSize = kestrel::obf::ElementSize(op.dataType);
    std::vector<uint32_t> list;
    if (const int32_t status = PrepareList(*this, op, list); status != kOk) {
        return status;
    }
    if (op.obfType == MTP_COL_SHUFFLE_COEFFICIENT) {
        return CoversShape(op, in.size()) ? HandleMtpColShuffleCoefficient(in, op, list, out, elementSize) : kRefused;
    }
    if (const int32_t status = CheckModelLayer(in, list, op); status != kOk) {
        return status;
    }
    if (!CoversShape(op, in.size())) {
        return kRefused;
    }
    switch (op.obfType) {
    case ROW_SHUFFLE:
    case COL_SHUFFLE:
    case CUSTOM_COL_SHUFFLE:
    case COL_SHUFFLE_ADD_IN:
    case COL_SHUFFLE_COEFFICIENT:
        return HandleShuffle(in, op, list, out, elementSize);
    case MTP_COL_SHUFFLE:
        return HandleMtpColShuffle(in, op, list, out, elementSize);
    case MUL_MASK:
    case MUL_MASK_2:
        return HandleMulMask(in, op, list, out, elementSize);
    case SEGMENT_SWITCH:
        return HandleSegmentSwitch(in, op, list, out, elementSize);
    case SEGMENT_COL_SHUFFLE:
        return HandleSegmentColShuffle(in, op, list, out, elementSize);
    case SEGMENT_NEG:
        return HandleSegmentNeg(in, op, list, out, elementSize);
    case MOE_COL_SHUFFLE:
        return HandleMoeColShuffle(in, op, list, out, elementSize);
    case RESHAPE_SHUFFLE:
        return HandleReshapeShuffle(in, op, list, out, elementSize);
    case VL_COL_SHUFFLE:
        return HandleVlColShuffle(in, op, list, out, elementSize);
    default:
        return kRefused;
    }
}

extern "C" WeightObfuscator *CreateWeightObfuscator(const uint8_t *seed, uint32_t seedLen, const ObfConfig *config)
{
    if (seed == nullptr || config == nullptr) {
        return nullptr;
    }
    if (config->whiteSet == nullptr && config->whiteSetNum > 0) {
        return nullptr;
    }
    try {
        return std::make_unique<WeightObfuscator>(seed, seedLen, *config).release();
    } catch (...) {
        return nullptr;
    }
}

extern "C" int32_t ApplyWeightObfuscation(WeightObfuscator *obfuscator, const uint8_t *src, uint32_t len,
                                          const ObfOperation *operation, uint8_t *dst)
{
    if (obfuscator == nullptr || src == nullptr || operation == nullptr || dst == nullptr) {
        return kRefused;
    }
    try {
        // One copy of the record, so every check and the transform see the same values.
        const ObfOperation op = *operation;
        return ApplyToBuffers(*obfuscator, op, {src, len}, {dst, len});
    } catch (...) {
        return kRefused;
    }
}

extern "C" void DestroyWeightObfuscator(WeightObfuscator *obfuscator)
{
    std::unique_ptr<WeightObfuscator> owned(obfuscator);
}
