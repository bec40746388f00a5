// The window gather of kinds 0, 1, 2, 3 and 7: one window of positions along
// the axis is reordered by the list, everything else is copied.
#include "obfuscator/internal.h"
#include "obfuscator/transforms.h"

namespace kestrel::obf {

bool ValuesBelow(std::span<const uint32_t> list, uint64_t bound)
{
    for (const uint32_t v : list) {
        if (v >= bound) {
            return false;
        }
    }
    return true;
}

Status CheckWindow(const AxisView &view, uint64_t start, uint64_t m)
{
    // In 64 bits: a start near 2^32 must not wrap back into the axis.
    KESTREL_ENSURE(view.axisLen != 0 && start + m <= view.axisLen, KESTREL_OBF_BAD_WINDOW);
    return KESTREL_OK;
}

Status PlanWindow(const AxisView &view, std::span<const uint32_t> list, uint64_t start, Planned &planned)
{
    const uint64_t m = list.size();
    KESTREL_ENSURE(ValuesBelow(list, m), KESTREL_OBF_BAD_WINDOW);
    KESTREL_GUARD(CheckWindow(view, start, m));
    planned.plan = GatherPlan{view, start, m, 1, list, {}};
    return KESTREL_OK;
}

Status PlanSplit(const AxisView &view, std::span<const uint32_t> list, int32_t notMultiple, Planned &planned)
{
    const uint64_t m = list.size();
    KESTREL_ENSURE(view.axisLen == 2 * m, notMultiple);
    // A value of m or more would take its slice from the other half or the
    // next block: refused as a copy leaving its place.
    KESTREL_ENSURE(ValuesBelow(list, m), KESTREL_OBF_BAD_WINDOW);
    planned.plan = GatherPlan{view, 0, m, 2, list, {}};
    return KESTREL_OK;
}

Status PlanGroups(const AxisView &view, std::span<const uint32_t> list, int32_t notMultiple, Planned &planned)
{
    const uint64_t m = list.size();
    KESTREL_ENSURE(m != 0, KESTREL_REFUSED);
    KESTREL_ENSURE(view.axisLen % m == 0, notMultiple);
    // Unchecked, a value of m or more would read another group or past the tensor.
    KESTREL_ENSURE(ValuesBelow(list, m), KESTREL_OBF_BAD_WINDOW);
    planned.plan = GatherPlan{view, 0, m, view.axisLen / m, list, {}};
    return KESTREL_OK;
}

Status PlanReshapedWindow(const ObfOperation &op, std::span<const uint32_t> list, uint32_t elementSize,
                          Planned &planned)
{
    constexpr uint32_t kMerged = 256;
    // The product in 64 bits: sizes whose 32-bit product wraps to 256 are
    // not that shape.
    KESTREL_ENSURE(op.dimNum == 5 && uint64_t{op.dims[3]} * op.dims[4] == kMerged, KESTREL_REFUSED);
    ObfOperation merged = op;
    merged.dimNum = 4;
    merged.dims[3] = kMerged;
    merged.dims[4] = 0;
    return PlanWindow(GeometryOf(merged, elementSize).view, list, 0, planned);
}

Status CheckComposite(const PlanContext &ctx, uint64_t m)
{
    const uint64_t axisLen = ctx.geometry.view.axisLen;
    // Obfuscating: split-half gather first, then the window gather on the
    // second half (start m); de-obfuscating undoes them in the opposite
    // order. The first stage failing gives -1, the second -2.
    const bool splitOk = axisLen == 2 * m;
    const bool windowOk = axisLen != 0 && m + m <= axisLen;
    KESTREL_ENSURE(ctx.obfuscate ? splitOk : windowOk, KESTREL_REFUSED);
    KESTREL_ENSURE(ctx.obfuscate ? windowOk : splitOk, KESTREL_OBF_BAD_WINDOW);
    return KESTREL_OK;
}

Status CheckCompositeLists(const PlanContext &ctx, std::span<const uint32_t> split, std::span<const uint32_t> window)
{
    const uint64_t axisLen = ctx.geometry.view.axisLen;
    const bool splitOk = axisLen == 2 * uint64_t{split.size()} && ValuesBelow(split, split.size());
    const bool windowOk = ValuesBelow(window, window.size()) && axisLen != 0 && 2 * uint64_t{window.size()} <= axisLen;
    KESTREL_ENSURE(ctx.obfuscate ? splitOk : windowOk, KESTREL_REFUSED);
    KESTREL_ENSURE(ctx.obfuscate ? windowOk : splitOk, KESTREL_OBF_BAD_WINDOW);
    return KESTREL_OK;
}

std::vector<uint32_t> ComposeLists(std::span<const uint32_t> split, std::span<const uint32_t> window, uint64_t axisLen,
                                   bool obfuscate)
{
    // Stage maps over the axisLen positions: where each position of the
    // stage's output takes its slice from.
    const uint64_t m = split.size();
    std::vector<uint32_t> splitMap(axisLen);
    for (uint64_t p = 0; p < axisLen; ++p) {
        splitMap[p] = static_cast<uint32_t>(p);
    }
    for (uint64_t k = 0; k < m; ++k) {
        splitMap[k] = split[k];
        splitMap[m + k] = static_cast<uint32_t>(m + split[k]);
    }
    const uint64_t start = window.size();
    std::vector<uint32_t> windowMap(axisLen);
    for (uint64_t p = 0; p < axisLen; ++p) {
        windowMap[p] = static_cast<uint32_t>(p);
    }
    for (uint64_t j = 0; j < window.size(); ++j) {
        windowMap[start + j] = static_cast<uint32_t>(start + window[j]);
    }
    // Composed: output position p takes the input slice first[last[p]],
    // where last is the map of the stage that runs last.
    const std::vector<uint32_t> &last = obfuscate ? windowMap : splitMap;
    const std::vector<uint32_t> &first = obfuscate ? splitMap : windowMap;
    std::vector<uint32_t> composed(axisLen);
    for (uint64_t p = 0; p < axisLen; ++p) {
        composed[p] = first[last[p]];
    }
    return composed;
}

}  // namespace kestrel::obf

using kestrel::obf::Planned;

int32_t WeightObfuscator::HandleShuffle(const std::vector<uint8_t> &in, const ObfOperation &op,
                                        const std::vector<uint32_t> &list, std::vector<uint8_t> &out,
                                        uint32_t elementSize) const
{
    const uint32_t start = kestrel::obf::IsCustom(op) ? static_cast<uint32_t>(op.startIdx) : 0;
    return LayerPartColObf(in, list, op, out, elementSize, start);
}

int32_t WeightObfuscator::LayerPartColObf(const std::vector<uint8_t> &in, const std::vector<uint32_t> &list,
                                          const ObfOperation &op, std::vector<uint8_t> &out, uint32_t elementSize,
                                          uint32_t start) const
{
    KESTREL_ENSURE(kestrel::obf::ValuesBelow(list, list.size()), KESTREL_OBF_BAD_WINDOW);
    if (op.dimNum == 1) {
        return Process1DTensorObf(in, list, op, out, elementSize, start);
    }
    const kestrel::obf::Geometry geometry = kestrel::obf::GeometryOf(op, elementSize);
    // The explicit geometry of the next step is 32-bit; a shape that does not
    // fit the tensor (nor, then, 32 bits) is refused here.
    const kestrel::obf::AxisView &view = geometry.view;
    if (view.outer > UINT32_MAX || view.inner > UINT32_MAX || !kestrel::obf::GeometryAlong(view).FitsIn(in.size())) {
        return KESTREL_REFUSED;
    }
    return ProcessMultiDTensorObf(in, list, op, out, elementSize, start, static_cast<uint32_t>(view.axisLen),
                                  static_cast<uint32_t>(view.outer), static_cast<uint32_t>(view.inner));
}

int32_t WeightObfuscator::Process1DTensorObf(const std::vector<uint8_t> &in, const std::vector<uint32_t> &list,
                                             const ObfOperation &op, std::vector<uint8_t> &out, uint32_t elementSize,
                                             uint32_t start) const
{
    return ProcessMultiDTensorObf(in, list, op, out, elementSize, start, op.dims[0], 1, 1);
}

int32_t WeightObfuscator::ProcessMultiDTensorObf(const std::vector<uint8_t> &in, const std::vector<uint32_t> &list,
                                                 const ObfOperation &, std::vector<uint8_t> &out, uint32_t elementSize,
                                                 uint32_t start, uint32_t axisLen, uint32_t outer, uint32_t inner) const
{
    const kestrel::obf::AxisView view{outer, axisLen, inner, elementSize};
    Planned planned;
    KESTREL_GUARD(kestrel::obf::PlanWindow(view, list, start, planned));
    return kestrel::obf::RunPlanned(planned, in, out);
}
