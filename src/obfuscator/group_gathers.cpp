// The split-half gather (kind 4), the copy (kinds 5, 6), the group gathers
// (kinds 10, 12, 14), the reshaped window gather (kind 13) and the composite
// gather (kind 8).
#include "obfuscator/internal.h"
#include "obfuscator/transforms.h"

namespace kestrel::obf {

int32_t PlanSplit(const AxisView &view, std::span<const uint32_t> list, Planned &planned)
{
    const uint64_t m = list.size();
    if (view.axisLen != 2 * m)
        return kRefused;
    // A value of m or more would take its slice from the other half or the
    // next block: refused as a copy leaving its place.
    if (!ValuesBelow(list, m))
        return kBadWindow;
    planned.plan = GatherPlan{view, 0, m, 2, list, {}};
    return kOk;
}

int32_t PlanGroups(const AxisView &view, std::span<const uint32_t> list, int32_t notMultiple, Planned &planned)
{
    const uint64_t m = list.size();
    if (m == 0)
        return kRefused;
    if (view.axisLen % m != 0)
        return notMultiple;
    // Unchecked, a value of m or more would read another group or past the tensor.
    if (!ValuesBelow(list, m))
        return kBadWindow;
    planned.plan = GatherPlan{view, 0, m, view.axisLen / m, list, {}};
    return kOk;
}

int32_t PlanReshapedWindow(const ObfOperation &op, std::span<const uint32_t> list, uint32_t elementSize,
                           Planned &planned)
{
    constexpr uint32_t kMerged = 256;
    // The product in 64 bits: sizes whose 32-bit product wraps to 256 are
    // not that shape.
    if (op.dimNum != 5 || uint64_t{op.dims[3]} * op.dims[4] != kMerged)
        return kRefused;
    ObfOperation merged = op;
    merged.dimNum = 4;
    merged.dims[3] = kMerged;
    merged.dims[4] = 0;
    return PlanWindow(ViewAlong(merged, elementSize), list, 0, planned);
}

namespace {

// Stage maps over the D positions of the axis: where each position of the
// stage's output takes its slice from.
[[nodiscard]] std::vector<uint32_t> SplitMap(std::span<const uint32_t> list)
{
    const auto m = static_cast<uint32_t>(list.size());
    std::vector<uint32_t> map(2 * size_t{m});
    for (uint32_t k = 0; k < m; ++k) {
        map[k] = list[k];
        map[m + k] = m + list[k];
    }
    return map;
}

[[nodiscard]] std::vector<uint32_t> WindowMap(std::span<const uint32_t> list, uint32_t start, uint64_t axisLen)
{
    std::vector<uint32_t> map(axisLen);
    for (uint64_t p = 0; p < axisLen; ++p)
        map[p] = static_cast<uint32_t>(p);
    for (size_t j = 0; j < list.size(); ++j)
        map[start + j] = start + list[j];
    return map;
}

[[nodiscard]] bool SplitFits(const AxisView &view, std::span<const uint32_t> list)
{
    return view.axisLen == 2 * uint64_t{list.size()} && ValuesBelow(list, list.size());
}

[[nodiscard]] bool WindowFits(const AxisView &view, std::span<const uint32_t> list, uint64_t start)
{
    return ValuesBelow(list, list.size()) && view.axisLen != 0 && start + list.size() <= view.axisLen;
}

}  // namespace

int32_t PlanComposite(WeightObfuscator &self, const ObfOperation &op, uint32_t elementSize, size_t tensorBytes,
                      Planned &planned)
{
    // The two lists are those of kinds 3 and 7 for the same length, under
    // their own cache keys, so operations of those kinds share them.
    const bool custom = IsCustom(op);
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    ObfOperation asKind = op;
    asKind.obfType = COL_SHUFFLE_ADD_IN;
    if (const int32_t status = self.BuildActualObfList(asKind, custom, a); status != kOk)
        return status;
    asKind.obfType = COL_SHUFFLE_COEFFICIENT;
    if (const int32_t status = self.BuildActualObfList(asKind, custom, b); status != kOk)
        return status;
    if (!self.IsObfuscate()) {
        a = self.GenerateDeObfTensor(a);
        b = self.GenerateDeObfTensor(b);
    }
    if (const int32_t status = CheckLayer(tensorBytes, a, op); status != kOk)
        return status;
    if (const int32_t status = CheckLayer(tensorBytes, b, op); status != kOk)
        return status;

    const AxisView view = ViewAlong(op, elementSize);
    if (!Covers(view, tensorBytes))
        return kRefused;
    const auto start = static_cast<uint32_t>(b.size());
    // Obfuscating: split-half gather with a, then the window gather with b
    // on the second half; de-obfuscating undoes them in the opposite order.
    // The first stage failing gives -1, the second -2.
    const bool splitFirst = self.IsObfuscate();
    const bool splitOk = SplitFits(view, a);
    const bool windowOk = WindowFits(view, b, start);
    if (!(splitFirst ? splitOk : windowOk))
        return kRefused;
    if (!(splitFirst ? windowOk : splitOk))
        return kBadWindow;

    const std::vector<uint32_t> split = SplitMap(a);
    const std::vector<uint32_t> window = WindowMap(b, start, view.axisLen);
    // Composed: output position p takes the input slice first[second[p]],
    // where second is the map of the stage that runs last.
    const std::vector<uint32_t> &last = splitFirst ? window : split;
    const std::vector<uint32_t> &first = splitFirst ? split : window;
    planned.src.resize(view.axisLen);
    for (uint64_t p = 0; p < view.axisLen; ++p)
        planned.src[p] = first[last[p]];
    planned.plan = GatherPlan{view, 0, view.axisLen, 1, planned.src, {}};
    return kOk;
}

}  // namespace kestrel::obf

using kestrel::obf::kOk;
using kestrel::obf::kRefused;

namespace {

using Bytes = std::vector<uint8_t>;
using List = std::vector<uint32_t>;

// RunChecked executes a planned transform on the vector path once the
// tensor is known to hold the whole shape.
[[nodiscard]] int32_t RunChecked(int32_t planStatus, const kestrel::obf::Planned &planned, const Bytes &in, Bytes &out)
{
    if (planStatus != kOk)
        return planStatus;
    if (!kestrel::obf::Covers(planned.plan.view, in.size()))
        return kRefused;
    return kestrel::obf::RunPlanned(planned, in, out);
}

}  // namespace

int32_t WeightObfuscator::HandleMtpColShuffle(const Bytes &in, const ObfOperation &op, const List &list, Bytes &out,
                                              uint32_t elementSize) const
{
    return LayerSplitColObf(in, list, op, out, elementSize);
}

int32_t WeightObfuscator::LayerSplitColObf(const Bytes &in, const List &list, const ObfOperation &op, Bytes &out,
                                           uint32_t elementSize) const
{
    kestrel::obf::Planned planned;
    const int32_t status = kestrel::obf::PlanSplit(kestrel::obf::ViewAlong(op, elementSize), list, planned);
    return RunChecked(status, planned, in, out);
}

int32_t WeightObfuscator::HandleMulMask(const Bytes &in, const ObfOperation &, const List &, Bytes &out, uint32_t) const
{
    out = in;
    return kOk;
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
    const kestrel::obf::AxisView view = kestrel::obf::ViewAlong(op, elementSize);
    if (list.empty() || view.axisLen % list.size() != 0)
        return kRefused;
    return LayerSegmentColObf(in, list, op, out, elementSize);
}

int32_t WeightObfuscator::LayerSegmentColObf(const Bytes &in, const List &list, const ObfOperation &op, Bytes &out,
                                             uint32_t elementSize) const
{
    kestrel::obf::Planned planned;
    const int32_t status =
        kestrel::obf::PlanGroups(kestrel::obf::ViewAlong(op, elementSize), list, kestrel::obf::kBadWindow, planned);
    return RunChecked(status, planned, in, out);
}

int32_t WeightObfuscator::HandleReshapeShuffle(const Bytes &in, const ObfOperation &op, const List &list, Bytes &out,
                                               uint32_t elementSize) const
{
    kestrel::obf::Planned planned;
    const int32_t status = kestrel::obf::PlanReshapedWindow(op, list, elementSize, planned);
    return RunChecked(status, planned, in, out);
}

int32_t WeightObfuscator::HandleMtpColShuffleCoefficient(const Bytes &in, const ObfOperation &op, const List &,
                                                         Bytes &out, uint32_t elementSize)
{
    kestrel::obf::Planned planned;
    const int32_t status = kestrel::obf::PlanComposite(*this, op, elementSize, in.size(), planned);
    return RunChecked(status, planned, in, out);
}
