// The vector dispatch of one operation and the three exported entry points.
// Both take the same road (Prepare: list, checks, plan); the exported path
// then makes one pass from src to dst. No exception leaves the extern "C"
// functions.
#include <functional>
#include <memory>
#include <span>

#include "base/fence.h"
#include "kestrel/obfuscation.h"
#include "obfuscator/internal.h"
#include "obfuscator/transforms.h"

namespace {

[[nodiscard]] bool Overlap(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    const std::less<const uint8_t *> before;
    return before(a.data(), b.data() + b.size()) && before(b.data(), a.data() + a.size());
}

[[nodiscard]] kestrel::Status ApplyToBuffers(const WeightObfuscator &self, const ObfOperation &op,
                                             std::span<const uint8_t> in, std::span<uint8_t> out)
{
    kestrel::obf::Prepared prepared;
    const kestrel::Status status = kestrel::obf::Prepare(self, op, in.size(), prepared);
    // A transform without output differs from len bytes.
    KESTREL_ENSURE(status != kestrel::obf::kNoOutput, KESTREL_OBF_LENGTH_MISMATCH);
    KESTREL_GUARD(status);
    const kestrel::obf::GatherPlan &plan = prepared.planned.plan;
    KESTREL_ENSURE(kestrel::obf::GeometryAlong(plan.view).FitsIn(in.size()), KESTREL_REFUSED);
    // The kernels need distinct buffers; a host that transforms in place
    // gets a private copy of the source.
    std::vector<uint8_t> copy;
    if (Overlap(in, out)) {
        copy.assign(in.begin(), in.end());
        in = copy;
    }
    kestrel::obf::RunGather(plan, in, out);
    return KESTREL_OK;
}

}  // namespace

int32_t WeightObfuscator::ApplyObfuscation(const std::vector<uint8_t> &in, const ObfOperation &op,
                                           std::vector<uint8_t> &out)
{
    kestrel::obf::Prepared prepared;
    const kestrel::Status status = kestrel::obf::Prepare(*this, op, in.size(), prepared);
    // A transform without output succeeds and leaves out as it is.
    KESTREL_ENSURE(status != kestrel::obf::kNoOutput, KESTREL_OK);
    KESTREL_GUARD(status);
    return kestrel::obf::RunPlanned(prepared.planned, in, out);
}

extern "C" WeightObfuscator *CreateWeightObfuscator(const uint8_t *seed, uint32_t seedLen, const ObfConfig *config)
{
    if (seed == nullptr || config == nullptr) {
        return nullptr;
    }
    if (config->whiteSet == nullptr && config->whiteSetNum > 0) {
        return nullptr;
    }
    return kestrel::Fence<WeightObfuscator *>(
        nullptr, [&] { return std::make_unique<WeightObfuscator>(seed, seedLen, *config).release(); });
}

extern "C" int32_t ApplyWeightObfuscation(WeightObfuscator *obfuscator, const uint8_t *src, uint32_t len,
                                          const ObfOperation *operation, uint8_t *dst)
{
    if (obfuscator == nullptr || src == nullptr || operation == nullptr || dst == nullptr) {
        return KESTREL_REFUSED;
    }
    // One copy of the record, so every check and the transform see the same values.
    const ObfOperation op = *operation;
    return kestrel::Fence(KESTREL_REFUSED, [&] { return ApplyToBuffers(*obfuscator, op, {src, len}, {dst, len}); });
}

extern "C" void DestroyWeightObfuscator(WeightObfuscator *obfuscator)
{
    std::unique_ptr<WeightObfuscator> owned(obfuscator);
}
