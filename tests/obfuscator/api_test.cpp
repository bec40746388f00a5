// The exported entry points: creation, the row shuffle end to end, the
// custom window, cache sharing, the length fence, in-place use, refusals and
// one object shared by several threads.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <thread>

#include "fixture.h"

namespace {

using obftest::Config;
using obftest::Make;
using obftest::Obfuscator;
using obftest::Op;
using obftest::Seed;
using obftest::Tensor;

// Filler for output buffers: comparing against it after a refused call shows whether dst was
// written.
constexpr uint8_t kUntouched = 0xAA;

struct Result {
    int32_t status;
    std::vector<uint8_t> out;
};

// Runs the exported call into a separate prefilled buffer of the input's size, so one byte length
// holds for both sides. The status is returned, not asserted, which lets the same helper serve
// successes and refusals.
Result Apply(WeightObfuscator *obf, const ObfOperation &op, const std::vector<uint8_t> &in)
{
    Result r{0, std::vector<uint8_t>(in.size(), kUntouched)};
    r.status = ApplyWeightObfuscation(obf, in.data(), static_cast<uint32_t>(in.size()), &op, r.out.data());
    return r;
}

// Expected orders come from Seed() without arguments, so they fit objects made without a seed of
// their own.
std::vector<uint32_t> SeededList(uint64_t count)
{
    return obftest::SeededList(Seed(), count);
}

// Row r of `out` must be row from[r] of `in`, rows of rowBytes bytes.
void ExpectRows(const std::vector<uint8_t> &in, const std::vector<uint8_t> &out, size_t rowBytes,
                const std::vector<uint32_t> &from)
{
    // ASSERT in a void helper leaves only the helper, so the calling test goes on after a failure
    // here. It keeps the indexing below inside out.
    ASSERT_EQ(out.size(), in.size());
    for (size_t r = 0; r < from.size(); ++r) {
        EXPECT_EQ(0, std::memcmp(&out[r * rowBytes], &in[from[r] * rowBytes], rowBytes)) << "row " << r;
    }
}

TEST(ObfCreate, RefusesMissingInputs)
{
    const std::vector<uint8_t> seed = Seed();
    ObfConfig config = Config();
    EXPECT_EQ(CreateWeightObfuscator(nullptr, 64, &config), nullptr);
    EXPECT_EQ(CreateWeightObfuscator(seed.data(), 64, nullptr), nullptr);
    config.whiteSetNum = 2;  // but no values
    EXPECT_EQ(CreateWeightObfuscator(seed.data(), 64, &config), nullptr);
    // The count goes back to 0 so that the next creation differs from a valid one in its seed
    // length alone. That is accepted: a seed too short for a draw is reported when a list is
    // needed, as the 16-byte seed test below shows.
    config.whiteSetNum = 0;
    Obfuscator empty(CreateWeightObfuscator(seed.data(), 0, &config));
    EXPECT_NE(empty, nullptr);
    DestroyWeightObfuscator(nullptr);
}

TEST(ObfApply, NullArgumentsAreRefused)
{
    auto obf = Make(Config());
    const ObfOperation op = Op(ROW_SHUFFLE, {4, 3}, 0);
    std::vector<uint8_t> in = Tensor(24);
    std::vector<uint8_t> out(24, kUntouched);
    // Each call has one null among otherwise valid arguments, so the -1 is tied to that argument.
    EXPECT_EQ(ApplyWeightObfuscation(nullptr, in.data(), 24, &op, out.data()), -1);
    EXPECT_EQ(ApplyWeightObfuscation(obf.get(), nullptr, 24, &op, out.data()), -1);
    EXPECT_EQ(ApplyWeightObfuscation(obf.get(), in.data(), 24, nullptr, out.data()), -1);
    EXPECT_EQ(ApplyWeightObfuscation(obf.get(), in.data(), 24, &op, nullptr), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(24, kUntouched));
}

TEST(ObfRowShuffle, RoundTripMovesWholeRows)
{
    const std::vector<uint32_t> white2{2};
    const struct {
        const char *what;
        std::vector<uint32_t> white;
    } cases[] = {{"no white set", {}}, {"row 2 kept", white2}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ObfConfig c = Config();
        // c.whiteSet points into this copy, which is declared before both objects and so outlives
        // them.
        std::vector<uint32_t> white = k.white;
        c.whiteSet = white.empty() ? nullptr : white.data();
        c.whiteSetNum = static_cast<uint32_t>(white.size());
        auto obf = Make(c);
        // Only the direction may differ: with another white set the second object would invert a
        // different list.
        c.isObfuscate = 0;
        auto deobf = Make(c);

        const ObfOperation op = Op(ROW_SHUFFLE, {4, 3}, 0);  // 2-byte elements, 6-byte rows
        const std::vector<uint8_t> in = Tensor(24);
        const Result o = Apply(obf.get(), op, in);
        ASSERT_EQ(o.status, 0);
        std::vector<uint32_t> rows = SeededList(4);
        for (uint32_t w : k.white) {
            // A kept row is put back by a swap, so the list stays a permutation. With {3, 2, 0, 1}
            // and w = 2, value 2 sits at index 1; swapping it with index 2 gives {3, 0, 2, 1}, and
            // row 2 keeps its place.
            std::swap(rows[w], *std::find(rows.begin(), rows.end(), w));
        }
        ExpectRows(in, o.out, 6, rows);
        // Without this, an identity list would pass the round trip with nothing moved.
        EXPECT_NE(o.out, in);

        const Result back = Apply(deobf.get(), op, o.out);
        ASSERT_EQ(back.status, 0);
        EXPECT_EQ(back.out, in);
    }
}

TEST(ObfRowShuffle, WindowStartsAtStartIdxOnlyWithTheCustomFlag)
{
    const std::vector<uint32_t> p2 = SeededList(2);
    const std::vector<uint32_t> p3 = SeededList(3);
    // The check adds startIdx to the list length whether or not customLen is set: 1 + 4 = 5 is
    // past the 4 rows and refused, while 1 + 3 = 4 fits. The gather uses the start only with
    // customLen 1, so the second case still shuffles rows 0 to 2 and leaves row 3.
    const struct {
        const char *what;
        uint32_t rowNum;
        int32_t customLen;
        int32_t startIdx;
        int32_t status;
        std::vector<uint32_t> from;  // source row of every output row
    } cases[] = {
        {"window of 2 from row 1", 2, 1, 1, 0, {0, 1 + p2[0], 1 + p2[1], 3}},
        {"start ignored by the gather", 3, 0, 1, 0, {p3[0], p3[1], p3[2], 3}},
        {"start still counted by the check", 4, 0, 1, -1, {}},
        {"window past the end", 2, 1, 3, -1, {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ObfConfig c = Config();
        c.rowNum = k.rowNum;
        auto obf = Make(c);
        c.isObfuscate = 0;
        auto deobf = Make(c);
        const ObfOperation op = Op(ROW_SHUFFLE, {4, 3}, 0, k.customLen, k.startIdx);
        const std::vector<uint8_t> in = Tensor(24);
        const Result o = Apply(obf.get(), op, in);
        ASSERT_EQ(o.status, k.status);
        if (k.status != 0) {
            // A refused case has no output to invert, so it ends after the check that dst still
            // holds the fill.
            EXPECT_EQ(o.out, std::vector<uint8_t>(24, kUntouched));
            continue;
        }
        ExpectRows(in, o.out, 6, k.from);
        EXPECT_EQ(Apply(deobf.get(), op, o.out).out, in);
    }
}

TEST(ObfRowShuffle, OneCachedListServesEveryShapeAndAxis)
{
    auto obf = Make(Config());
    // A planted reversal makes cache use visible: an operation that built its own list would give
    // the seeded order instead. The key holds kind, flag and length but no shape or axis, so all
    // the cases below hit this entry.
    obf->StoreToCache({ROW_SHUFFLE, false, 4}, {3, 2, 1, 0});
    const struct {
        ObfOperation op;
        // Products of the dimensions before and after the shuffled axis. For {3, 4, 2} on axis 1
        // they are 3 and 2, so a slice is 4 bytes and the tensor 3 * 4 * 4 = 48.
        size_t outer, inner;  // in elements of 2 bytes
    } cases[] = {
        {Op(ROW_SHUFFLE, {4, 3}, 0), 1, 3},
        {Op(ROW_SHUFFLE, {2, 4}, 1), 2, 1},
        {Op(ROW_SHUFFLE, {4}, 0), 1, 1},
        {Op(ROW_SHUFFLE, {3, 4, 2}, 1), 3, 2},
    };
    for (const auto &k : cases) {
        const size_t slice = k.inner * 2;
        const std::vector<uint8_t> in = Tensor(k.outer * 4 * slice);
        const Result o = Apply(obf.get(), k.op, in);
        ASSERT_EQ(o.status, 0);
        for (size_t a = 0; a < k.outer; ++a) {
            for (size_t p = 0; p < 4; ++p) {
                // Output position p takes input position 3 - p within the same outer block, so
                // position 0 holds slice 3 and nothing crosses blocks.
                EXPECT_EQ(0, std::memcmp(&o.out[(a * 4 + p) * slice], &in[(a * 4 + 3 - p) * slice], slice));
            }
        }
    }
}

TEST(ObfApply, LengthFenceRefusesShortTensorsAndKeepsLongOnes)
{
    auto obf = Make(Config());
    const ObfOperation op = Op(ROW_SHUFFLE, {4, 3}, 0);  // needs 24 bytes
    const std::vector<uint8_t> full = Tensor(24);
    const Result exact = Apply(obf.get(), op, full);
    ASSERT_EQ(exact.status, 0);

    for (uint32_t len : {0U, 1U, 23U}) {
        SCOPED_TRACE(len);
        // Exact-size heap buffers: a read or write past len is a sanitizer error.
        auto src = std::make_unique<uint8_t[]>(len + 1);
        auto dst = std::make_unique<uint8_t[]>(len + 1);
        std::memcpy(src.get(), full.data(), len);
        std::memset(dst.get(), kUntouched, len + 1);
        EXPECT_EQ(ApplyWeightObfuscation(obf.get(), src.get(), len, &op, dst.get()), -1);
        // The loop includes index len, so a write just past the stated length is caught by value
        // too.
        for (uint32_t i = 0; i <= len; ++i) {
            EXPECT_EQ(dst[i], kUntouched);
        }
    }

    // The shape covers 24 of the 30 bytes. The first 24 must match the exact-length run, which
    // relies on Tensor(30) beginning like Tensor(24), and the last 6 must be copied from the
    // source, not left at the fill.
    std::vector<uint8_t> longer = Tensor(30);
    const Result tail = Apply(obf.get(), op, longer);
    ASSERT_EQ(tail.status, 0);
    EXPECT_TRUE(std::equal(exact.out.begin(), exact.out.end(), tail.out.begin()));
    EXPECT_TRUE(std::equal(longer.begin() + 24, longer.end(), tail.out.begin() + 24));
}

TEST(ObfApply, InPlaceGivesTheSameBytes)
{
    auto obf = Make(Config());
    const ObfOperation op = Op(ROW_SHUFFLE, {4, 3}, 0);
    const std::vector<uint8_t> in = Tensor(24);
    const Result apart = Apply(obf.get(), op, in);
    ASSERT_EQ(apart.status, 0);
    std::vector<uint8_t> buffer = in;
    // With src equal to dst, a plain row-by-row gather would overwrite rows it still has to read.
    // The result must equal that of the separate buffers.
    ASSERT_EQ(ApplyWeightObfuscation(obf.get(), buffer.data(), 24, &op, buffer.data()), 0);
    EXPECT_EQ(buffer, apart.out);
}

TEST(ObfApply, RefusalsLeaveDstUntouchedAndTheObjectUsable)
{
    ObfConfig c = Config();
    // Gives COL_SHUFFLE its list length of 0 in the second case.
    c.colNum = 0;
    auto obf = Make(c);
    const std::vector<uint8_t> in = Tensor(24);
    // All shapes describe 24 bytes, so the length check cannot be what refuses them: {2, 6} fails
    // because the list of 4 exceeds its 2 rows.
    const struct {
        const char *what;
        ObfOperation op;
    } cases[] = {
        {"kind above 14", Op(15, {4, 3}, 0)},
        {"list length 0", Op(COL_SHUFFLE, {4, 3}, 1)},
        {"custom kind without length", Op(CUSTOM_COL_SHUFFLE, {4, 3}, 1)},
        {"axis out of range", Op(ROW_SHUFFLE, {4, 3}, 2)},
        {"list longer than the axis", Op(ROW_SHUFFLE, {2, 6}, 0)},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const Result r = Apply(obf.get(), k.op, in);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.out, std::vector<uint8_t>(24, kUntouched));
    }
    EXPECT_EQ(Apply(obf.get(), Op(ROW_SHUFFLE, {4, 3}, 0), in).status, 0);
}

TEST(ObfApply, ShortSeedRefusesPermutationKindsAndKeepsBlockwiseOrder)
{
    ObfConfig c = Config();
    // A list of 2 fits axis 0 of {2, 16}; a longer one would be refused for its length and hide
    // the effect of the seed.
    c.rowNum = 2;
    auto obf = Make(c, Seed(16));
    const std::vector<uint8_t> in = Tensor(64);  // [2, 16] of 2-byte elements
    // Permutation kinds cannot do without words, and their failed draw ends in -1. Block-wise
    // kinds fall back to the identity, so they succeed and the output equals the input.
    const struct {
        uint32_t kind;
        int32_t customLen;
        int32_t status;
    } cases[] = {
        {ROW_SHUFFLE, 0, -1},
        {CUSTOM_COL_SHUFFLE, 8, -1},
        {SEGMENT_COL_SHUFFLE, 0, -1},
        {MOE_COL_SHUFFLE, 0, -1},
        {VL_COL_SHUFFLE, 0, -1},
        {SEGMENT_SWITCH, 0, -1},
        {SEGMENT_NEG, 0, -1},
        {COL_SHUFFLE, 0, 0},
        {COL_SHUFFLE_ADD_IN, 0, 0},
        {MTP_COL_SHUFFLE, 0, 0},
        {MUL_MASK, 0, 0},
        {MUL_MASK_2, 0, 0},
        {COL_SHUFFLE_COEFFICIENT, 0, 0},
        {MTP_COL_SHUFFLE_COEFFICIENT, 0, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.kind);
        const Result r = Apply(obf.get(), Op(k.kind, {2, 16}, k.kind == ROW_SHUFFLE ? 0 : 1, k.customLen), in);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.out, k.status == 0 ? in : std::vector<uint8_t>(64, kUntouched));
    }
    // This kind takes five dimensions, so it is tried apart from the table; 2 * 16 elements still
    // make 64 bytes.
    const Result reshape = Apply(obf.get(), Op(RESHAPE_SHUFFLE, {1, 1, 1, 2, 16}, 3, 8), in);
    EXPECT_EQ(reshape.status, -1);
}

TEST(ObfApplyObfuscation, VectorRoadMatchesTheExportedOne)
{
    auto obf = Make(Config());
    auto deobf = Make(Config(false));
    const ObfOperation op = Op(ROW_SHUFFLE, {4, 3}, 0);
    const std::vector<uint8_t> in = Tensor(24);
    std::vector<uint8_t> out;
    ASSERT_EQ(obf->ApplyObfuscation(in, op, out), 0);
    EXPECT_EQ(out, Apply(obf.get(), op, in).out);
    std::vector<uint8_t> back;
    ASSERT_EQ(deobf->ApplyObfuscation(out, op, back), 0);
    EXPECT_EQ(back, in);

    // One byte short of the 24 the shape needs, so the vector form has the same length fence.
    const std::vector<uint8_t> shortIn(23, 1);
    EXPECT_EQ(obf->ApplyObfuscation(shortIn, op, out), -1);
}

TEST(ObfConcurrency, OneObjectServesEightThreads)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    ObfConfig c = Config();
    c.rowNum = 64;
    const std::vector<uint8_t> in = Tensor(64 * 32 * 2);
    // Both shapes hold 2048 elements and shuffle an axis of 64, so they compete for the same
    // cached list.
    const ObfOperation ops[] = {Op(ROW_SHUFFLE, {64, 32}, 0), Op(ROW_SHUFFLE, {2, 64, 16}, 1)};
    std::vector<uint8_t> expected[2];
    {
        // The expected bytes come from a separate object used by one thread, so they cannot depend
        // on the race under test.
        auto reference = Make(c);
        for (int i = 0; i < 2; ++i) {
            const Result r = Apply(reference.get(), ops[i], in);
            ASSERT_EQ(r.status, 0);
            expected[i] = r.out;
        }
    }
    for (int round = 0; round < kRounds; ++round) {
        auto obf = Make(c);  // cold cache: the threads race on the first build
        std::latch start(kThreads);
        // Each thread writes only its own int, which needs no lock; elements of a vector<bool>
        // could share a byte and race.
        std::vector<int> mismatches(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Holds the threads until all have started, so that their first calls overlap.
                start.arrive_and_wait();
                for (int i = 0; i < 4; ++i) {
                    // Even threads start with operation 0 and odd ones with 1, then alternate, so
                    // both shapes are in flight during the first build.
                    const int which = (t + i) % 2;
                    const Result r = Apply(obf.get(), ops[which], in);
                    mismatches[t] += (r.status != 0 || r.out != expected[which]) ? 1 : 0;
                }
            });
        }
        // Joining comes before the counts are read and before obf and start, captured by
        // reference, go out of scope.
        for (auto &th : threads) {
            th.join();
        }
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(mismatches[t], 0) << "thread " << t << " round " << round;
        }
    }
}

}  // namespace
