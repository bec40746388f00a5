// Segment negation (kind 11) and segment switch (kind 9): sign patterns per
// element size, both directions, the vector road against the span road, and
// the refusals.
#include <gtest/gtest.h>

#include <string>

#include "obfuscator/fixture.h"
#include "obfuscator/transforms.h"

namespace {

using obftest::Op;

// Elements of size bytes, little-endian, from their integer values.
std::vector<uint8_t> Pack(const std::vector<uint32_t> &values, uint32_t size)
{
    // Emits the low byte first and drops bits beyond the element size: 0x3C00 at size 2 becomes 00
    // 3C, and at size 1 just 00.
    std::vector<uint8_t> bytes;
    for (const uint32_t v : values) {
        for (uint32_t b = 0; b < size; ++b)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
    }
    return bytes;
}

// Ties a data type to its element width and to the top bit of that width, so one set of
// expectations serves the three sizes.
struct ElementKind {
    uint32_t dataType;
    uint32_t size;
    uint32_t sign;  // the bit a negation flips
};
const ElementKind kElementKinds[] = {{3, 1, 0x80}, {1, 2, 0x8000}, {0, 4, 0x80000000}};

// A row of D = 8 distinct values that keep clear of the sign bit.
std::vector<uint32_t> Row(uint32_t row)
{
    // Computes 17 * n mod 127 for n = row * 8 + p + 1, so row 0 is 17, 34, 51, 68, 85, 102, 119,
    // 9. As 127 is prime, rows 0 and 1 share no value, and results below 127 leave even the 0x80
    // bit of a one-byte element clear.
    std::vector<uint32_t> v;
    for (uint32_t p = 0; p < 8; ++p)
        v.push_back(0x11 * (row * 8 + p + 1) % 0x7F);
    return v;
}

// Both roads of one transform: the vector method and the span path.
struct Roads {
    // The two statuses are kept apart so that a test can tell which road refused.
    int32_t vectorStatus;
    std::vector<uint8_t> vectorOut;
    int32_t spanStatus;
    std::vector<uint8_t> spanOut;
};

// The caller supplies the bits, so the expected patterns do not depend on what a seed would draw.
// Any kind other than SEGMENT_NEG goes to the switch method.
Roads RunBoth(const WeightObfuscator &obf, const ObfOperation &op, const std::vector<uint32_t> &bits,
              const std::vector<uint8_t> &in)
{
    Roads r{};
    const uint32_t size = kestrel::obf::ElementSize(op.dataType);
    r.vectorStatus = op.obfType == SEGMENT_NEG ? obf.HandleSegmentNeg(in, op, bits, r.vectorOut, size)
                                               : obf.HandleSegmentSwitch(in, op, bits, r.vectorOut, size);
    // The span road writes into a buffer of the input's size, unlike the vector road, which starts
    // from an empty vector. The 0xA5 filler exposes bytes left unwritten.
    r.spanOut.assign(in.size(), 0xA5);
    r.spanStatus = kestrel::obf::RunTransform(obf, op, bits, in, r.spanOut);
    return r;
}

TEST(SegmentNeg, NegatesTheSelectedPositionsOfEveryRow)
{
    const obftest::Obfuscator obf = obftest::Make(obftest::Config(true));
    const obftest::Obfuscator deobf = obftest::Make(obftest::Config(false));
    const std::vector<uint32_t> bits = {1, 0, 0, 1};  // positions 0, 3, 4 and 7
    for (const ElementKind &e : kElementKinds) {
        SCOPED_TRACE("element size " + std::to_string(e.size));
        const ObfOperation op = Op(SEGMENT_NEG, {2, 8}, 1, 0, 0, e.dataType);
        std::vector<uint32_t> x = Row(0);
        const std::vector<uint32_t> second = Row(1);
        x.insert(x.end(), second.begin(), second.end());
        std::vector<uint32_t> y = x;
        // These are flat indices over both rows: 8, 11, 12 and 15 are positions 0, 3, 4 and 7 of
        // the second row. Setting the bit equals flipping it here because Row leaves it clear.
        for (const size_t p : {0, 3, 4, 7, 8, 11, 12, 15})
            y[p] |= e.sign;
        const std::vector<uint8_t> in = Pack(x, e.size);

        for (const WeightObfuscator *o : {obf.get(), deobf.get()}) {
            const Roads once = RunBoth(*o, op, bits, in);
            ASSERT_EQ(once.vectorStatus, 0);
            ASSERT_EQ(once.spanStatus, 0);
            EXPECT_EQ(once.vectorOut, Pack(y, e.size));
            EXPECT_EQ(once.spanOut, once.vectorOut);
            // Negation is its own inverse, in either direction.
            EXPECT_EQ(RunBoth(*o, op, bits, once.vectorOut).vectorOut, in);
        }
    }
}

// Separates a sign flip from its lookalikes. 0x3C00 must become 0xBC00, where two's complement
// would give 0xC400, and 0x8000 must become 0, where setting the bit would leave it as it was. The
// single bit selects both elements.
TEST(SegmentNeg, ChangesNothingButTheSignBit)
{
    const obftest::Obfuscator obf = obftest::Make(obftest::Config());
    const ObfOperation op = Op(SEGMENT_NEG, {1, 2}, 1, 0, 0, 1);
    const std::vector<uint8_t> in = Pack({0x3C00, 0x8000}, 2);
    std::vector<uint8_t> out;
    ASSERT_EQ(obf->HandleSegmentNeg(in, op, {1}, out, 2), 0);
    EXPECT_EQ(out, Pack({0xBC00, 0x0000}, 2));
}

// The switch is not its own inverse. Forward, slot 1 gets -x3 and slot 3 gets x1. The way back
// must negate the value leaving slot 1 instead: slot 3 gets -(-x3) = x3 and slot 1 gets x1.
// Running forward twice would leave -x1 and -x3.
TEST(SegmentSwitch, ExchangesPairsAndNegatesOneSideByDirection)
{
    const obftest::Obfuscator obf = obftest::Make(obftest::Config(true));
    const obftest::Obfuscator deobf = obftest::Make(obftest::Config(false));
    const std::vector<uint32_t> bits = {0, 1};  // m = 2: the pair (1, 3) of every group of 4
    for (const ElementKind &e : kElementKinds) {
        SCOPED_TRACE("element size " + std::to_string(e.size));
        const ObfOperation op = Op(SEGMENT_SWITCH, {1, 8}, 1, 0, 0, e.dataType);
        const std::vector<uint32_t> x = Row(0);
        // (x0, -x3, x2, x1, x4, -x7, x6, x5)
        const std::vector<uint32_t> y = {x[0], x[3] | e.sign, x[2], x[1], x[4], x[7] | e.sign, x[6], x[5]};

        const Roads forward = RunBoth(*obf, op, bits, Pack(x, e.size));
        ASSERT_EQ(forward.vectorStatus, 0);
        ASSERT_EQ(forward.spanStatus, 0);
        EXPECT_EQ(forward.vectorOut, Pack(y, e.size));
        EXPECT_EQ(forward.spanOut, forward.vectorOut);

        const Roads back = RunBoth(*deobf, op, bits, forward.vectorOut);
        ASSERT_EQ(back.vectorStatus, 0);
        ASSERT_EQ(back.spanStatus, 0);
        EXPECT_EQ(back.vectorOut, Pack(x, e.size));
        EXPECT_EQ(back.spanOut, back.vectorOut);
    }
}

// With no pair to exchange, both roads must still deliver the full tensor rather than leave the
// output empty or unwritten.
TEST(SegmentSwitch, WithoutASetBitTheTensorIsCopied)
{
    const obftest::Obfuscator obf = obftest::Make(obftest::Config());
    const ObfOperation op = Op(SEGMENT_SWITCH, {2, 4}, 1);
    const std::vector<uint8_t> in = obftest::Tensor(16);
    const Roads r = RunBoth(*obf, op, {0}, in);
    EXPECT_EQ(r.vectorStatus, 0);
    EXPECT_EQ(r.spanStatus, 0);
    EXPECT_EQ(r.vectorOut, in);
    EXPECT_EQ(r.spanOut, in);
}

// Tests of the error paths follow.
TEST(SignTransforms, RefusalsFollowTheKind)
{
    // bytes is the tensor length actually passed, which may disagree with the shape in op.
    struct Case {
        const char *name;
        ObfOperation op;
        std::vector<uint32_t> bits;
        size_t bytes;
        int32_t vectorStatus;
        int32_t spanStatus;
    };
    // Elements are two bytes here, so {1, 6} is 12 bytes and {1, 4} is 8. With m = 2 a group spans
    // 4 positions, which 6 does not divide into. The same misfit gives -1 for the switch and -2
    // for negation, so the codes cannot be merged.
    const Case cases[] = {
        {"switch, axis 6 with m 2", Op(SEGMENT_SWITCH, {1, 6}, 1), {1, 0}, 12, -1, -1},
        {"negation, axis 6 with m 2", Op(SEGMENT_NEG, {1, 6}, 1), {1, 0}, 12, -2, -2},
        {"switch, tensor longer than the shape", Op(SEGMENT_SWITCH, {1, 4}, 1), {1, 0}, 10, -1, -1},
        {"switch, tensor shorter than the shape", Op(SEGMENT_SWITCH, {1, 4}, 1), {1, 0}, 6, -1, -1},
        // Short of its shape, negation has elements past the tensor.
        {"negation, tensor shorter than the shape", Op(SEGMENT_NEG, {2, 4}, 1), {1, 0}, 14, -3, -3},
    };
    const obftest::Obfuscator obf = obftest::Make(obftest::Config());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> in = obftest::Tensor(c.bytes);
        // The marker value shows that a refusing method leaves the caller's vector alone, neither
        // cleared nor resized.
        std::vector<uint8_t> out = {42};
        const uint32_t size = kestrel::obf::ElementSize(c.op.dataType);
        const int32_t vectorStatus = c.op.obfType == SEGMENT_NEG
                                         ? obf->HandleSegmentNeg(in, c.op, c.bits, out, size)
                                         : obf->HandleSegmentSwitch(in, c.op, c.bits, out, size);
        EXPECT_EQ(vectorStatus, c.vectorStatus);
        EXPECT_EQ(out, std::vector<uint8_t>{42});
        // The exported path fences short tensors before the span path.
        uint64_t shape = size;
        for (int32_t d = 0; d < c.op.dimNum; ++d)
            shape *= c.op.dims[d];
        // The first three rows get here, with 12 bytes for 12, 12 for 12 and 10 for 8. The last
        // two, 6 for 8 and 14 for 16, stop at the vector check.
        if (c.bytes >= shape) {
            std::vector<uint8_t> dst(in.size(), 0xA5);
            EXPECT_EQ(kestrel::obf::RunTransform(*obf, c.op, c.bits, in, dst), c.spanStatus);
            EXPECT_EQ(dst, std::vector<uint8_t>(in.size(), 0xA5));
        }
    }
}

TEST(SignTransforms, NegationOfLessThanOneElementYieldsNoBytes)
{
    // Shape [0, 8] of 2-byte elements with a 1-byte tensor: the vector road
    // succeeds without output, the exported call reports the length.
    ObfConfig config = obftest::Config();
    // Matches the list of four bits passed below and the axis length of 8.
    config.segmentLen = 8;
    const obftest::Obfuscator obf = obftest::Make(config);
    const ObfOperation op = Op(SEGMENT_NEG, {0, 8}, 1);
    const std::vector<uint8_t> in = {7};
    std::vector<uint8_t> out = {42};
    // One byte holds no whole two-byte element, so there is nothing to negate. Success leaves the
    // old content in place, so a caller cannot take status 0 as proof that out was written.
    EXPECT_EQ(obf->HandleSegmentNeg(in, op, {1, 0, 1, 0}, out, 2), 0);
    EXPECT_EQ(out, std::vector<uint8_t>{42});
    uint8_t dst = 0xA5;
    EXPECT_EQ(ApplyWeightObfuscation(obf.get(), in.data(), 1, &op, &dst), -3);
    EXPECT_EQ(dst, 0xA5);
}

TEST(SignTransforms, SwitchPrimitivesDescribeTheGeometry)
{
    const obftest::Obfuscator obf = obftest::Make(obftest::Config());
    using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
    // A set bit j yields the pair (j, j + m). With m = 3, bits 0 and 2 give (0, 3) and (2, 5), and
    // the clear bit 1 gives nothing.
    EXPECT_EQ(obf->BuildSwapIndices({1, 0, 1}, 3), (Pairs{{0, 3}, {2, 5}}));

    // Axis 2 splits the shape into 2 * 3 = 6 outer blocks of 4 * 5 = 20 elements. At two bytes per
    // element a block is 40 bytes, and one step along the axis covers 5 elements.
    const ObfOperation op = Op(SEGMENT_SWITCH, {2, 3, 4, 5}, 2, 0, 0, 1);
    std::vector<uint32_t> strides;
    uint32_t total = 0, outer = 0, axisBlock = 0, sliceBytes = 0, inner = 0;
    ASSERT_EQ(obf->BuildStridesAndBlocks(op, 2, strides, total, outer, axisBlock, sliceBytes, inner), 0);
    EXPECT_EQ(strides, (std::vector<uint32_t>{60, 20, 5, 1}));
    EXPECT_EQ(total, 120U);
    EXPECT_EQ(outer, 6U);
    EXPECT_EQ(axisBlock, 20U);
    EXPECT_EQ(sliceBytes, 40U);
    EXPECT_EQ(inner, 5U);
    // The highest index in the shape must land on element 119, the last of the 120.
    EXPECT_EQ(obf->ComputeOffset({1, 2, 3, 4}, {2, 3, 4, 5}, 4), 60U + 40U + 15U + 4U);

    // The exchange refuses data shorter than its outer blocks.
    std::vector<uint8_t> data(239);
    // Six outer blocks of 40 bytes need 240 bytes, so 239 is the longest length that must be
    // refused.
    EXPECT_EQ(obf->PerformDataSwapping(data, op, 2, 2, strides, outer, axisBlock, sliceBytes, inner, Pairs{{0, 2}}),
              -2);
}

}  // namespace
