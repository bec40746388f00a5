// The vector methods of the split-half gather (kind 4), the copy (kinds 5,
// 6), the group gathers (kinds 10, 12, 14), the reshaped window gather
// (kind 13) and the composite gather (kind 8): each plans with the planner
// its kind's table entry uses and runs the plan.
#include "obfuscator/internal.h"
#include "obfuscator/transforms.h"

using kestrel::obf::Planned;

namespace {

using Bytes = std::vector<uint8_t>;
using List = std::vector<uint32_t>;

// Keeps only the outer, axisLen and inner view of the geometry and drops shapeBytes, so nothing
// here compares the shape with the tensor size. An axis outside dims comes through as an axisLen
// of 0.
[[nodiscard]] kestrel::obf::AxisView ViewOf(const ObfOperation &op, uint32_t elementSize)
{
    return kestrel::obf::GeometryOf(op, elementSize).view;
}

// PlanAndRun plans with plan(planned) and runs the plan from in into out.
template <class PlanFn> [[nodiscard]] int32_t PlanAndRun(PlanFn &&plan, const Bytes &in, Bytes &out)
{
    Planned planned;
    // A failed plan returns its status before RunPlanned is reached, so out is not written on that
    // path.
    KESTREL_GUARD(plan(planned));
    return kestrel::obf::RunPlanned(planned, in, out);
}

}  // namespace

int32_t WeightObfuscator::HandleMtpColShuffle(const Bytes &in, const ObfOperation &op, const List &list, Bytes &out,
                                              uint32_t elementSize) const
{
    // The list and the operation swap places in this call, because the Layer methods take the list
    // before the operation.
    return LayerSplitColObf(in, list, op, out, elementSize);
}

int32_t WeightObfuscator::LayerSplitColObf(const Bytes &in, const List &list, const ObfOperation &op, Bytes &out,
                                           uint32_t elementSize) const
{
    // The lambda may capture by reference because PlanAndRun calls it before returning, while op
    // and list are still alive.
    return PlanAndRun(
        [&](Planned &p) { return kestrel::obf::PlanSplit(ViewOf(op, elementSize), list, KESTREL_REFUSED, p); }, in,
        out);
}

// The copy plan moves nothing, and a copy needs no shape: the whole tensor
// is copied whatever its length.
int32_t WeightObfuscator::HandleMulMask(const Bytes &in, const ObfOperation &, const List &, Bytes &out, uint32_t) const
{
    // The assignment also resizes out to the length of in, so the caller need not size it first.
    out = in;
    return KESTREL_OK;
}

int32_t WeightObfuscator::HandleSegmentColShuffle(const Bytes &in, const ObfOperation &op, const List &list, Bytes &out,
                                                  uint32_t elementSize) const
{
    return LayerSegmentColObf(in, list, op, out, elementSize);
}

int32_t WeightObfuscator::HandleMoeColShuffle(const Bytes &in, const ObfOperation &op, const List &list, Bytes &out,
                                              uint32_t elementSize) const
{
    return HandleSegmentShuffle(in, op, list, out, elementSize);
}

int32_t WeightObfuscator::HandleVlColShuffle(const Bytes &in, const ObfOperation &op, const List &list, Bytes &out,
                                             uint32_t elementSize) const
{
    return HandleSegmentShuffle(in, op, list, out, elementSize);
}

int32_t WeightObfuscator::HandleSegmentShuffle(const Bytes &in, const ObfOperation &op, const List &list, Bytes &out,
                                               uint32_t elementSize) const
{
    // Same planner as LayerSegmentColObf, but handed KESTREL_REFUSED as its status argument. Keep
    // the two calls apart, since merging them would lose that difference.
    return PlanAndRun(
        [&](Planned &p) { return kestrel::obf::PlanGroups(ViewOf(op, elementSize), list, KESTREL_REFUSED, p); }, in,
        out);
}

int32_t WeightObfuscator::LayerSegmentColObf(const Bytes &in, const List &list, const ObfOperation &op, Bytes &out,
                                             uint32_t elementSize) const
{
    return PlanAndRun(
        [&](Planned &p) { return kestrel::obf::PlanGroups(ViewOf(op, elementSize), list, KESTREL_OBF_BAD_WINDOW, p); },
        in, out);
}

int32_t WeightObfuscator::HandleReshapeShuffle(const Bytes &in, const ObfOperation &op, const List &list, Bytes &out,
                                               uint32_t elementSize) const
{
    // The planner gets the whole operation instead of a ViewOf result, along with the element
    // size.
    return PlanAndRun([&](Planned &p) { return kestrel::obf::PlanReshapedWindow(op, list, elementSize, p); }, in, out);
}

// The caller's list is ignored, since Prepare obtains the list itself.
int32_t WeightObfuscator::HandleMtpColShuffleCoefficient(const Bytes &in, const ObfOperation &op, const List &,
                                                         Bytes &out, uint32_t elementSize)
{
    // Works on a copy because op is const and Prepare reads the kind and data type from the
    // record.
    ObfOperation asKind = op;
    asKind.obfType = MTP_COL_SHUFFLE_COEFFICIENT;
    // Inverts ElementSize: 2 bytes become code 1, 1 byte becomes code 3, and anything else becomes
    // code 0, which ElementSize reads as 4 bytes. An elementSize of 8 would therefore be planned
    // as 4.
    asKind.dataType = elementSize == 2 ? 1 : elementSize == 1 ? 3 : 0;
    kestrel::obf::Prepared prepared;
    KESTREL_GUARD(kestrel::obf::Prepare(*this, asKind, in.size(), prepared));
    return kestrel::obf::RunPlanned(prepared.planned, in, out);
}
