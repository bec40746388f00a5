// The sign-changing transforms: segment negation (kind 11) and segment
// switch (kind 9), with the pair, geometry and exchange primitives of the
// switch. A sign change flips the top bit of an element: bit 15 of a 2-byte
// value, bit 31 of a 4-byte value and bit 7 of a 1-byte value (the sign of
// the 8-bit float formats), so each direction is the exact inverse of the other.
#include <algorithm>
#include <cstring>

#include "obfuscator/internal.h"
#include "obfuscator/transforms.h"

namespace kestrel::obf {

namespace {

[[nodiscard]] bool SignedElement(uint32_t elementSize)
{
    return elementSize == 1 || elementSize == 2 || elementSize == 4;
}

[[nodiscard]] bool IsSet(uint32_t bit)
{
    return bit == 1;
}

}  // namespace

Status PlanSegmentNeg(const PlanContext &ctx, std::span<const uint32_t> bits, int32_t notMultiple, Planned &planned)
{
    const AxisView &view = ctx.geometry.view;
    const uint64_t m = bits.size();
    // Nothing to negate with: the transform yields no bytes.
    KESTREL_ENSURE(ctx.tensorBytes >= view.elemSize && m != 0, kNoOutput);
    KESTREL_ENSURE(SignedElement(view.elemSize), KESTREL_REFUSED);
    KESTREL_ENSURE(view.axisLen % (2 * m) == 0, notMultiple);
    planned.flip.assign(m, 0);
    bool any = false;
    for (uint64_t l = 0; l < m; ++l) {
        planned.flip[l] = IsSet(bits[l]) ? 1 : 0;
        any = any || IsSet(bits[l]);
    }
    if (!any) {
        planned.flip.clear();
        planned.plan = CopyPlan(view);
        return KESTREL_OK;
    }
    planned.plan = GatherPlan{view, 0, m, view.axisLen / m, {}, planned.flip};
    return KESTREL_OK;
}

Status PlanSegmentSwitch(const PlanContext &ctx, std::span<const uint32_t> bits, int32_t notMultiple, Planned &planned)
{
    const AxisView &view = ctx.geometry.view;
    const uint64_t m = bits.size();
    KESTREL_ENSURE(m != 0, KESTREL_REFUSED);
    KESTREL_ENSURE(SignedElement(view.elemSize) && view.axisLen % (2 * m) == 0, notMultiple);
    bool any = false;
    for (const uint32_t bit : bits) {
        any = any || IsSet(bit);
    }
    if (!any) {
        // No pair: the tensor is copied as it is, whatever its length (a
        // plan of no slices copies everything as the tail).
        planned.plan = CopyPlan(AxisView{0, 0, 1, view.elemSize});
        return KESTREL_OK;
    }
    // The exchange needs the tensor to be exactly the shape.
    KESTREL_ENSURE(ctx.geometry.shapeBytes == ctx.tensorBytes, KESTREL_REFUSED);
    const uint64_t period = 2 * m;
    planned.src.resize(period);
    planned.flip.assign(period, 0);
    for (uint64_t j = 0; j < period; ++j) {
        planned.src[j] = static_cast<uint32_t>(j);
    }
    for (uint64_t i = 0; i < m; ++i) {
        if (!IsSet(bits[i])) {
            continue;
        }
        planned.src[i] = static_cast<uint32_t>(i + m);
        planned.src[i + m] = static_cast<uint32_t>(i);
        planned.flip[ctx.obfuscate ? i : i + m] = 1;
    }
    planned.plan = GatherPlan{view, 0, period, view.axisLen / period, planned.src, planned.flip};
    return KESTREL_OK;
}

}  // namespace kestrel::obf

namespace {
using Bytes = std::vector<uint8_t>;
using List = std::vector<uint32_t>;
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

[[nodiscard]] kestrel::obf::PlanContext VectorContext(const WeightObfuscator &self, const ObfOperation &op,
                                                      uint32_t elementSize, const Bytes &in)
{
    return kestrel::obf::PlanContext{op, kestrel::obf::GeometryOf(op, elementSize), in.size(), self.IsObfuscate()};
}

}  // namespace

int32_t WeightObfuscator::HandleSegmentNeg(const Bytes &in, const ObfOperation &op, const List &bits, Bytes &out,
                                           uint32_t elementSize) const
{
    return LayerSegmentNegObf(in, bits, op, out, elementSize);
}

int32_t WeightObfuscator::HandleSegmentSwitch(const Bytes &in, const ObfOperation &op, const List &bits, Bytes &out,
                                              uint32_t elementSize) const
{
    return LayerSegmentSwitchObf(in, bits, op, out, elementSize);
}

int32_t WeightObfuscator::LayerSegmentNegObf(const Bytes &in, const List &bits, const ObfOperation &op, Bytes &out,
                                             uint32_t elementSize) const
{
    const kestrel::obf::PlanContext ctx = VectorContext(*this, op, elementSize, in);
    kestrel::obf::Planned planned;
    const kestrel::Status status = kestrel::obf::PlanSegmentNeg(ctx, bits, KESTREL_OBF_BAD_WINDOW, planned);
    // Nothing to negate with: success without output, which the exported
    // call reports as a length mismatch.
    KESTREL_ENSURE(status != kestrel::obf::kNoOutput, KESTREL_OK);
    KESTREL_GUARD(status);
    // A tensor shorter than its shape has elements to negate past its end.
    KESTREL_ENSURE(ctx.geometry.FitsIn(in.size()), KESTREL_OBF_LENGTH_MISMATCH);
    return kestrel::obf::RunPlanned(planned, in, out);
}

int32_t WeightObfuscator::LayerSegmentSwitchObf(const Bytes &in, const List &bits, const ObfOperation &op, Bytes &out,
                                                uint32_t elementSize) const
{
    kestrel::obf::Planned planned;
    KESTREL_GUARD(
        kestrel::obf::PlanSegmentSwitch(VectorContext(*this, op, elementSize, in), bits, KESTREL_REFUSED, planned));
    return kestrel::obf::RunPlanned(planned, in, out);
}

// ---- the exchange element by element: the slow reference of kind 9 ----------

Pairs WeightObfuscator::BuildSwapIndices(const List &bits, uint32_t m) const
{
    Pairs pairs;
    for (uint32_t i = 0; i < m && i < bits.size(); ++i) {
        if (bits[i] == 1)
            pairs.emplace_back(i, i + m);
    }
    return pairs;
}

int32_t WeightObfuscator::BuildStridesAndBlocks(const ObfOperation &op, uint32_t elementSize, List &strides,
                                                uint32_t &total, uint32_t &outer, uint32_t &axisBlock,
                                                uint32_t &sliceBytes, uint32_t &inner) const
{
    if (op.dimNum < 1 || op.dimNum > KESTREL_MAX_DIMS || op.axis < 0 || op.axis >= op.dimNum)
        return KESTREL_REFUSED;
    const auto dimNum = static_cast<size_t>(op.dimNum);
    strides.assign(dimNum, 1);
    for (size_t i = dimNum - 1; i-- > 0;)
        strides[i] = strides[i + 1] * op.dims[i + 1];
    total = strides[0] * op.dims[0];
    outer = 1;
    for (int32_t d = 0; d < op.axis; ++d)
        outer *= op.dims[d];
    inner = strides[static_cast<size_t>(op.axis)];
    axisBlock = op.dims[op.axis] * inner;
    sliceBytes = elementSize * axisBlock;
    return KESTREL_OK;
}

int32_t WeightObfuscator::PerformDataSwapping(Bytes &data, const ObfOperation &op, uint32_t elementSize, uint32_t m,
                                              const List &, uint32_t outer, uint32_t, uint32_t sliceBytes,
                                              uint32_t inner, const Pairs &pairs) const
{
    if (!(elementSize == 1 || elementSize == 2 || elementSize == 4) || m == 0 || inner == 0)
        return KESTREL_REFUSED;
    const uint64_t axisLen = op.dims[op.axis < 0 || op.axis >= KESTREL_MAX_DIMS ? 0 : op.axis];
    const uint64_t groups = axisLen / (2 * uint64_t{m});
    const uint64_t es = elementSize;
    // Every pair element lies inside the outer blocks; checked once here
    // rather than before each element.
    if (uint64_t{outer} * sliceBytes > data.size() || sliceBytes != axisLen * inner * es)
        return KESTREL_OBF_BAD_WINDOW;
    for (const auto &[p, q] : pairs) {
        if (p >= 2 * uint64_t{m} || q >= 2 * uint64_t{m})
            return KESTREL_OBF_BAD_WINDOW;
    }
    const uint64_t topByte = es - 1;
    uint8_t a[4];
    uint8_t b[4];
    for (uint64_t o = 0; o < outer; ++o) {
        for (uint64_t g = 0; g < groups; ++g) {
            for (uint64_t k = 0; k < inner; ++k) {
                for (const auto &[p, q] : pairs) {
                    uint8_t *at = data.data() + o * sliceBytes + ((g * 2 * m + p) * inner + k) * es;
                    uint8_t *bt = data.data() + o * sliceBytes + ((g * 2 * m + q) * inner + k) * es;
                    std::memcpy(a, at, es);
                    std::memcpy(b, bt, es);
                    (IsObfuscate() ? b : a)[topByte] ^= 0x80u;
                    std::memcpy(at, b, es);
                    std::memcpy(bt, a, es);
                }
            }
        }
    }
    return KESTREL_OK;
}

uint32_t WeightObfuscator::ComputeOffset(const List &index, const List &shape, uint32_t n) const
{
    const size_t count = std::min<size_t>({n, index.size(), shape.size()});
    uint32_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t stride = 1;
        for (size_t j = i + 1; j < count; ++j)
            stride *= shape[j];
        offset += index[i] * stride;
    }
    return offset;
}
