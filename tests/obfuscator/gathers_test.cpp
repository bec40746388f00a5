// Every operation kind end to end through the exported functions (round
// trips and the refusals of the failure tables), and the worked examples of
// the split-half, group, reshaped and composite gathers.
#include <gtest/gtest.h>

#include <string>

#include "obfuscator/fixture.h"
#include "obfuscator/transforms.h"

namespace {

using obftest::Op;

// List lengths: rowNum 6; colNum 10 in 3 blocks gives block-wise lists of 9
// (10 is no multiple of 3); segmentLen 8 gives group lists of 8 and bit lists
// of 4; moeColNum 4; vlColNum 3.
ObfConfig RoundTripConfig(bool obfuscate)
{
    return obftest::ConfigWith(
        obfuscate, {.rowNum = 6, .colNum = 10, .blockNum = 3, .segmentLen = 8, .moeColNum = 4, .vlColNum = 3});
}

struct Result {
    int32_t status;
    std::vector<uint8_t> bytes;
};

// Apply runs the exported call with len = in.size(); dst starts as a
// pattern that a refusal must leave in place.
Result Apply(WeightObfuscator *obf, const ObfOperation &op, const std::vector<uint8_t> &in)
{
    std::vector<uint8_t> dst(in.size(), 0xA5);
    const int32_t status = ApplyWeightObfuscation(obf, in.data(), static_cast<uint32_t>(in.size()), &op, dst.data());
    return {status, dst};
}

uint64_t ShapeBytesOf(const ObfOperation &op)
{
    uint64_t bytes = kestrel::obf::ElementSize(op.dataType);
    for (int32_t d = 0; d < op.dimNum; ++d)
        bytes *= op.dims[d];
    return bytes;
}

struct RoundTripCase {
    const char *name;
    ObfOperation op;
    int32_t status;  // of the obfuscating call
};

// Shapes along the last axis (inner 1), along an outer axis (inner > 1),
// windows shorter than the axis, and the refusals of the failure tables.
const RoundTripCase kRoundTrips[] = {
    {"0 rows", Op(ROW_SHUFFLE, {6, 5}, 0), 0},
    {"0 middle axis", Op(ROW_SHUFFLE, {2, 6, 3}, 1), 0},
    {"0 one dimension", Op(ROW_SHUFFLE, {6}, 0), 0},
    {"1 columns", Op(COL_SHUFFLE, {3, 9}, 1), 0},
    {"1 rows of 3", Op(COL_SHUFFLE, {9, 3}, 0), 0},
    {"1 slices of 4", Op(COL_SHUFFLE, {2, 9, 4}, 1), 0},
    {"1 custom window", Op(COL_SHUFFLE, {2, 9}, 1, 7, 2), 0},
    {"2 custom window", Op(CUSTOM_COL_SHUFFLE, {3, 7}, 1, 5, 1), 0},
    {"2 outer axis", Op(CUSTOM_COL_SHUFFLE, {7, 2, 2}, 0, 5, 2), 0},
    {"2 without customLen", Op(CUSTOM_COL_SHUFFLE, {3, 7}, 1), -1},
    {"3 columns", Op(COL_SHUFFLE_ADD_IN, {3, 9}, 1), 0},
    {"3 window shorter than the axis", Op(COL_SHUFFLE_ADD_IN, {2, 10, 5}, 1), 0},
    {"4 columns", Op(MTP_COL_SHUFFLE, {3, 18}, 1), 0},
    {"4 rows", Op(MTP_COL_SHUFFLE, {18, 3}, 0), 0},
    {"4 axis not twice the list", Op(MTP_COL_SHUFFLE, {3, 16}, 1), -1},
    {"5 copy", Op(MUL_MASK, {3, 9}, 1), 0},
    {"6 copy", Op(MUL_MASK_2, {9, 2}, 0), 0},
    {"7 columns", Op(COL_SHUFFLE_COEFFICIENT, {3, 9}, 1), 0},
    {"7 slices of 2", Op(COL_SHUFFLE_COEFFICIENT, {4, 9, 2}, 1), 0},
    {"8 columns", Op(MTP_COL_SHUFFLE_COEFFICIENT, {3, 18}, 1), 0},
    {"8 slices of 3", Op(MTP_COL_SHUFFLE_COEFFICIENT, {2, 18, 3}, 1), 0},
    {"8 axis not twice the list", Op(MTP_COL_SHUFFLE_COEFFICIENT, {3, 20}, 1), -1},
    {"9 columns", Op(SEGMENT_SWITCH, {3, 8}, 1), 0},
    {"9 slices of 3", Op(SEGMENT_SWITCH, {2, 16, 3}, 1), 0},
    {"9 axis no multiple of 2m", Op(SEGMENT_SWITCH, {3, 12}, 1), -1},
    {"10 columns", Op(SEGMENT_COL_SHUFFLE, {3, 16}, 1), 0},
    {"10 rows", Op(SEGMENT_COL_SHUFFLE, {16, 2}, 0), 0},
    {"10 axis no multiple of m", Op(SEGMENT_COL_SHUFFLE, {3, 12}, 1), -2},
    {"11 columns", Op(SEGMENT_NEG, {3, 8}, 1), 0},
    {"11 rows", Op(SEGMENT_NEG, {8, 3}, 0), 0},
    {"11 axis no multiple of 2m", Op(SEGMENT_NEG, {3, 12}, 1), -2},
    {"12 columns", Op(MOE_COL_SHUFFLE, {3, 8}, 1), 0},
    {"12 axis no multiple of m", Op(MOE_COL_SHUFFLE, {3, 6}, 1), -1},
    {"13 merged tail", Op(RESHAPE_SHUFFLE, {1, 2, 1, 16, 16}, 3, 256), 0},
    {"13 window of the merged tail", Op(RESHAPE_SHUFFLE, {2, 1, 1, 8, 32}, 3, 200), 0},
    {"13 tail not 256", Op(RESHAPE_SHUFFLE, {1, 1, 1, 8, 16}, 3, 128), -1},
    {"13 axis without a size", Op(RESHAPE_SHUFFLE, {1, 1, 1, 16, 16}, 4, 16), -2},
    {"14 columns", Op(VL_COL_SHUFFLE, {3, 9}, 1), 0},
    {"14 rows", Op(VL_COL_SHUFFLE, {6, 2}, 0), 0},
    {"14 axis no multiple of m", Op(VL_COL_SHUFFLE, {3, 8}, 1), -1},
};

TEST(ObfRoundTrip, EveryKindRestoresEveryElementSize)
{
    const obftest::Obfuscator obf = obftest::Make(RoundTripConfig(true));
    const obftest::Obfuscator deobf = obftest::Make(RoundTripConfig(false));
    for (const RoundTripCase &c : kRoundTrips) {
        for (const uint32_t dataType : {3U, 1U, 0U}) {
            ObfOperation op = c.op;
            op.dataType = dataType;
            SCOPED_TRACE(std::string(c.name) + ", element size " + std::to_string(kestrel::obf::ElementSize(dataType)));
            // Bytes past the shape travel unchanged, except for kind 9,
            // which needs the exact shape.
            const size_t tail = op.obfType == SEGMENT_SWITCH ? 0 : 3;
            const std::vector<uint8_t> x = obftest::Tensor(ShapeBytesOf(op) + tail);
            const Result y = Apply(obf.get(), op, x);
            ASSERT_EQ(y.status, c.status);
            if (c.status != 0) {
                EXPECT_EQ(y.bytes, std::vector<uint8_t>(x.size(), 0xA5));
                continue;
            }
            if (op.obfType != MUL_MASK && op.obfType != MUL_MASK_2) {
                EXPECT_NE(y.bytes, x);
            }
            EXPECT_TRUE(std::equal(x.end() - tail, x.end(), y.bytes.end() - tail));

            // The vector road gives the same bytes as the exported one.
            std::vector<uint8_t> viaVector;
            ASSERT_EQ(obf->ApplyObfuscation(x, op, viaVector), 0);
            EXPECT_EQ(viaVector, y.bytes);

            const Result back = Apply(deobf.get(), op, y.bytes);
            ASSERT_EQ(back.status, 0);
            EXPECT_EQ(back.bytes, x);
            ASSERT_EQ(deobf->ApplyObfuscation(y.bytes, op, viaVector), 0);
            EXPECT_EQ(viaVector, x);
        }
    }
}

TEST(ObfRoundTrip, LongerLengthIsRefusedOnlyByTheSegmentSwitch)
{
    const obftest::Obfuscator obf = obftest::Make(RoundTripConfig(true));
    const ObfOperation op = Op(SEGMENT_SWITCH, {3, 8}, 1);
    EXPECT_EQ(Apply(obf.get(), op, obftest::Tensor(ShapeBytesOf(op) + 2)).status, -1);
}

TEST(ObfRoundTrip, CompositeRefusalsDependOnTheDirection)
{
    // Axis 20, lists of 9: obfuscating, the split stage (first) refuses;
    // de-obfuscating, the window stage (first) fits and the split refuses.
    const ObfOperation op = Op(MTP_COL_SHUFFLE_COEFFICIENT, {3, 20}, 1);
    const std::vector<uint8_t> x = obftest::Tensor(ShapeBytesOf(op));
    EXPECT_EQ(Apply(obftest::Make(RoundTripConfig(true)).get(), op, x).status, -1);
    EXPECT_EQ(Apply(obftest::Make(RoundTripConfig(false)).get(), op, x).status, -2);
}

// ---- worked examples through the vector methods, with given lists -----------

class Gathers : public ::testing::Test {
protected:
    obftest::Obfuscator obf_ = obftest::Make(obftest::Config());
    std::vector<uint8_t> out_;
};

TEST_F(Gathers, SplitHalfReordersBothHalvesWithOneList)
{
    const ObfOperation op = Op(MTP_COL_SHUFFLE, {2, 6}, 1, 0, 0, 3);
    const std::vector<uint8_t> in = {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15};
    ASSERT_EQ(obf_->HandleMtpColShuffle(in, op, {2, 0, 1}, out_, 1), 0);
    EXPECT_EQ(out_, (std::vector<uint8_t>{2, 0, 1, 5, 3, 4, 12, 10, 11, 15, 13, 14}));
    EXPECT_EQ(obf_->HandleMtpColShuffle(in, Op(MTP_COL_SHUFFLE, {1, 8}, 1, 0, 0, 3), {2, 0, 1}, out_, 1), -1);
}

TEST_F(Gathers, GroupGatherReordersEveryGroup)
{
    const std::vector<uint8_t> six = {0, 1, 2, 3, 4, 5};
    ASSERT_EQ(obf_->HandleSegmentColShuffle(six, Op(SEGMENT_COL_SHUFFLE, {1, 6}, 1), {1, 0}, out_, 1), 0);
    EXPECT_EQ(out_, (std::vector<uint8_t>{1, 0, 3, 2, 5, 4}));

    // An axis of 5 is no multiple of 2: -2 for kind 10, -1 for kinds 12 and 14.
    const std::vector<uint8_t> five = {0, 1, 2, 3, 4};
    out_ = {42};
    EXPECT_EQ(obf_->HandleSegmentColShuffle(five, Op(SEGMENT_COL_SHUFFLE, {1, 5}, 1), {1, 0}, out_, 1), -2);
    EXPECT_EQ(obf_->HandleMoeColShuffle(five, Op(MOE_COL_SHUFFLE, {1, 5}, 1), {1, 0}, out_, 1), -1);
    EXPECT_EQ(obf_->HandleVlColShuffle(five, Op(VL_COL_SHUFFLE, {1, 5}, 1), {1, 0}, out_, 1), -1);
    EXPECT_EQ(out_, std::vector<uint8_t>{42});
}

TEST_F(Gathers, ReshapedGatherReordersTheMergedTail)
{
    const ObfOperation op = Op(RESHAPE_SHUFFLE, {1, 1, 1, 16, 16}, 3, 256, 0, 3);
    const std::vector<uint8_t> in = obftest::Tensor(256);
    std::vector<uint32_t> reversed(256);
    for (uint32_t i = 0; i < 256; ++i)
        reversed[i] = 255 - i;
    ASSERT_EQ(obf_->HandleReshapeShuffle(in, op, reversed, out_, 1), 0);
    EXPECT_EQ(out_, std::vector<uint8_t>(in.rbegin(), in.rend()));
    EXPECT_EQ(obf_->HandleReshapeShuffle(in, Op(RESHAPE_SHUFFLE, {1, 1, 1, 8, 16}, 3, 128, 0, 3),
                                         obftest::Identity(128), out_, 1),
              -1);
    // Sizes whose 32-bit product wraps to 256 are not a 256 tail.
    EXPECT_EQ(
        obf_->HandleReshapeShuffle(in, Op(RESHAPE_SHUFFLE, {1, 1, 1, 16777217, 256}, 3, 2, 0, 3), {1, 0}, out_, 1), -1);
}

TEST_F(Gathers, CopyKindsLeaveTheTensorAsItIs)
{
    const std::vector<uint8_t> in = obftest::Tensor(16);
    ASSERT_EQ(obf_->HandleMulMask(in, Op(MUL_MASK, {2, 8}, 1, 0, 0, 3), obftest::Identity(8), out_, 1), 0);
    EXPECT_EQ(out_, in);
}

// Tests of the error paths follow.
TEST_F(Gathers, OutOfRangeListValuesAndShortTensorsAreRefused)
{
    struct Case {
        const char *name;
        int32_t status;
        int32_t (*run)(const WeightObfuscator &, std::vector<uint8_t> &);
    };
    const Case cases[] = {
        {"split-half value past its half", -2,
         [](const WeightObfuscator &o, std::vector<uint8_t> &out) {
             return o.LayerSplitColObf(obftest::Tensor(12), {0, 3, 1}, Op(MTP_COL_SHUFFLE, {2, 6}, 1, 0, 0, 3), out, 1);
         }},
        {"group value past its group", -2,
         [](const WeightObfuscator &o, std::vector<uint8_t> &out) {
             return o.LayerSegmentColObf(obftest::Tensor(12), {0, 2}, Op(SEGMENT_COL_SHUFFLE, {2, 6}, 1, 0, 0, 3), out,
                                         1);
         }},
        {"group gather with an empty list", -1,
         [](const WeightObfuscator &o, std::vector<uint8_t> &out) {
             return o.LayerSegmentColObf(obftest::Tensor(12), {}, Op(SEGMENT_COL_SHUFFLE, {2, 6}, 1, 0, 0, 3), out, 1);
         }},
        {"split-half on a short tensor", -1,
         [](const WeightObfuscator &o, std::vector<uint8_t> &out) {
             return o.LayerSplitColObf(obftest::Tensor(11), {2, 0, 1}, Op(MTP_COL_SHUFFLE, {2, 6}, 1, 0, 0, 3), out, 1);
         }},
        {"group gather on a short tensor", -1,
         [](const WeightObfuscator &o, std::vector<uint8_t> &out) {
             return o.LayerSegmentColObf(obftest::Tensor(11), {1, 0}, Op(SEGMENT_COL_SHUFFLE, {2, 6}, 1, 0, 0, 3), out,
                                         1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out = {42};
        EXPECT_EQ(c.run(*obf_, out), c.status);
        EXPECT_EQ(out, std::vector<uint8_t>{42});
    }
}

// ---- the composite gather and the cache it shares ---------------------------

TEST(ObfComposite, ComposesTheListsOfKindsThreeAndSevenAndLeavesThemCached)
{
    const obftest::Obfuscator obf = obftest::Make(RoundTripConfig(true));
    const ObfOperation op = Op(MTP_COL_SHUFFLE_COEFFICIENT, {2, 18}, 1, 0, 0, 3);
    const std::vector<uint8_t> x = obftest::Tensor(36);
    const Result y = Apply(obf.get(), op, x);
    ASSERT_EQ(y.status, 0);

    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    ASSERT_TRUE(obf->FindFromCache({COL_SHUFFLE_ADD_IN, false, 10}, a));
    ASSERT_TRUE(obf->FindFromCache({COL_SHUFFLE_COEFFICIENT, false, 10}, b));
    ASSERT_EQ(a.size(), 9U);
    ASSERT_EQ(b.size(), 9U);
    // y(o, k) = x(o, A[k]) and y(o, 9 + j) = x(o, 9 + A[B[j]]).
    for (size_t o = 0; o < 2; ++o) {
        for (size_t k = 0; k < 9; ++k) {
            EXPECT_EQ(y.bytes[o * 18 + k], x[o * 18 + a[k]]);
            EXPECT_EQ(y.bytes[o * 18 + 9 + k], x[o * 18 + 9 + a[b[k]]]);
        }
    }

    // Kinds 3 and 7 find the entries kind 8 stored and leave them as they are.
    const Result three = Apply(obf.get(), Op(COL_SHUFFLE_ADD_IN, {2, 18}, 1, 0, 0, 3), x);
    const Result seven = Apply(obf.get(), Op(COL_SHUFFLE_COEFFICIENT, {2, 18}, 1, 0, 0, 3), x);
    ASSERT_EQ(three.status, 0);
    ASSERT_EQ(seven.status, 0);
    std::vector<uint32_t> again;
    ASSERT_TRUE(obf->FindFromCache({COL_SHUFFLE_ADD_IN, false, 10}, again));
    EXPECT_EQ(again, a);
    for (size_t k = 0; k < 9; ++k) {
        EXPECT_EQ(three.bytes[k], x[a[k]]);
        EXPECT_EQ(seven.bytes[k], x[b[k]]);
    }
}

// ---- the slow references of the class ----------------------------------------

// The element-by-element exchange the class keeps by name is the reference
// for kind 9's one-pass gather, in both directions and on every element size.
TEST(ObfSlowReference, SegmentSwitchEqualsTheElementExchange)
{
    const std::vector<uint32_t> shapes[] = {{3, 8}, {2, 16, 3}, {4, 8, 2, 2}};
    const uint32_t dataTypes[] = {1, 3, 0};
    for (const bool obfuscate : {true, false}) {
        const obftest::Obfuscator obf = obftest::Make(RoundTripConfig(obfuscate));
        for (const auto &dims : shapes) {
            for (const uint32_t dataType : dataTypes) {
                const ObfOperation op = Op(SEGMENT_SWITCH, dims, 1, 0, 0, dataType);
                SCOPED_TRACE(testing::Message()
                             << "obfuscate " << obfuscate << " dims " << dims.size() << " type " << dataType);
                const uint32_t size = kestrel::obf::ElementSize(dataType);
                std::vector<uint32_t> bits;
                ASSERT_EQ(obf->BuildSegmentSpecial(op, 8, bits), 0);
                std::vector<uint8_t> expected = obftest::Tensor(ShapeBytesOf(op));
                const std::vector<uint8_t> x = expected;
                std::vector<uint32_t> strides;
                uint32_t total = 0, outer = 0, axisBlock = 0, sliceBytes = 0, inner = 0;
                ASSERT_EQ(obf->BuildStridesAndBlocks(op, size, strides, total, outer, axisBlock, sliceBytes, inner), 0);
                const auto pairs = obf->BuildSwapIndices(bits, static_cast<uint32_t>(bits.size()));
                ASSERT_EQ(obf->PerformDataSwapping(expected, op, size, static_cast<uint32_t>(bits.size()), strides,
                                                   outer, axisBlock, sliceBytes, inner, pairs),
                          0);
                const Result y = Apply(obf.get(), op, x);
                ASSERT_EQ(y.status, 0);
                EXPECT_EQ(y.bytes, expected);
            }
        }
    }
}

// The window gather against the row-major offsets of ComputeOffset: output
// element (i0, .., p, ..) is input element (i0, .., start + list[p - start], ..).
TEST(ObfSlowReference, WindowGatherEqualsTheOffsetReference)
{
    const obftest::Obfuscator obf = obftest::Make(RoundTripConfig(true));
    const std::vector<uint32_t> shape{3, 9, 2};
    const ObfOperation op = Op(COL_SHUFFLE, shape, 1, 6, 2, 3);
    std::vector<uint32_t> list;
    ASSERT_EQ(obf->BuildActualObfList(op, true, list), 0);
    ASSERT_EQ(list.size(), 6U);
    const std::vector<uint8_t> x = obftest::Tensor(54);
    const Result y = Apply(obf.get(), op, x);
    ASSERT_EQ(y.status, 0);
    for (uint32_t a = 0; a < shape[0]; ++a) {
        for (uint32_t p = 0; p < shape[1]; ++p) {
            for (uint32_t c = 0; c < shape[2]; ++c) {
                const uint32_t from = p >= 2 && p < 8 ? 2 + list[p - 2] : p;
                EXPECT_EQ(y.bytes[obf->ComputeOffset({a, p, c}, shape, 3)],
                          x[obf->ComputeOffset({a, from, c}, shape, 3)]);
            }
        }
    }
}

// A shape with a size of 0 holds no element: once the axis passes its
// checks the tensor is copied unchanged, by both roads, whatever order its
// sizes come in.
TEST(ObfRoundTrip, ShapesWithoutElementsAreCopied)
{
    const obftest::Obfuscator obf = obftest::Make(RoundTripConfig(true));
    const struct {
        const char *name;
        ObfOperation op;
        int32_t status;
    } cases[] = {
        {"window, zero after the axis", Op(ROW_SHUFFLE, {6, 21, 0}, 0, 0, 0, 0), 0},
        {"window, zero before the axis", Op(COL_SHUFFLE, {0, 9, 5}, 1, 0, 0, 0), 0},
        {"groups, zero after the axis", Op(SEGMENT_COL_SHUFFLE, {2, 16, 0}, 1, 0, 0, 0), 0},
        {"composite, zero before the axis", Op(MTP_COL_SHUFFLE_COEFFICIENT, {0, 18}, 1), 0},
        {"the axis itself of size 0", Op(COL_SHUFFLE, {3, 0}, 1, 0, 0, 0), -1},
        {"switch with pairs needs the exact shape", Op(SEGMENT_SWITCH, {0, 16}, 1), -1},
        {"negation, zero before the axis", Op(SEGMENT_NEG, {0, 16}, 1, 0, 0, 3), 0},
    };
    const std::vector<uint8_t> x = {1, 2, 3};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const Result y = Apply(obf.get(), k.op, x);
        EXPECT_EQ(y.status, k.status);
        std::vector<uint8_t> viaVector;
        EXPECT_EQ(obf->ApplyObfuscation(x, k.op, viaVector), k.status);
        if (k.status == 0) {
            EXPECT_EQ(y.bytes, x);
            EXPECT_EQ(viaVector, x);
        }
    }
    // No list is built for them: a list of 2^28 words for one byte would
    // cost a gigabyte and a second.
    EXPECT_EQ(obf->CachedListBytes(), 0U);
    const ObfOperation huge = Op(CUSTOM_COL_SHUFFLE, {0, 1U << 28}, 1, 1 << 28, 0, 3);
    EXPECT_EQ(Apply(obf.get(), huge, x).status, 0);
    EXPECT_EQ(obf->CachedListBytes(), 0U);
}

}  // namespace
