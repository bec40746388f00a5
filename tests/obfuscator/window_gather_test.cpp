// The gather kernel against a slice-by-slice reference, and the window
// gather of kinds 0, 1, 2, 3 and 7 through the vector methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "obfuscator/fixture.h"
#include "obfuscator/kernels.h"

namespace {

using kestrel::obf::AxisView;
using kestrel::obf::GatherPlan;

// Returns a permutation of 0 to n - 1. The generator is seeded on each call, so the same n and
// seed give the same list on every run of one build.
std::vector<uint32_t> Shuffled(uint64_t n, uint32_t seed)
{
    std::vector<uint32_t> list(n);
    std::iota(list.begin(), list.end(), 0U);
    std::shuffle(list.begin(), list.end(), std::mt19937(seed));
    return list;
}

// Reference: one slice at a time, exactly as the plan describes it.
std::vector<uint8_t> ReferenceGather(const GatherPlan &plan, const std::vector<uint8_t> &in)
{
    // Starting from a full copy carries over whatever the loops don't write: the positions before
    // and after the window and the bytes past the shape.
    std::vector<uint8_t> out(in);
    const AxisView &v = plan.view;
    const uint64_t sb = v.SliceBytes();
    // The end is exclusive. A start of 5 with one group of 30 covers positions 5 to 34 of an axis
    // of 40.
    const uint64_t windowEnd = plan.start + plan.groups * plan.period;
    for (uint64_t o = 0; o < v.outer; ++o) {
        for (uint64_t p = plan.start; p < windowEnd; ++p) {
            // A position splits into its group and its place in that group. With start 0 and
            // period 6, p = 14 gives g = 2 and j = 2, so the slice comes from 12 + src[2]. The
            // list is thus reused in each group and never reaches into another one.
            const uint64_t g = (p - plan.start) / plan.period;
            const uint64_t j = (p - plan.start) % plan.period;
            const uint64_t from = plan.start + g * plan.period + (plan.src.empty() ? j : plan.src[j]);
            uint8_t *dst = out.data() + (o * v.axisLen + p) * sb;
            std::copy_n(in.data() + (o * v.axisLen + from) * sb, sb, dst);
            // The flip belongs to the destination place j, not to the source slice, so it is
            // applied after the copy. It hits the last byte of each element, which holds the sign
            // bit in little-endian order: bytes 1 and 3 of a slice of two 2-byte elements.
            if (!plan.flip.empty() && plan.flip[j] != 0) {
                for (uint64_t e = 0; e < v.inner; ++e)
                    dst[e * v.elemSize + v.elemSize - 1] ^= 0x80;
            }
        }
    }
    return out;
}

// One row of the table. The view lists outer blocks, axis length, elements per slice and bytes per
// element. start + groups * period must not exceed the axis length, since the reference does no
// range check of its own.
struct KernelCase {
    const char *name;
    AxisView view;
    uint64_t start;
    uint64_t period;
    uint64_t groups;
    // When false, the source list stays empty and each slice keeps its place.
    bool gather;
    bool flips;
};

// Slices of every width the kernel specialises (1, 2, 4, 8, 16, 32 bytes)
// and of odd widths, windows with a prefix and a suffix, groups, flips,
// and tensors above the streaming threshold.
const KernelCase kKernelCases[] = {
    {"bytes, window in the middle", {3, 40, 1, 1}, 5, 30, 1, true, false},
    {"halves, groups", {4, 48, 1, 2}, 0, 6, 8, true, false},
    {"words, window to the end", {2, 33, 1, 4}, 3, 30, 1, true, false},
    {"two halves per slice", {5, 24, 4, 2}, 0, 12, 2, true, false},
    {"16-byte slices", {3, 10, 8, 2}, 2, 4, 2, true, false},
    {"32-byte slices", {2, 12, 8, 4}, 0, 12, 1, true, false},
    {"odd slices of 3 bytes", {4, 9, 3, 1}, 1, 7, 1, true, false},
    {"odd slices of 12 bytes", {2, 8, 3, 4}, 0, 2, 4, true, false},
    {"flips without a gather", {3, 64, 1, 2}, 0, 4, 16, false, true},
    {"flips with a gather, bytes", {2, 16, 1, 1}, 0, 8, 2, true, true},
    {"flips on wide slices", {2, 8, 5, 4}, 0, 4, 2, true, true},
    {"flips on packed slices", {2, 8, 2, 2}, 0, 4, 2, true, true},
    {"streamed halves", {64, 65536, 1, 2}, 0, 65536, 1, true, false},
    {"streamed bytes with flips", {4096, 2048, 1, 1}, 0, 16, 128, true, true},
    {"streamed flips only, words", {2048, 1024, 1, 4}, 0, 64, 16, false, true},
    {"streamed window with prefix", {512, 8192, 1, 2}, 100, 8000, 1, true, false},
    {"streamed rows", {1, 1024, 4100, 2}, 0, 1024, 1, true, false},
    {"streamed rows with flips", {2, 512, 4100, 2}, 0, 512, 1, true, true},
    {"streamed rows of words, flips only", {1, 1024, 2050, 4}, 0, 8, 128, false, true},
    {"streamed rows of bytes with flips", {1, 64, 131100, 1}, 0, 16, 4, true, true},
};

TEST(GatherKernel, MatchesTheSliceReference)
{
    for (const KernelCase &c : kKernelCases) {
        // An empty list is how a plan says that nothing moves, so the cases without a gather
        // exercise the flips alone.
        const std::vector<uint32_t> src = c.gather ? Shuffled(c.period, 11) : std::vector<uint32_t>{};
        std::vector<uint8_t> flip;
        if (c.flips) {
            std::mt19937 bits(5);
            for (uint64_t j = 0; j < c.period; ++j)
                flip.push_back(static_cast<uint8_t>(bits() & 1));
        }
        const GatherPlan plan{c.view, c.start, c.period, c.groups, src, flip};
        // For the streamed halves this is 64 * 65536 * 2 = 8388608 bytes. RunGather takes no path
        // or streaming argument, so the size of the tensor is what a case uses to reach the
        // streamed loops.
        const uint64_t shape = c.view.ShapeBytes();
        // Odd offsets reach the unaligned heads of the streamed loops; the
        // 5 trailing bytes must be copied through.
        for (const size_t offset : {size_t{0}, size_t{1}, size_t{6}}) {
            SCOPED_TRACE(std::string(c.name) + ", offset " + std::to_string(offset));
            std::vector<uint8_t> in(shape + 5);
            // Seeding with the offset gives each offset its own data, repeatable from run to run.
            std::mt19937 fill(static_cast<uint32_t>(offset));
            for (uint8_t &b : in)
                b = static_cast<uint8_t>(fill());
            // Only the output is shifted; the input starts at the beginning of its own vector. The
            // two therefore differ in alignment at offsets 1 and 6.
            std::vector<uint8_t> storage(in.size() + offset, 0xEE);
            const std::span<uint8_t> out(storage.data() + offset, in.size());
            kestrel::obf::RunGather(plan, in, out);
            const std::vector<uint8_t> expected = ReferenceGather(plan, in);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
        }
    }
}

// ---- the window gather through the vector methods ---------------------------

class WindowGather : public ::testing::Test {
protected:
    // The framework builds a new fixture for each test, so no test sees lists cached by another.
    obftest::Obfuscator obf_ = obftest::Make(obftest::Config());
};

TEST_F(WindowGather, ReordersOnlyTheWindowOfEveryOuterBlock)
{
    // [2, 4, 2] of 2-byte elements along axis 1: slice (o, p) is 2 elements.
    const ObfOperation op = obftest::Op(COL_SHUFFLE, {2, 4, 2}, 1, 2, 1);
    // 2 * 4 * 2 elements of 2 bytes make 32 bytes: two outer blocks of 16 bytes, each with four
    // slices of 4 bytes.
    const std::vector<uint8_t> in = obftest::Tensor(32);
    std::vector<uint8_t> out;
    ASSERT_EQ(obf_->HandleShuffle(in, op, {1, 0}, out, 2), 0);
    // Window [1, 3): positions 1 and 2 trade places in both outer blocks.
    std::vector<uint8_t> expected = in;
    // Within a block, position 1 sits at bytes 4 to 7 and position 2 at bytes 8 to 11. Both copies
    // read from in, so the first doesn't destroy what the second needs.
    for (const size_t block : {size_t{0}, size_t{16}}) {
        std::copy_n(in.begin() + block + 8, 4, expected.begin() + block + 4);
        std::copy_n(in.begin() + block + 4, 4, expected.begin() + block + 8);
    }
    EXPECT_EQ(out, expected);
}

TEST_F(WindowGather, OneDimensionalTensorsUseTheirOnlySize)
{
    const ObfOperation op = obftest::Op(ROW_SHUFFLE, {5}, 0, 0, 0, 3);
    const std::vector<uint8_t> in = {10, 11, 12, 13, 14};
    std::vector<uint8_t> out;
    // The window starts at 2 and the list counts from there: position 2 takes 2 + 2 = 4 (value
    // 14), position 3 takes 2 + 0 (12) and position 4 takes 2 + 1 (13).
    ASSERT_EQ(obf_->LayerPartColObf(in, {2, 0, 1}, op, out, 1, 2), 0);
    EXPECT_EQ(out, (std::vector<uint8_t>{10, 11, 14, 12, 13}));
}

TEST_F(WindowGather, WritesIntoItsOwnInput)
{
    const ObfOperation op = obftest::Op(ROW_SHUFFLE, {3, 2}, 0, 0, 0, 3);
    std::vector<uint8_t> tensor = {1, 2, 3, 4, 5, 6};
    // Input and output are the same vector. Row 1 takes row 0, so writing rows straight into place
    // would already have replaced row 0 with {5, 6} and given row 1 the wrong bytes.
    ASSERT_EQ(obf_->HandleShuffle(tensor, op, {2, 0, 1}, tensor, 1), 0);
    EXPECT_EQ(tensor, (std::vector<uint8_t>{5, 6, 1, 2, 3, 4}));
}

// Tests of the error paths follow. Every refusal leaves out as it was.
TEST_F(WindowGather, RefusalsLeaveTheOutputUntouched)
{
    // bytes is kept apart from the dims in op, so a case can pass a tensor that doesn't fit its
    // shape.
    struct Case {
        const char *name;
        ObfOperation op;
        std::vector<uint32_t> list;
        size_t bytes;
        int32_t status;
    };
    ObfOperation farStart = obftest::Op(COL_SHUFFLE, {2, 4}, 1, 2, -1);
    // A list, window or axis that doesn't fit gives -2, and a tensor that is too short gives -1.
    // The second case starts at 2 with three entries and ends at 5 on an axis of 4. The last
    // passes 15 bytes where 2 * 4 elements of 2 bytes need 16.
    const Case cases[] = {
        {"list value not below the list length", obftest::Op(COL_SHUFFLE, {2, 4}, 1), {0, 4, 1, 2}, 16, -2},
        {"window past the end of the axis", obftest::Op(COL_SHUFFLE, {2, 4}, 1, 3, 2), {0, 2, 1}, 16, -2},
        {"axis of size 0", obftest::Op(COL_SHUFFLE, {2, 0}, 1), {0}, 16, -2},
        // startIdx -1 is 2^32 - 1 as a start: it must not wrap into the axis.
        {"start near 2^32", farStart, {1, 0}, 16, -2},
        {"tensor shorter than its shape", obftest::Op(COL_SHUFFLE, {2, 4}, 1), {1, 0, 3, 2}, 15, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> in = obftest::Tensor(c.bytes);
        // The marker value shows a clear, a resize or a write, any of which a refused call must
        // not do.
        std::vector<uint8_t> out = {42};
        EXPECT_EQ(obf_->HandleShuffle(in, c.op, c.list, out, 2), c.status);
        EXPECT_EQ(out, std::vector<uint8_t>{42});
    }
}

TEST_F(WindowGather, ExplicitGeometryIsCheckedAgainstTheTensor)
{
    const ObfOperation op = obftest::Op(COL_SHUFFLE, {4, 4}, 1);
    const std::vector<uint8_t> in = obftest::Tensor(32);
    std::vector<uint8_t> out;
    // outer 5 of 4 x 2-byte slices needs 40 bytes.
    EXPECT_EQ(obf_->ProcessMultiDTensorObf(in, {1, 0, 3, 2}, op, out, 2, 0, 4, 5, 1), -1);
    // Outer 4 fits the 32 bytes exactly, so only the window is at fault here: start 1 plus four
    // entries ends at 5, past the axis length of 4.
    EXPECT_EQ(obf_->ProcessMultiDTensorObf(in, {1, 0, 3, 2}, op, out, 2, 1, 4, 4, 1), -2);
    EXPECT_TRUE(out.empty());
}

}  // namespace
