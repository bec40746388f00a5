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

int32_t PlanSegmentNeg(const AxisView &view, std::span<const uint32_t> bits, Planned &planned)
{
    const uint64_t m = bits.size();
    if (!SignedElement(view.elemSize))
        return kRefused;
    if (m == 0 || view.axisLen % (2 * m) != 0)
        return kBadWindow;
    planned.flip.assign(m, 0);
    bool any = false;
    for (uint64_t l = 0; l < m; ++l) {
        planned.flip[l] = IsSet(bits[l]) ? 1 : 0;
        any = any || IsSet(bits[l]);
    }
    if (!any) {
        planned.flip.clear();
        planned.plan = CopyPlan(view);
        return kOk;
    }
    planned.plan = GatherPlan{view, 0, m, view.axisLen / m, {}, planned.flip};
    return kOk;
}

int32_t PlanSegmentSwitch(const AxisView &view, std::span<const uint32_t> bits, bool obfuscate, Planned &planned)
{
    const uint64_t m = bits.size();
    if (!SignedElement(view.elemSize) || m == 0 || view.axisLen % (2 * m) != 0)
        return kRefused;
    planned.plan = CopyPlan(view);
    bool any = false;
    for (const uint32_t bit : bits)
        any = any || IsSet(bit);
    if (!any)
        return kOk;  // no pair: the tensor is copied as it is

    const uint64_t period = 2 * m;
    planned.src.resize(period);
    planned.flip.assign(period, 0);
    for (uint64_t j = 0; j < period; ++j)
        planned.src[j] = static_cast<uint32_t>(j);
    for (uint64_t i = 0; i < m; ++i) {
        if (!IsSet(bits[i]))
            continue;
        planned.src[i] = static_cast<uint32_t>(i + m);
        planned.src[i + m] = static_cast<uint32_t>(i);
        planned.flip[obfuscate ? i : i + m] = 1;
    }
    planned.plan = GatherPlan{view, 0, period, view.axisLen / period, planned.src, planned.flip};
    return kOk;
}

}  // namespace kestrel::obf

using kestrel::obf::kBadWindow;
using kestrel::obf::kLengthMismatch;
using kestrel::obf::kOk;
using kestrel::obf::kRefused;

namespace {
using Bytes = std::vector<uint8_t>;
using List = std::vector<uint32_t>;
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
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
    // Nothing to negate with: success without output, which the exported
    // call reports as a length mismatch.
    if (in.size() < elementSize || bits.empty())
        return kOk;
    kestrel::obf::Planned planned;
    const kestrel::obf::AxisView view = kestrel::obf::ViewAlong(op, elementSize);
    if (const int32_t status = kestrel::obf::PlanSegmentNeg(view, bits, planned); status != kOk)
        return status;
    // A tensor shorter than its shape has elements to negate past its end.
    if (!kestrel::obf::Covers(view, in.size()))
        return kLengthMismatch;
    return kestrel::obf::RunPlanned(planned, in, out);
}

int32_t WeightObfuscator::LayerSegmentSwitchObf(const Bytes &in, const List &bits, const ObfOperation &op, Bytes &out,
                                                uint32_t elementSize) const
{
    const auto m = static_cast<uint32_t>(bits.size());
    const kestrel::obf::AxisView view = kestrel::obf::ViewAlong(op, elementSize);
    if (m == 0 || view.axisLen % (2 * uint64_t{m}) != 0)
        return kRefused;
    const Pairs pairs = BuildSwapIndices(bits, m);
    if (pairs.empty()) {
        out = in;
        return kOk;
    }
    std::vector<uint32_t> strides;
    uint32_t total = 0;
    uint32_t outer = 0;
    uint32_t axisBlock = 0;
    uint32_t sliceBytes = 0;
    uint32_t inner = 0;
    if (BuildStridesAndBlocks(op, elementSize, strides, total, outer, axisBlock, sliceBytes, inner) != kOk) {
        return kRefused;
    }
    // The 32-bit total can wrap; the exchange needs the exact shape.
    if (kestrel::obf::ShapeBytes(op, elementSize) != in.size())
        return kRefused;
    Bytes result(in);
    if (const int32_t status =
            PerformDataSwapping(result, op, elementSize, m, strides, outer, axisBlock, sliceBytes, inner, pairs);
        status != kOk) {
        return status;
    }
    out = std::move(result);
    return kOk;
}

Pairs WeightObfuscator::BuildSwapIndices(const List &bits, uint32_t m) const
{
    Pairs pairs;
    for (uint32_t i = 0; i < m && i < bits.size(); ++i) {
        if (kestrel::obf::IsSet(bits[i]))
            pairs.emplace_back(i, i + m);
    }
    return pairs;
}

int32_t WeightObfuscator::BuildStridesAndBlocks(const ObfOperation &op, uint32_t elementSize, List &strides,
                                                uint32_t &total, uint32_t &outer, uint32_t &axisBlock,
                                                uint32_t &sliceBytes, uint32_t &inner) const
{
    if (op.dimNum < 1 || op.dimNum > KESTREL_MAX_DIMS || op.axis < 0 || op.axis >= op.dimNum)
        return kRefused;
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
    return kOk;
}

int32_t WeightObfuscator::PerformDataSwapping(Bytes &data, const ObfOperation &op, uint32_t elementSize, uint32_t m,
                                              const List &, uint32_t outer, uint32_t, uint32_t sliceBytes,
                                              uint32_t inner, const Pairs &pairs) const
{
    if (!kestrel::obf::SignedElement(elementSize) || m == 0 || inner == 0)
        return kRefused;
    const uint64_t axisLen = op.dims[op.axis < 0 || op.axis >= KESTREL_MAX_DIMS ? 0 : op.axis];
    const uint64_t groups = axisLen / (2 * uint64_t{m});
    const uint64_t es = elementSize;
    // Every pair element lies inside the outer blocks; checked once here
    // rather than before each element.
    if (uint64_t{outer} * sliceBytes > data.size() || sliceBytes != axisLen * inner * es)
        return kBadWindow;
    for (const auto &[p, q] : pairs) {
        if (p >= 2 * uint64_t{m} || q >= 2 * uint64_t{m})
            return kBadWindow;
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
    return kOk;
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
