// The window gather of kinds 0, 1, 2, 3 and 7: one window of positions along
// the axis is reordered by the list, everything else is copied.
#include "obfuscator/internal.h"
#include "obfuscator/transforms.h"

namespace kestrel::obf {

int32_t PlanWindow(const AxisView &view, std::span<const uint32_t> list, uint64_t start, Planned &planned)
{
    const uint64_t m = list.size();
    if (!ValuesBelow(list, m))
        return kBadWindow;
    // In 64 bits: a start near 2^32 must not wrap back into the axis.
    if (view.axisLen == 0 || start + m > view.axisLen)
        return kBadWindow;
    planned.plan = GatherPlan{view, start, m, 1, list, {}};
    return kOk;
}

}  // namespace kestrel::obf

using kestrel::obf::kOk;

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
    if (!kestrel::obf::ValuesBelow(list, list.size()))
        return kestrel::obf::kBadWindow;
    if (op.dimNum == 1)
        return Process1DTensorObf(in, list, op, out, elementSize, start);
    const kestrel::obf::AxisView view = kestrel::obf::ViewAlong(op, elementSize);
    // The geometry goes on in 32 bits; a shape that does not fit is refused
    // here rather than wrapped.
    if (view.outer > UINT32_MAX || view.inner > UINT32_MAX || !kestrel::obf::Covers(view, in.size())) {
        return kestrel::obf::kRefused;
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
    kestrel::obf::Planned planned;
    if (const int32_t status = kestrel::obf::PlanWindow(view, list, start, planned); status != kOk) {
        return status;
    }
    if (!kestrel::obf::Covers(view, in.size()))
        return kestrel::obf::kRefused;
    return kestrel::obf::RunPlanned(planned, in, out);
}
