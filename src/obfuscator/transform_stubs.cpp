// Placeholders for the tensor transforms until their implementation lands;
// every transform refuses with -1.
#include "obfuscator/transforms.h"

#include "kestrel/obfuscation.h"

namespace {
// Gives the transform entry points and the class members behind them bodies that ignore their
// arguments, so callers compile and link while no tensor is changed. Functions with a status
// result return the shared constant below and leave their output buffers and reference parameters
// as the caller set them. Those that return a value give an empty or zero result instead, and
// ElementSize alone computes a real answer. Several members are also defined in
// sign_transforms.cpp, so one program can link only one of the two definitions.
constexpr int32_t kNotAvailable = -1;
}

namespace kestrel::obf {
// Maps a type code to bytes per element: 1 gives 2, 3 gives 1, and any other code, 0 and 2
// included, falls through to 4 without an error.
uint32_t ElementSize(uint32_t dataType)
{
    return dataType == 1 ? 2 : dataType == 3 ? 1 : 4;
}
int32_t RunTransform(const WeightObfuscator &, const ObfOperation &, std::span<const uint32_t>,
                     std::span<const uint8_t>, std::span<uint8_t>)
{
    return kNotAvailable;
}
int32_t RunCompositeGather(WeightObfuscator &, const ObfOperation &, std::span<const uint8_t>, std::span<uint8_t>)
{
    return kNotAvailable;
}
}  // namespace kestrel::obf

using Bytes = std::vector<uint8_t>;
using List = std::vector<uint32_t>;

// Fits const members that take the operation before the list; the layer macro further down has
// these two swapped, so a name placed under the wrong macro will not match its declaration.
#define KESTREL_STUB_HANDLER(name)                                                                       \
    int32_t WeightObfuscator::name(const Bytes &, const ObfOperation &, const List &, Bytes &, uint32_t) const \
    {                                                                                                   \
        return kNotAvailable;                                                                           \
    }
KESTREL_STUB_HANDLER(HandleShuffle)
KESTREL_STUB_HANDLER(HandleMtpColShuffle)
KESTREL_STUB_HANDLER(HandleMulMask)
KESTREL_STUB_HANDLER(HandleSegmentColShuffle)
KESTREL_STUB_HANDLER(HandleMoeColShuffle)
KESTREL_STUB_HANDLER(HandleReshapeShuffle)
KESTREL_STUB_HANDLER(HandleVlColShuffle)
KESTREL_STUB_HANDLER(HandleSegmentShuffle)
KESTREL_STUB_HANDLER(HandleSegmentNeg)
KESTREL_STUB_HANDLER(HandleSegmentSwitch)
#undef KESTREL_STUB_HANDLER

#define KESTREL_STUB_LAYER(name)                                                                         \
    int32_t WeightObfuscator::name(const Bytes &, const List &, const ObfOperation &, Bytes &, uint32_t) const \
    {                                                                                                   \
        return kNotAvailable;                                                                           \
    }
KESTREL_STUB_LAYER(LayerSplitColObf)
KESTREL_STUB_LAYER(LayerSegmentColObf)
KESTREL_STUB_LAYER(LayerSegmentNegObf)
KESTREL_STUB_LAYER(LayerSegmentSwitchObf)
#undef KESTREL_STUB_LAYER

int32_t WeightObfuscator::HandleMtpColShuffleCoefficient(const Bytes &, const ObfOperation &, const List &,
                                                         Bytes &, uint32_t)
{
    // Written out by hand because this member is not const, while the handler macro adds const to
    // each definition.
    return kNotAvailable;
}
// Takes one more trailing count than the layer macro supplies, so it needs its own definition.
int32_t WeightObfuscator::LayerPartColObf(const Bytes &, const List &, const ObfOperation &, Bytes &, uint32_t,
                                          uint32_t) const
{
    return kNotAvailable;
}
int32_t WeightObfuscator::Process1DTensorObf(const Bytes &, const List &, const ObfOperation &, Bytes &,
                                             uint32_t, uint32_t) const
{
    return kNotAvailable;
}
int32_t WeightObfuscator::ProcessMultiDTensorObf(const Bytes &, const List &, const ObfOperation &, Bytes &,
                                                 uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) const
{
    return kNotAvailable;
}
// The return type has no room for a status: an empty list reads the same as a selection with no
// pairs set.
std::vector<std::pair<uint32_t, uint32_t>> WeightObfuscator::BuildSwapIndices(const List &, uint32_t) const
{
    return {};
}
// The strides and the five counts are not written, so a caller must check the status before
// reading them.
int32_t WeightObfuscator::BuildStridesAndBlocks(const ObfOperation &, uint32_t, List &, uint32_t &, uint32_t &,
                                                uint32_t &, uint32_t &, uint32_t &) const
{
    return kNotAvailable;
}
int32_t WeightObfuscator::PerformDataSwapping(Bytes &, const ObfOperation &, uint32_t, uint32_t, const List &,
                                              uint32_t, uint32_t, uint32_t, uint32_t,
                                              const std::vector<std::pair<uint32_t, uint32_t>> &) const
{
    return kNotAvailable;
}
// The result is unsigned, so -1 would turn into the offset 4294967295; 0 is returned instead,
// which is also the valid offset of the first element.
uint32_t WeightObfuscator::ComputeOffset(const List &, const List &, uint32_t) const
{
    return 0;
}
