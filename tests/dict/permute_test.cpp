// Patch and channel permutations: applies against the index formula on
// tensors of distinct elements, and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "dict/dict_test_util.h"
#include "kestrel/dict.h"

namespace kestrel::dict::test {
namespace {

// Element e of the tensor carries e in its first bytes (little-endian) and
// e*31+b in byte b beyond the fourth, so every element is distinct and every
// byte sits at a known place.
std::vector<uint8_t> DistinctTensor(const PermuteShape &s)
{
    // Widening the first factor to size_t makes the whole product size_t, since the multiplication
    // runs from left to right.
    const size_t elems = size_t(s.channelNum) * s.dim1 * s.dim2 * s.patchNum;
    std::vector<uint8_t> t(elems * s.elemSize);
    for (size_t e = 0; e < elems; ++e) {
        for (int b = 0; b < s.elemSize; ++b) {
            // Bytes 0 to 3 hold e itself, lowest byte first: element 300 starts with 0x2c, 0x01,
            // 0, 0. Byte 4 of that element is 300*31+4 = 9304, which the cast cuts to 0x58. A move
            // that mixes bytes of two elements therefore shows up as a mismatch.
            t[e * s.elemSize + b] = static_cast<uint8_t>(b < 4 ? e >> (8 * b) : e * 31 + b);
        }
    }
    return t;
}

// out[c][x][y][j] = in[cp[c]][x][y][pp[j]]; a channel whose source lies
// beyond the tensor keeps its own rows.
std::vector<uint8_t> Expected(const std::vector<uint8_t> &in, const PermuteShape &s, const std::vector<uint32_t> &cp,
                              const std::vector<uint32_t> &pp)
{
    // The result goes to a separate buffer, so no source element is overwritten before it is read,
    // which an in-place loop could not promise.
    std::vector<uint8_t> out(in.size());
    const size_t es = s.elemSize;
    auto at = [&](size_t c, size_t x, size_t y, size_t j) {
        // Row-major order with the patch index running fastest. For shape {3,2,3,7,1}, at(1,0,2,4)
        // is ((1*2+0)*3+2)*7+4 = 60, times one byte per element.
        return (((c * s.dim1 + x) * s.dim2 + y) * s.patchNum + j) * es;
    };
    for (size_t c = 0; c < size_t(s.channelNum); ++c) {
        // cp has three entries even when the tensor has one or two channels, so an entry may name
        // a channel that is not there. With cp {2,0,1} and two channels, channel 0 falls back to
        // itself and channel 1 also reads channel 0, so the result need not be a permutation of
        // the input. The patch order pp still applies to a channel that falls back.
        const size_t src = cp[c] < size_t(s.channelNum) ? cp[c] : c;
        for (size_t x = 0; x < size_t(s.dim1); ++x) {
            for (size_t y = 0; y < size_t(s.dim2); ++y) {
                for (size_t j = 0; j < size_t(s.patchNum); ++j) {
                    std::memcpy(&out[at(c, x, y, j)], &in[at(src, x, y, pp[j])], es);
                }
            }
        }
    }
    return out;
}

class PermuteTest : public ::testing::Test {
protected:
    // Generates the process-wide permutations for patchNum and returns the
    // reference lists drawn straight from the seeded streams.
    void Generate(uint32_t patchNum, uint8_t addInSalt = 0)
    {
        const Bytes addIn(Pattern(6, addInSalt));
        // Fatal assertions need a function returning void, so the reference lists are left in pp_
        // and cp_ instead of being returned.
        ASSERT_EQ(GeneratePatchAndChannelPermute(seed_.get(), addIn.get(), patchNum), 0);
        pp_ = DrawPermutation(seed_, addIn, patchNum);
        // Both lists are drawn from the same seed and additional input and differ in the requested
        // length alone. The channel order does not depend on patchNum, which lets FindAddIn pick a
        // salt without knowing it.
        cp_ = DrawPermutation(seed_, addIn, 3);
        ASSERT_EQ(pp_.size(), patchNum);
        ASSERT_EQ(cp_.size(), 3u);
    }

    // ExpectApplied applies the current permutations to a tensor of distinct
    // elements and compares it with the index formula for cp_ and pp_.
    void ExpectApplied(const PermuteShape &s)
    {
        std::vector<uint8_t> t = DistinctTensor(s);
        // The expectation has to be computed before the apply, because the apply works in place
        // and overwrites t.
        const std::vector<uint8_t> want = Expected(t, s, cp_, pp_);
        ASSERT_EQ(ApplyPatchAndChannelPermuteEx(t.data(), &s), 0);
        EXPECT_EQ(t, want);
    }

    // First additional-input salt whose channel permutation satisfies want.
    uint8_t FindAddIn(const std::function<bool(const std::vector<uint32_t> &)> &want)
    {
        // Salts are tried in rising order, and the channel list is drawn with the same call that
        // Generate uses, so the salt returned here gives the wanted order when it is passed to
        // Generate.
        for (uint8_t salt = 0; salt < 64; ++salt) {
            const Bytes addIn(Pattern(6, salt));
            if (want(DrawPermutation(seed_, addIn, 3))) {
                return salt;
            }
        }
        // This function returns a value, so it cannot use a fatal assertion. The test is marked as
        // failed and goes on with salt 0.
        ADD_FAILURE() << "no additional input gives the wanted channel order";
        return 0;
    }

    const Bytes seed_{Pattern(48, 42)};
    // Each Generate replaces both lists, so they describe the latest permutations that were
    // generated successfully through the fixture, and expectations must be built after it.
    std::vector<uint32_t> pp_;
    std::vector<uint32_t> cp_;
};

// The plain call and the Ex call with elemSize 1 get equal copies of one input and must both match
// the formula, so they also have to agree with each other.
TEST_F(PermuteTest, ByteTensorsFollowTheFormulaInBothVariants)
{
    struct Case {
        const char *name;
        PermuteShape shape;
        // Channel orders to test with; channelNum below 3 is tried with a
        // source beyond the tensor and without.
        std::vector<std::function<bool(const std::vector<uint32_t> &)>> orders;
    };
    auto any = [](const std::vector<uint32_t> &) { return true; };
    // An identity channel order would let an apply that never moves channels pass, so it is
    // excluded for the three-channel shapes.
    auto notIdentity = [](const std::vector<uint32_t> &cp) { return cp != std::vector<uint32_t>{0, 1, 2}; };
    auto twoInside = [](const std::vector<uint32_t> &cp) { return cp[0] < 2 && cp[1] < 2; };
    // The exact complement of twoInside: among three entries holding 0, 1 and 2, the 2 stands
    // either in the first two places or in the last. Together the two orders cover both outcomes
    // for a two-channel tensor.
    auto twoOutside = [](const std::vector<uint32_t> &cp) { return cp[0] == 2 || cp[1] == 2; };
    // With one channel, a nonzero cp[0] points beyond the tensor, so the rows stay in their
    // channel and just the patches move.
    auto oneOutside = [](const std::vector<uint32_t> &cp) { return cp[0] != 0; };
    const Case cases[] = {
        {"channels and one row", {3, 1, 1, 80, 1}, {notIdentity}},
        {"full shape", {3, 2, 3, 7, 1}, {notIdentity}},
        {"patchNum 1", {3, 5, 4, 1, 1}, {notIdentity}},
        {"two channels", {2, 4, 2, 9, 1}, {twoInside, twoOutside}},
        {"one channel", {1, 5, 5, 9, 1}, {oneOutside, any}},
    };
    for (const Case &c : cases) {
        for (const auto &order : c.orders) {
            SCOPED_TRACE(c.name);
            // The library keeps one process-wide set of permutations made for one patchNum, so it
            // is regenerated before each shape and order.
            Generate(c.shape.patchNum, FindAddIn(order));
            const std::vector<uint8_t> in = DistinctTensor(c.shape);
            // A one-byte element carries just the low byte of its index, so element 256 would look
            // like element 0 and a wrong move could go unseen. The largest shape here has 3*80 =
            // 240 elements.
            ASSERT_LE(in.size(), 256u) << "bytes would repeat";
            const std::vector<uint8_t> want = Expected(in, c.shape, cp_, pp_);

            std::vector<uint8_t> bytes = in;
            const PermuteShape &s = c.shape;
            ASSERT_EQ(ApplyPatchAndChannelPermute(bytes.data(), s.channelNum, s.dim1, s.dim2, s.patchNum), 0);
            EXPECT_EQ(bytes, want);

            std::vector<uint8_t> ex = in;
            ASSERT_EQ(ApplyPatchAndChannelPermuteEx(ex.data(), &s), 0);
            EXPECT_EQ(ex, want);
        }
    }
}

TEST_F(PermuteTest, WideElementsMoveWhole)
{
    const PermuteShape shapes[] = {
        {3, 4, 5, 33, 2},  {3, 4, 5, 33, 3},    {3, 4, 5, 33, 4},  {3, 2, 3, 17, 8},
        {3, 2, 2, 17, 16}, {3, 64, 2, 1024, 2}, {3, 1, 1, 300, 5},
    };
    // The widths cover 2, 3, 4, 5, 8 and 16 bytes, including sizes that are no power of two. Salt
    // 0 is used throughout, so the channel order is the same for all shapes while the patch order
    // is redrawn.
    for (const PermuteShape &s : shapes) {
        SCOPED_TRACE(::testing::Message() << "patchNum " << s.patchNum << " elemSize " << s.elemSize);
        Generate(s.patchNum);
        ExpectApplied(s);
    }
}

// One-byte elements tolerate a channel source beyond the tensor, but wider ones are refused: with
// two channels and cp {2,0,1} the apply returns -1 instead of leaving channel 0 in place.
TEST_F(PermuteTest, WideElementsNeedEveryChannelSourceInside)
{
    const PermuteShape s{2, 3, 2, 11, 4};
    Generate(s.patchNum, FindAddIn([](const std::vector<uint32_t> &cp) { return cp[0] < 2 && cp[1] < 2; }));
    ExpectApplied(s);

    Generate(s.patchNum, FindAddIn([](const std::vector<uint32_t> &cp) { return cp[0] == 2 || cp[1] == 2; }));
    std::vector<uint8_t> t = DistinctTensor(s);
    EXPECT_EQ(ApplyPatchAndChannelPermuteEx(t.data(), &s), -1);
    EXPECT_EQ(t, DistinctTensor(s)) << "refused apply touched the tensor";
}

// Error paths: every call must return -1 before reading or writing the
// buffer.
TEST_F(PermuteTest, RefusedAppliesLeaveTheTensorUntouched)
{
    // The permutations are generated for 8 patches, and the cases with 7 and 9 show that an apply
    // must name exactly that number.
    const int32_t p = 8;
    Generate(p);
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    struct Case {
        const char *name;
        bool nullData;
        PermuteShape shape;
        // Where this is false the 4-byte call is not made at all, as a call that was accepted for
        // so large a shape would run far past the small buffer.
        bool wideRefused = true;  // also refused with 4-byte elements
    };
    // The 2^31 case is exact: 2 * 2^13 * 2^14 * 8 = 2^31, one more than int32_t can hold. Apart
    // from the null pointer and the size limits, each case spoils a single field of {3,1,1,8,1}.
    const Case cases[] = {
        {"null data", true, {3, 1, 1, p, 1}},
        {"channelNum 0", false, {0, 1, 1, p, 1}},
        {"channelNum negative", false, {-3, 1, 1, p, 1}},
        {"dim1 0", false, {3, 0, 1, p, 1}},
        {"dim1 negative", false, {3, -1, 1, p, 1}},
        {"dim2 0", false, {3, 1, 0, p, 1}},
        {"dim2 negative", false, {3, 1, -2, p, 1}},
        {"patchNum 0", false, {3, 1, 1, 0, 1}},
        {"patchNum negative", false, {3, 1, 1, -p, 1}},
        {"channelNum above 3", false, {4, 1, 1, p, 1}},
        {"patchNum below the generated one", false, {3, 1, 1, p - 1, 1}},
        {"patchNum above the generated one", false, {3, 1, 1, p + 1, 1}},
        {"byte tensor of 2^31 bytes", false, {2, 1 << 13, 1 << 14, p, 1}, false},
        {"byte tensor beyond 32 bits", false, {3, kMax, kMax, p, 1}},
    };
    // 3*2*2*8*4 = 384 bytes, enough for the small shapes even with 4-byte elements. The huge
    // shapes do not fit, so their refusal has to come before any access.
    const size_t room = 3 * 2 * 2 * p * 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PermuteShape &s = c.shape;
        std::vector<uint8_t> t(room);
        for (size_t i = 0; i < t.size(); ++i) {
            t[i] = static_cast<uint8_t>(i);
        }
        const std::vector<uint8_t> before = t;
        uint8_t *data = c.nullData ? nullptr : t.data();
        EXPECT_EQ(ApplyPatchAndChannelPermute(data, s.channelNum, s.dim1, s.dim2, s.patchNum), -1);
        EXPECT_EQ(ApplyPatchAndChannelPermuteEx(data, &s), -1);
        if (c.wideRefused) {
            PermuteShape wide = s;
            wide.elemSize = 4;
            EXPECT_EQ(ApplyPatchAndChannelPermuteEx(data, &wide), -1);
        }
        EXPECT_EQ(t, before);
    }

    std::vector<uint8_t> t(room, 0x5a);
    // Element sizes of zero, below zero, and one whose byte count overflows 64 bits. The plain
    // call takes no element size, so these go through the Ex call alone.
    const PermuteShape badElem[] = {{3, 1, 1, p, 0}, {3, 1, 1, p, -4}, {3, kMax, kMax, p, kMax}};
    for (const PermuteShape &s : badElem) {
        EXPECT_EQ(ApplyPatchAndChannelPermuteEx(t.data(), &s), -1);
    }
    EXPECT_EQ(ApplyPatchAndChannelPermuteEx(t.data(), nullptr), -1);
    EXPECT_EQ(t, std::vector<uint8_t>(room, 0x5a));
}

// Arguments refused up front must leave the earlier permutations in force, so after each refused
// call the lists from the single Generate still have to describe what an apply does.
TEST_F(PermuteTest, RefusedGenerationKeepsThePermutations)
{
    const PermuteShape s{3, 2, 2, 13, 2};
    Generate(s.patchNum);
    // A null pointer with a nonzero length, unlike a null ByteBuf pointer, which has its own case
    // below.
    const ByteBuf dangling{nullptr, 3};
    const Bytes addIn({});
    struct Case {
        const char *name;
        const ByteBuf *seed;
        const ByteBuf *addIn;
        uint64_t patchNum;
    };
    // Each case spoils one argument and keeps the others as they are. 4 * 2^29 is exactly 2^31,
    // the first product beyond int32_t.
    const Case cases[] = {
        {"patchNum 0", seed_.get(), addIn.get(), 0},
        {"4*patchNum reaches 2^31", seed_.get(), addIn.get(), uint64_t{1} << 29},
        {"patchNum beyond 32 bits", seed_.get(), addIn.get(), std::numeric_limits<uint64_t>::max()},
        {"null seed", nullptr, addIn.get(), 13},
        {"null additional input", seed_.get(), nullptr, 13},
        {"seed without data", &dangling, addIn.get(), 13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GeneratePatchAndChannelPermute(c.seed, c.addIn, c.patchNum), -1);
        ExpectApplied(s);
    }
}

// Unlike a refused argument, a draw that fails drops the earlier permutations: the 20-byte seed
// makes generation return -1, and then even the shape that was valid before is refused.
TEST_F(PermuteTest, FailedDrawLeavesNothingToApply)
{
    const PermuteShape s{3, 2, 2, 13, 1};
    Generate(s.patchNum);
    const Bytes shortSeed(Pattern(20, 1));
    const Bytes addIn({});
    EXPECT_EQ(GeneratePatchAndChannelPermute(shortSeed.get(), addIn.get(), s.patchNum), -1);

    std::vector<uint8_t> t = DistinctTensor(s);
    EXPECT_EQ(ApplyPatchAndChannelPermute(t.data(), s.channelNum, s.dim1, s.dim2, s.patchNum), -1);
    EXPECT_EQ(ApplyPatchAndChannelPermuteEx(t.data(), &s), -1);
    EXPECT_EQ(t, DistinctTensor(s));

    // A later successful generation makes applies work again. The refused calls left t as it was,
    // so it can serve as the input here.
    Generate(s.patchNum);
    ASSERT_EQ(ApplyPatchAndChannelPermuteEx(t.data(), &s), 0);
    EXPECT_EQ(t, Expected(DistinctTensor(s), s, cp_, pp_));
}

}  // namespace
}  // namespace kestrel::dict::test
