// The object's own rules: list lengths, the shape check, the cache, the
// seeded words and permutation, inversion and the white set.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <functional>

#include "fixture.h"
#include "random/stream.h"
#include "support/child.h"

namespace {

using obftest::Config;
using obftest::Make;
using obftest::Op;
using obftest::Seed;
using obftest::SeededList;

// The expected length of each kind is looked up through GetObfListLen alone, with no list built.
// The configured lengths 12, 5, 7 and 9 differ from one another and from the quotient 12 / 4 = 3,
// so a result points back to the field it was read from.
TEST(ObfListLength, FollowsKindAndConfiguration)
{
    ObfConfig c{};
    c.colNum = 12;
    c.rowNum = 5;
    c.moeColNum = 7;
    c.segmentDivisor = 4;
    c.vlColNum = 9;
    c.blockNum = 1;
    struct Case {
        uint32_t kind;
        int32_t customLen;
        uint32_t segmentLen;
        uint32_t moeOverride;
        int64_t expected;  // -1: refused
    };
    const Case cases[] = {
        {ROW_SHUFFLE, 0, 0, 0, 5},
        {ROW_SHUFFLE, 3, 0, 0, 5},  // customLen does not change the row count
        {COL_SHUFFLE, 0, 0, 0, 12},
        {COL_SHUFFLE, 3, 0, 0, 3},
        {COL_SHUFFLE_ADD_IN, 3, 0, 0, 3},
        {MUL_MASK, 0, 0, 0, 12},
        {MUL_MASK_2, 2, 0, 0, 2},
        {COL_SHUFFLE_COEFFICIENT, 6, 0, 0, 6},
        {CUSTOM_COL_SHUFFLE, 6, 0, 0, 6},
        {CUSTOM_COL_SHUFFLE, 0, 0, 0, -1},
        {CUSTOM_COL_SHUFFLE, -4, 0, 0, -1},
        {RESHAPE_SHUFFLE, 256, 0, 0, 256},
        {RESHAPE_SHUFFLE, -1, 0, 0, -1},  // not a huge unsigned length
        {MTP_COL_SHUFFLE, 3, 0, 0, 12},   // kind 4 ignores customLen
        {SEGMENT_SWITCH, 0, 0, 0, 3},     // 12 / 4
        {SEGMENT_COL_SHUFFLE, 0, 6, 0, 6},
        {SEGMENT_NEG, 5, 2, 0, 2},
        {MOE_COL_SHUFFLE, 0, 0, 0, 7},
        {MOE_COL_SHUFFLE, 0, 0, 11, 11},
        {MOE_COL_SHUFFLE, 2, 0, 11, 2},
        {VL_COL_SHUFFLE, 0, 0, 0, 9},
        {15, 0, 0, 0, -1},
        {0xFFFFFFFF, 0, 0, 0, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << k.kind << " customLen " << k.customLen);
        // segmentLen and moeColNumOverride belong to the object's configuration, not to the
        // operation record, so each case needs a fresh copy and an object of its own.
        ObfConfig cfg = c;
        cfg.segmentLen = k.segmentLen;
        cfg.moeColNumOverride = k.moeOverride;
        auto obf = Make(cfg);
        // Both sizes of the shape are 4, a length no case expects, so a length taken from the
        // tensor shape instead of the configuration would fail the comparison.
        const ObfOperation op = Op(k.kind, {4, 4}, 0, k.customLen);
        std::vector<uint32_t> list{99};
        uint32_t n = 0;
        // The flag is set only for a positive customLen. The rows with -4 and -1 therefore arrive
        // with the flag cleared but the negative value still in the record, and must be refused
        // rather than read as unsigned.
        const int32_t status = obf->GetObfListLen(op, op.customLen > 0, list, n);
        if (k.expected < 0) {
            EXPECT_EQ(status, -1);
        } else {
            EXPECT_EQ(status, 0);
            // n is compared only after success. The comparison widens it to 64 bits, so a large
            // unsigned length cannot match by wrapping to a negative expected value.
            EXPECT_EQ(n, k.expected);
        }
    }
}

TEST(ObfListLength, ZeroLengthsAreRefused)
{
    ObfConfig c{};  // every length 0, segmentDivisor 0 included (no division)
    c.blockNum = 1;
    auto obf = Make(c);
    for (uint32_t kind = 0; kind <= 14; ++kind) {
        // The composite kind has no length that could be refused; the next test shows it
        // succeeding with an empty list.
        if (kind == MTP_COL_SHUFFLE_COEFFICIENT) {
            continue;
        }
        SCOPED_TRACE(kind);
        std::vector<uint32_t> list;
        uint32_t n = 0;
        EXPECT_EQ(obf->GetObfListLen(Op(kind, {4}, 0), false, list, n), -1);
    }
}

TEST(ObfListLength, CompositeKindHasNoListAndTouchesNoCache)
{
    auto obf = Make(Config());
    const ObfOperation op = Op(MTP_COL_SHUFFLE_COEFFICIENT, {2, 16}, 1);
    std::vector<uint32_t> list{1, 2, 3};
    uint32_t n = 77;
    EXPECT_EQ(obf->BuildActualObfList(op, false, list, &n), 0);
    EXPECT_TRUE(list.empty());
    // 8 is colNum in Config(), the length other column kinds use in their cache key. 0 covers an
    // entry stored with a length that was never computed. Neither may exist, because the composite
    // kind works from the lists of two other kinds.
    EXPECT_FALSE(obf->FindFromCache({MTP_COL_SHUFFLE_COEFFICIENT, false, 8}, list));
    EXPECT_FALSE(obf->FindFromCache({MTP_COL_SHUFFLE_COEFFICIENT, false, 0}, list));
}

TEST(ObfShapeCheck, RefusesWhatTheTransformsCannotServe)
{
    auto obf = Make(Config());
    const std::vector<uint8_t> tensor(48);
    const std::vector<uint32_t> four{0, 1, 2, 3};
    struct Case {
        const char *what;
        ObfOperation op;
        std::vector<uint8_t> tensor;
        std::vector<uint32_t> list;
        int32_t expected;
    };
    // dimNum is raised only after Op() has filled the record: Op() writes one entry of dims for
    // each size it is given, so passing nine sizes would write beyond the array.
    ObfOperation tooManyDims = Op(ROW_SHUFFLE, {4, 3}, 1);
    tooManyDims.dimNum = 9;
    // The window rule is start + list length <= axis size. On an axis of 6 with a list of 4, start
    // 2 ends at 6 and passes, while start 3 ends at 7 and fails, with or without customLen.
    // INT32_MAX + 4 would turn negative in 32-bit arithmetic and slip under the limit, so the sum
    // has to be formed wider or avoided. The reshape kind passes with 9 + 4 on an axis of 2, since
    // its list applies to the merged trailing sizes.
    const Case cases[] = {
        {"fits the axis", Op(ROW_SHUFFLE, {4, 3}, 0), tensor, four, 0},
        {"empty list", Op(ROW_SHUFFLE, {4, 3}, 0), tensor, {}, -1},
        {"empty tensor", Op(ROW_SHUFFLE, {4, 3}, 0), {}, four, -1},
        {"negative axis", Op(ROW_SHUFFLE, {4, 3}, -1), tensor, four, -1},
        {"axis past dimNum", Op(ROW_SHUFFLE, {4, 3}, 2), tensor, four, -1},
        {"more dims than the record holds", tooManyDims, tensor, four, -1},
        {"list longer than the axis", Op(ROW_SHUFFLE, {4, 3}, 1), tensor, four, -1},
        {"window end exactly at the axis end", Op(COL_SHUFFLE, {4, 6}, 1, 4, 2), tensor, four, 0},
        {"window past the end", Op(COL_SHUFFLE, {4, 6}, 1, 4, 3), tensor, four, -1},
        {"start counted without custom flag", Op(COL_SHUFFLE, {4, 6}, 1, 0, 3), tensor, four, -1},
        {"start near INT32_MAX does not wrap", Op(COL_SHUFFLE, {4, 6}, 1, 4, std::numeric_limits<int32_t>::max()),
         tensor, four, -1},
        {"reshape kind skips the window", Op(RESHAPE_SHUFFLE, {1, 1, 1, 2, 2}, 3, 0, 9), tensor, four, 0},
        {"reshape kind still needs an axis", Op(RESHAPE_SHUFFLE, {1, 1, 1, 2, 2}, 5), tensor, four, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(obf->CheckModelLayer(k.tensor, k.list, k.op), k.expected);
    }
}

TEST(ObfCache, ListIsSharedByKindFlagAndLengthOnly)
{
    auto obf = Make(Config());
    std::vector<uint32_t> first;
    uint32_t n = 0;
    // A miss runs the whole path: find the length, build the list, store it and report the count.
    // As a hit leaves the count alone, callers that need the length in both cases have to take it
    // from the list's size.
    ASSERT_EQ(obf->BuildActualObfList(Op(COL_SHUFFLE, {2, 8}, 1), false, first, &n), 0);
    EXPECT_EQ(n, 8U);

    // Another shape and axis, same key: served from the cache, length not reported.
    std::vector<uint32_t> second;
    uint32_t untouched = 123;
    ASSERT_EQ(obf->BuildActualObfList(Op(COL_SHUFFLE, {8, 3, 5}, 0), false, second, &untouched), 0);
    EXPECT_EQ(second, first);
    EXPECT_EQ(untouched, 123U);

    // What the cache holds is what later operations get.
    const std::vector<uint32_t> planted{7, 6, 5, 4, 3, 2, 1, 0};
    // The first build has already filled this key, so the store must replace an existing entry. If
    // it kept the old one, the next build would return the first list instead of the planted one.
    obf->StoreToCache({COL_SHUFFLE, false, 8}, planted);
    std::vector<uint32_t> third;
    ASSERT_EQ(obf->BuildActualObfList(Op(COL_SHUFFLE, {1, 8}, 1), false, third), 0);
    EXPECT_EQ(third, planted);

    // The custom flag is part of the key even when the length is equal.
    std::vector<uint32_t> custom;
    // customLen 8 equals colNum, which leaves the flag as the only difference between the keys.
    // The planted list is therefore missed and a new one is built, equal to the first because seed
    // and length are the same.
    ASSERT_EQ(obf->BuildActualObfList(Op(COL_SHUFFLE, {2, 8}, 1, 8), true, custom), 0);
    EXPECT_EQ(custom, first);
    EXPECT_NE(custom, planted);
}

TEST(ObfCache, HoldsListsBeforeInversion)
{
    auto obf = Make(Config(true));
    auto deobf = Make(Config(false));
    const ObfOperation op = Op(SEGMENT_COL_SHUFFLE, {2, 8}, 1);
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    ASSERT_EQ(obf->BuildActualObfList(op, false, a), 0);
    ASSERT_EQ(deobf->BuildActualObfList(op, false, b), 0);
    EXPECT_EQ(a, b);
}

TEST(ObfCache, CustomColumnShuffleNeedsTheFlag)
{
    auto obf = Make(Config());
    std::vector<uint32_t> list;
    // Called with the flag cleared, kind 2 has no length of its own.
    EXPECT_EQ(obf->BuildActualObfList(Op(CUSTOM_COL_SHUFFLE, {2, 8}, 1, 4), false, list), -1);
    // The record carries customLen 4 in both calls; the separate argument decides whether it
    // counts. The earlier refusal also leaves nothing behind that blocks this build.
    EXPECT_EQ(obf->BuildActualObfList(Op(CUSTOM_COL_SHUFFLE, {2, 8}, 1, 4), true, list), 0);
    EXPECT_EQ(list.size(), 4U);
}

TEST(ObfWords, PrefixOfTheSeededStream)
{
    auto obf = Make(Config());
    const std::vector<uint8_t> none;
    const std::vector<uint32_t> eight = obf->GenerateRandomSeedsByLength(8, none);
    ASSERT_EQ(eight.size(), 8U);
    const std::vector<uint32_t> three = obf->GenerateRandomSeedsByLength(3, none);
    // The shorter draw comes second on the same object, so it can match only if each call restarts
    // the stream from the seed. A generator kept running between calls would return later words
    // here, and lists would depend on the order of operations.
    EXPECT_TRUE(std::equal(three.begin(), three.end(), eight.begin()));

    std::vector<uint32_t> direct;
    const std::vector<uint8_t> seed = Seed();
    ASSERT_EQ(kestrel::random::SeededWords(seed, {}, 8, direct), 0);
    EXPECT_EQ(eight, direct);

    const std::vector<uint8_t> addIn{1, 2, 3};
    EXPECT_NE(obf->GenerateRandomSeedsByLength(8, addIn), eight);
}

TEST(ObfWords, FailedOrImpossibleDrawsGiveNoWords)
{
    auto obf = Make(Config());
    auto shortSeed = Make(Config(), Seed(31));
    const uint8_t byte = 0;
    const ObfConfig config = Config();
    obftest::Obfuscator emptySeed(CreateWeightObfuscator(&byte, 0, &config));
    ASSERT_NE(emptySeed, nullptr);
    const std::vector<uint8_t> none;
    EXPECT_TRUE(obf->GenerateRandomSeedsByLength(0, none).empty());
    // 4 * n no longer fits a 32-bit request: no wrapped short draw.
    EXPECT_TRUE(obf->GenerateRandomSeedsByLength(0x40000000U, none).empty());
    EXPECT_TRUE(obf->GenerateRandomSeedsByLength(0xFFFFFFFFU, none).empty());
    EXPECT_TRUE(shortSeed->GenerateRandomSeedsByLength(4, none).empty());
    EXPECT_TRUE(emptySeed->GenerateRandomSeedsByLength(4, none).empty());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTREL_TEST_SANITIZED 1
#endif

#ifndef KESTREL_TEST_SANITIZED
// Runs body in a child process whose address space may grow by only
// `headroom` bytes; returns the child's exit status (0 for success).
int WithLittleMemory(size_t headroom, const std::function<int()> &body)
{
    const kestrel::testing::ChildResult r = kestrel::testing::RunInChild([&] {
        size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlimit limit{pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + headroom, RLIM_INFINITY};
        return setrlimit(RLIMIT_AS, &limit) == 0 ? body() : 100;
    });
    return r.Exited() ? r.ExitCode() : 101;
}
#endif

TEST(ObfWords, GeneratorThatCannotRunFailsTheOperationAndCachesNothing)
{
#ifdef KESTREL_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
    ObfConfig c = Config();
    c.segmentLen = 32U << 20;  // 128 MiB of words, more than the child may allocate
    auto obf = Make(c);
    const ObfOperation op = Op(SEGMENT_COL_SHUFFLE, {1, c.segmentLen}, 1, 0, 0, 3);
    const std::vector<uint8_t> tensor(c.segmentLen, 1);  // both allocated before the limit
    std::vector<uint8_t> dst(tensor.size());
    const int status = WithLittleMemory(64U << 20, [&] {
        std::vector<uint32_t> list;
        try {
            // Success is wrong here, although a seed that is too short does give status 0 with an
            // empty list. With a usable seed, a failed draw has to be an error, or the tensor
            // would be handled without its permutation.
            if (obf->BuildActualObfList(op, false, list) == 0) {
                return 1;  // an empty list, though the seed is fine
            }
        } catch (const std::bad_alloc &) {
            // the word buffer itself: the exported shell's fence maps it to -1
        }
        if (ApplyWeightObfuscation(obf.get(), tensor.data(), static_cast<uint32_t>(tensor.size()), &op, dst.data()) !=
            -1) {
            return 2;
        }
        // Both checks are needed: the lookup finds an entry stored under this key even if it holds
        // no words, and the byte count finds words stored under another key. A leftover entry
        // would be served to later operations once memory is available again.
        return obf->FindFromCache({SEGMENT_COL_SHUFFLE, false, c.segmentLen}, list) || obf->CachedListBytes() != 0 ? 3
                                                                                                                   : 0;
    });
    EXPECT_EQ(status, 0);
#endif
}

TEST(ObfPermutation, EqualsTheExportedSeededList)
{
    auto obf = Make(Config());
    const std::vector<uint8_t> none;
    for (uint32_t n : {1U, 2U, 4U, 31U, 1000U}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(obf->GenerateRandomObfList(obf->GenerateRandomSeedsByLength(n, none)), SeededList(Seed(), n));
    }
    // No words give no list rather than an error. This is how a failed draw reaches callers as an
    // empty list.
    EXPECT_TRUE(obf->GenerateRandomObfList({}).empty());
}

TEST(ObfInversion, UndoesAPermutation)
{
    auto obf = Make(Config());
    const std::vector<uint32_t> p = SeededList(Seed(), 50);
    const std::vector<uint32_t> inv = obf->GenerateDeObfTensor(p);
    ASSERT_EQ(inv.size(), p.size());
    for (uint32_t j = 0; j < p.size(); ++j) {
        // The inverse maps each value back to its position. For p = {2, 0, 1}, inv[2] = 0, inv[0]
        // = 1 and inv[1] = 2, which gives {1, 2, 0}.
        EXPECT_EQ(inv[p[j]], j);
    }
    EXPECT_TRUE(obf->GenerateDeObfTensor({}).empty());
    // Not a permutation: no inverse, nothing written past the end.
    EXPECT_TRUE(obf->GenerateDeObfTensor({0, 5, 1}).empty());
}

// The first-position search exactly as the row shuffle defines it.
void ReferenceRestore(const std::vector<uint32_t> &white, std::vector<uint32_t> &p)
{
    for (uint32_t w : white) {
        // A value with no row in the list, or one already in its place, is skipped, so a repeated
        // white value changes nothing the second time. Otherwise w trades places with whatever
        // sits in row w: {2, 0, 3, 1} with w = 2 becomes {3, 0, 2, 1}.
        if (w < p.size() && p[w] != w) {
            for (size_t r = 0; r < p.size(); ++r) {
                if (p[r] == w) {
                    std::swap(p[w], p[r]);
                    break;
                }
            }
        }
    }
}

TEST(ObfWhiteSet, MatchesTheFirstPositionSearch)
{
    auto obf = Make(Config());
    struct Case {
        uint32_t n;
        std::vector<uint32_t> white;
    };
    const Case cases[] = {
        {4, {2}},
        {10, {0, 9, 3}},
        {10, {3, 3, 7, 3}},             // repeated values
        {10, {10, 11, 0xFFFFFFFF, 4}},  // out of range values are skipped
        {64, {63, 1, 62, 2, 61, 1, 63, 100, 5, 6, 7, 8}},
        {1, {0, 0}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.n);
        std::vector<uint32_t> expected = SeededList(Seed(), k.n);
        std::vector<uint32_t> actual = expected;
        ReferenceRestore(k.white, expected);
        obf->RestoreWhiteSet(k.white.data(), static_cast<uint32_t>(k.white.size()), actual);
        EXPECT_EQ(actual, expected);
        // Checking after the whole white set has run shows that later exchanges do not undo
        // earlier ones. In a permutation, an exchange for w touches only row w and the row holding
        // w, never a row that already holds its own number.
        for (uint32_t w : k.white) {
            if (w < k.n) {
                EXPECT_EQ(actual[w], w);
            }
        }
    }
}

TEST(ObfWhiteSet, ListsThatAreNotPermutationsKeepTheSearchResult)
{
    auto obf = Make(Config());
    // Repeated values and values past the end; the first occurrence wins.
    const std::vector<uint32_t> lists[] = {
        {3, 1, 3, 0, 1, 9},
        {2, 2, 2, 2},
        {7, 8, 0, 1},
    };
    // The values are taken in this order, and those missing from a list leave it alone. {7, 8, 0,
    // 1} becomes {0, 8, 7, 1} for 0, then {0, 1, 7, 8} for 1; 2 and 3 do not occur, and the second
    // 1 is already in place.
    const std::vector<uint32_t> white{0, 1, 2, 3, 1};
    for (const auto &list : lists) {
        std::vector<uint32_t> expected = list;
        std::vector<uint32_t> actual = list;
        ReferenceRestore(white, expected);
        obf->RestoreWhiteSet(white.data(), static_cast<uint32_t>(white.size()), actual);
        EXPECT_EQ(actual, expected);
    }
}

TEST(ObfRowShuffle, IsTheSeededPermutationWithWhiteRowsFixed)
{
    ObfConfig c = Config();
    auto plain = Make(c);
    std::vector<uint32_t> rows;
    // Config() leaves the white set null with a count of 0, so this is the bare permutation. The
    // second half starts from the same one and differs only by the restored row.
    ASSERT_EQ(plain->BuildRowShuffle(Op(ROW_SHUFFLE, {4, 3}, 0), 4, rows), 0);
    EXPECT_EQ(rows, SeededList(Seed(), 4));

    std::vector<uint32_t> white{2};
    c.whiteSet = white.data();
    c.whiteSetNum = 1;
    auto whitened = Make(c);
    white[0] = 0;  // the object holds its own copy
    ASSERT_EQ(whitened->BuildRowShuffle(Op(ROW_SHUFFLE, {4, 3}, 0), 4, rows), 0);
    EXPECT_EQ(rows[2], 2U);
    std::vector<uint32_t> expected = SeededList(Seed(), 4);
    ReferenceRestore({2}, expected);
    EXPECT_EQ(rows, expected);
}

TEST(ObfShortSeed, PermutationKindsBuildEmptyListsBlockKindsIdentity)
{
    auto obf = Make(Config(), Seed(16));
    // customLen is given just for the two kinds that have no configured length to fall back on;
    // the others take theirs from Config().
    const struct {
        uint32_t kind;
        int32_t customLen;
        bool empty;
    } cases[] = {
        {ROW_SHUFFLE, 0, true},      {CUSTOM_COL_SHUFFLE, 8, true},
        {SEGMENT_SWITCH, 0, true},   {SEGMENT_COL_SHUFFLE, 0, true},
        {SEGMENT_NEG, 0, true},      {MOE_COL_SHUFFLE, 0, true},
        {RESHAPE_SHUFFLE, 8, true},  {VL_COL_SHUFFLE, 0, true},
        {COL_SHUFFLE, 0, false},     {COL_SHUFFLE_ADD_IN, 0, false},
        {MTP_COL_SHUFFLE, 0, false}, {MUL_MASK, 0, false},
        {MUL_MASK_2, 0, false},      {COL_SHUFFLE_COEFFICIENT, 0, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.kind);
        std::vector<uint32_t> list{42};
        // Building succeeds for every kind despite the short seed, so callers cannot tell this
        // case by the status. The list starts with a stray value to show that an empty result was
        // really cleared.
        ASSERT_EQ(obf->BuildActualObfList(Op(k.kind, {2, 8}, 1, k.customLen), k.customLen > 0, list), 0);
        if (k.empty) {
            EXPECT_TRUE(list.empty());
        } else {
            // Without words each block keeps its order. colNum 8 in 2 blocks makes two blocks of
            // 4, so the joined list is 0 to 7.
            EXPECT_EQ(list, obftest::Identity(8));
        }
    }
}

}  // namespace
