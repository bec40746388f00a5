// The gather kernels on every path this CPU runs (portable loop, SSE2 and
// AVX2 tiles), with and without non-temporal stores, against a reference
// written from the plan's definition, over shapes with ragged edges: fewer
// lines than a tile, periods shorter than a vector or no multiple of it,
// windows inside the axis, 1-, 2- and 4-byte slices, misaligned buffers.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <string>

#include "obfuscator/fixture.h"
#include "obfuscator/kernels.h"

namespace {

using kestrel::obf::AxisView;
using kestrel::obf::GatherPath;
using kestrel::obf::GatherPlan;

std::vector<GatherPath> Paths()
{
    std::vector<GatherPath> paths = {GatherPath::kPortable};
    for (const GatherPath p : {GatherPath::kSse2, GatherPath::kAvx2}) {
        if (p <= kestrel::obf::SupportedGatherPath())
            paths.push_back(p);
    }
    return paths;
}

std::string NameOf(GatherPath path)
{
    return path == GatherPath::kPortable ? "portable" : path == GatherPath::kSse2 ? "sse2" : "avx2";
}

// Reference: position p of the window takes slice start + g*period + src[j],
// its elements' sign bits flipped when flip[j] is set; everything else and
// the bytes past the shape are copied.
std::vector<uint8_t> Reference(const GatherPlan &plan, const std::vector<uint8_t> &in)
{
    std::vector<uint8_t> out = in;
    const AxisView &v = plan.view;
    const uint64_t slice = v.SliceBytes();
    for (uint64_t o = 0; o < v.outer; ++o) {
        for (uint64_t g = 0; g < plan.groups; ++g) {
            for (uint64_t j = 0; j < plan.period; ++j) {
                const uint64_t base = o * v.axisLen + plan.start + g * plan.period;
                const uint64_t from = (base + (plan.src.empty() ? j : plan.src[j])) * slice;
                const uint64_t to = (base + j) * slice;
                for (uint64_t b = 0; b < slice; ++b) {
                    const bool sign = !plan.flip.empty() && plan.flip[j] != 0 && b % v.elemSize == v.elemSize - 1;
                    out[to + b] = static_cast<uint8_t>(in[from + b] ^ (sign ? 0x80 : 0));
                }
            }
        }
    }
    return out;
}

struct Shape {
    uint64_t outer, axisLen, start, period, groups;
};

// Lines (outer blocks times groups) below, at and past a tile of 4, 8 and 16;
// periods under one vector, odd, and one of a real row.
const Shape kShapes[] = {
    {1, 64, 0, 64, 1},      {3, 40, 0, 8, 5},     {7, 16, 0, 16, 1},   {8, 24, 0, 24, 1},  {9, 33, 0, 33, 1},
    {17, 50, 0, 25, 2},     {16, 100, 0, 100, 1}, {5, 72, 0, 9, 8},    {33, 19, 2, 15, 1}, {20, 70, 3, 16, 4},
    {12, 4096, 0, 4096, 1}, {40, 96, 0, 4, 24},   {24, 130, 1, 64, 2}, {18, 40, 0, 40, 1},
};

struct Slice {
    uint32_t elemSize;
    uint64_t inner;
};
// Slices the tiles take, 8-byte ones, and wider ones that move as blocks
// (streamed from a line up).
const Slice kSlices[] = {{1, 1}, {2, 1}, {4, 1}, {1, 2}, {2, 2}, {1, 4}, {4, 2}, {4, 4}, {1, 80}, {2, 100}};

TEST(GatherKernels, EveryPathMatchesTheReference)
{
    std::mt19937 rng(2024);
    const std::vector<GatherPath> paths = Paths();
    for (const Shape &s : kShapes) {
        for (const Slice &sl : kSlices) {
            // Wide slices take no tile; the short shapes cover them.
            if (sl.elemSize * sl.inner > 8 && s.axisLen * s.outer > 2000)
                continue;
            // Flips without a list is the sign flip alone (kind 11).
            for (const auto &[gather, flips] :
                 {std::pair{true, false}, std::pair{true, true}, std::pair{false, true}}) {
                GatherPlan plan;
                plan.view = AxisView{s.outer, s.axisLen, sl.inner, sl.elemSize};
                plan.start = s.start;
                plan.period = s.period;
                plan.groups = s.groups;
                std::vector<uint32_t> src = obftest::Identity(static_cast<uint32_t>(s.period));
                std::shuffle(src.begin(), src.end(), rng);
                std::vector<uint8_t> flip(s.period);
                for (uint8_t &f : flip)
                    f = static_cast<uint8_t>(rng() & 1);
                if (gather)
                    plan.src = src;
                if (flips)
                    plan.flip = flip;
                const uint64_t bytes = plan.view.ShapeBytes() + 5;  // and a tail past the shape
                std::vector<uint8_t> in(bytes);
                for (uint8_t &b : in)
                    b = static_cast<uint8_t>(rng());
                const std::vector<uint8_t> expected = Reference(plan, in);
                for (const GatherPath path : paths) {
                    for (const bool stream : {false, true}) {
                        for (const size_t offset : {0, 1, 2, 4}) {
                            SCOPED_TRACE(NameOf(path) + " stream " + std::to_string(stream) + " offset " +
                                         std::to_string(offset) + " outer " + std::to_string(s.outer) + " axis " +
                                         std::to_string(s.axisLen) + " period " + std::to_string(s.period) + " slice " +
                                         std::to_string(sl.elemSize) + "x" + std::to_string(sl.inner) + " gather " +
                                         std::to_string(gather) + " flips " + std::to_string(flips));
                            // Both buffers shifted off the vector alignment.
                            std::vector<uint8_t> inBuf(bytes + 64);
                            std::vector<uint8_t> outBuf(bytes + 64, 0xEE);
                            std::copy(in.begin(), in.end(), inBuf.begin() + static_cast<ptrdiff_t>(offset));
                            const std::span<const uint8_t> from(inBuf.data() + offset, bytes);
                            const std::span<uint8_t> to(outBuf.data() + 32 + offset, bytes);
                            kestrel::obf::RunGatherOn(plan, from, to, path, stream);
                            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), to.begin()));
                            EXPECT_EQ(outBuf[31 + offset], 0xEE);
                            EXPECT_EQ(outBuf[32 + offset + bytes], 0xEE);
                        }
                    }
                }
            }
        }
    }
}

// The plan that moves nothing copies the tensor, streamed or not, from any
// alignment.
TEST(GatherKernels, CopyPlanCopiesEveryByte)
{
    for (const uint64_t bytes : {1, 63, 64, 65, 1000, 4099}) {
        for (const bool stream : {false, true}) {
            for (const size_t offset : {0, 3}) {
                SCOPED_TRACE(std::to_string(bytes) + " bytes, stream " + std::to_string(stream) + ", offset " +
                             std::to_string(offset));
                const GatherPlan plan = kestrel::obf::CopyPlan(AxisView{1, bytes, 1, 1});
                std::vector<uint8_t> in = obftest::Tensor(bytes + offset);
                std::vector<uint8_t> out(bytes + offset + 1, 0xEE);
                kestrel::obf::RunGatherOn(plan, std::span<const uint8_t>(in.data() + offset, bytes),
                                          std::span<uint8_t>(out.data() + offset, bytes), GatherPath::kPortable,
                                          stream);
                EXPECT_TRUE(std::equal(in.begin() + static_cast<ptrdiff_t>(offset), in.end(),
                                       out.begin() + static_cast<ptrdiff_t>(offset)));
                EXPECT_EQ(out.back(), 0xEE);
            }
        }
    }
}

// End to end through the exported call with each path forced: the column
// kinds on tensors of whole tiles and a ragged edge, obfuscating and
// restoring, give the bytes of the portable path, and kind 9 those of its
// element-by-element reference.
class ForcedPath : public ::testing::Test {
protected:
    void TearDown() override { kestrel::obf::ResetGatherPath(); }
};

TEST_F(ForcedPath, ColumnKindsGiveThePortableBytesInBothDirections)
{
    const ObfConfig forward = obftest::ConfigWith(
        true, {.rowNum = 8, .colNum = 128, .blockNum = 4, .segmentLen = 32, .moeColNum = 64, .vlColNum = 16});
    ObfConfig backward = forward;
    backward.isObfuscate = 0;
    const ObfOperation ops[] = {
        obftest::Op(COL_SHUFFLE, {37, 128}, 1),
        obftest::Op(CUSTOM_COL_SHUFFLE, {19, 136}, 1, 100, 5),
        obftest::Op(MTP_COL_SHUFFLE, {21, 256}, 1),
        obftest::Op(COL_SHUFFLE_COEFFICIENT, {16, 128}, 1),
        obftest::Op(MTP_COL_SHUFFLE_COEFFICIENT, {18, 256}, 1, 0, 0, 0),
        obftest::Op(SEGMENT_SWITCH, {9, 128}, 1),
        obftest::Op(MOE_COL_SHUFFLE, {17, 192}, 1),
        obftest::Op(RESHAPE_SHUFFLE, {3, 1, 7, 16, 16}, 3, 256),
        obftest::Op(VL_COL_SHUFFLE, {25, 48}, 1),
    };
    for (const ObfOperation &base : ops) {
        for (const uint32_t dataType : {3U, 1U, 0U}) {
            ObfOperation op = base;
            op.dataType = dataType;
            size_t bytes = dataType == 1 ? 2 : dataType == 3 ? 1 : 4;
            for (int32_t d = 0; d < op.dimNum; ++d)
                bytes *= op.dims[d];
            const std::vector<uint8_t> x = obftest::Tensor(bytes);
            std::vector<uint8_t> portable;
            std::vector<uint8_t> back;
            for (const GatherPath path : Paths()) {
                SCOPED_TRACE("kind " + std::to_string(op.obfType) + " dataType " + std::to_string(dataType) + " " +
                             NameOf(path));
                ASSERT_EQ(kestrel::obf::ForceGatherPath(path), path);
                const obftest::Obfuscator obf = obftest::Make(forward);
                const obftest::Obfuscator deobf = obftest::Make(backward);
                std::vector<uint8_t> y(bytes);
                ASSERT_EQ(ApplyWeightObfuscation(obf.get(), x.data(), static_cast<uint32_t>(bytes), &op, y.data()), 0);
                if (path == GatherPath::kPortable)
                    portable = y;
                EXPECT_EQ(y, portable);
                EXPECT_NE(y, x);
                back.assign(bytes, 0);
                ASSERT_EQ(ApplyWeightObfuscation(deobf.get(), y.data(), static_cast<uint32_t>(bytes), &op, back.data()),
                          0);
                EXPECT_EQ(back, x);
                if (op.obfType == SEGMENT_SWITCH) {
                    // The exchange element by element, from the same bits.
                    std::vector<uint32_t> bits;
                    ASSERT_EQ(obf->BuildActualObfList(op, false, bits), 0);
                    std::vector<uint32_t> strides;
                    uint32_t total = 0, outer = 0, axisBlock = 0, sliceBytes = 0, inner = 0;
                    const uint32_t es = dataType == 1 ? 2 : dataType == 3 ? 1 : 4;
                    ASSERT_EQ(obf->BuildStridesAndBlocks(op, es, strides, total, outer, axisBlock, sliceBytes, inner),
                              0);
                    std::vector<uint8_t> slow = x;
                    const auto m = static_cast<uint32_t>(bits.size());
                    ASSERT_EQ(obf->PerformDataSwapping(slow, op, es, m, strides, outer, axisBlock, sliceBytes, inner,
                                                       obf->BuildSwapIndices(bits, m)),
                              0);
                    EXPECT_EQ(y, slow);
                }
            }
        }
    }
}

}  // namespace
