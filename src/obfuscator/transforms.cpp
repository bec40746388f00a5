// The span path of every transform: plan (all checks), then one pass from
// the source to the destination.
#include "obfuscator/transforms.h"

#include "obfuscator/internal.h"

namespace kestrel::obf {

uint32_t ElementSize(uint32_t dataType)
{
    return dataType == 1 ? 2 : dataType == 3 ? 1 : 4;
}

AxisView ViewAlong(const ObfOperation &op, uint32_t elementSize)
{
    AxisView view;
    view.elemSize = elementSize;
    const int32_t dimNum = op.dimNum < 0 ? 0 : op.dimNum > KESTREL_MAX_DIMS ? KESTREL_MAX_DIMS : op.dimNum;
    if (op.axis < 0 || op.axis >= KESTREL_MAX_DIMS) {
        return view;  // axisLen 0: refused by every plan
    }
    for (int32_t d = 0; d < op.axis && d < dimNum; ++d)
        view.outer *= op.dims[d];
    view.axisLen = op.dims[op.axis];
    for (int32_t d = op.axis + 1; d < dimNum; ++d)
        view.inner *= op.dims[d];
    return view;
}

bool ValuesBelow(std::span<const uint32_t> list, uint64_t bound)
{
    for (const uint32_t v : list) {
        if (v >= bound)
            return false;
    }
    return true;
}

bool Covers(const AxisView &view, size_t tensorBytes)
{
    if (view.elemSize == 0)
        return false;
    // Factor by factor, so that a shape whose product does not fit in 64
    // bits is refused rather than wrapped.
    uint64_t bytes = view.elemSize;
    for (const uint64_t factor : {view.outer, view.axisLen, view.inner}) {
        if (factor != 0 && bytes > tensorBytes / factor)
            return false;
        bytes *= factor;
    }
    return bytes <= tensorBytes;
}

int32_t RunPlanned(const Planned &planned, const std::vector<uint8_t> &in, std::vector<uint8_t> &out)
{
    if (&in == &out) {
        const std::vector<uint8_t> source(in);
        RunGather(planned.plan, source, out);
        return kOk;
    }
    out.resize(in.size());
    RunGather(planned.plan, in, out);
    return kOk;
}

namespace {

[[nodiscard]] int32_t PlanTransform(const WeightObfuscator &self, const ObfOperation &op,
                                    std::span<const uint32_t> list, size_t tensorBytes, Planned &planned)
{
    const uint32_t elementSize = ElementSize(op.dataType);
    const AxisView view = ViewAlong(op, elementSize);
    switch (op.obfType) {
    case ROW_SHUFFLE:
    case COL_SHUFFLE:
    case CUSTOM_COL_SHUFFLE:
    case COL_SHUFFLE_ADD_IN:
    case COL_SHUFFLE_COEFFICIENT: {
        const uint64_t start = IsCustom(op) ? static_cast<uint32_t>(op.startIdx) : 0;
        // A one-dimensional tensor is its dims[0] whatever the axis.
        const AxisView window = op.dimNum == 1 ? AxisView{1, op.dims[0], 1, elementSize} : view;
        return PlanWindow(window, list, start, planned);
    }
    case MTP_COL_SHUFFLE:
        return PlanSplit(view, list, planned);
    case MUL_MASK:
    case MUL_MASK_2:
        planned.plan = CopyPlan(view);
        return kOk;
    case SEGMENT_COL_SHUFFLE:
        return PlanGroups(view, list, kBadWindow, planned);
    case MOE_COL_SHUFFLE:
    case VL_COL_SHUFFLE:
        return PlanGroups(view, list, kRefused, planned);
    case RESHAPE_SHUFFLE:
        return PlanReshapedWindow(op, list, elementSize, planned);
    case SEGMENT_NEG:
        // Nothing to negate with: the transform yields no bytes, which
        // the exported call reports as a length mismatch.
        if (tensorBytes < elementSize || list.empty())
            return kLengthMismatch;
        return PlanSegmentNeg(view, list, planned);
    case SEGMENT_SWITCH: {
        if (list.empty())
            return kRefused;
        const int32_t status = PlanSegmentSwitch(view, list, self.IsObfuscate(), planned);
        if (status != kOk || planned.src.empty())
            return status;  // no pair: a plain copy
        // The exchange needs the tensor to be exactly the shape.
        return ShapeBytes(op, elementSize) == tensorBytes ? kOk : kRefused;
    }
    default:
        return kRefused;
    }
}

}  // namespace

int32_t RunTransform(const WeightObfuscator &self, const ObfOperation &op, std::span<const uint32_t> list,
                     std::span<const uint8_t> in, std::span<uint8_t> out)
{
    Planned planned;
    if (const int32_t status = PlanTransform(self, op, list, in.size(), planned); status != kOk) {
        return status;
    }
    // The caller fences short tensors already; this keeps the kernel within
    // the buffers whatever the caller did.
    if (out.size() != in.size() || !Covers(planned.plan.view, in.size()))
        return kRefused;
    RunGather(planned.plan, in, out);
    return kOk;
}

int32_t RunCompositeGather(WeightObfuscator &self, const ObfOperation &op, std::span<const uint8_t> in,
                           std::span<uint8_t> out)
{
    Planned planned;
    if (const int32_t status = PlanComposite(self, op, ElementSize(op.dataType), in.size(), planned); status != kOk) {
        return status;
    }
    if (out.size() != in.size())
        return kRefused;
    RunGather(planned.plan, in, out);
    return kOk;
}

}  // namespace kestrel::obf
