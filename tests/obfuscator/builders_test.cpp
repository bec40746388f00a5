// The list builders of kinds 1-7 and 9-14 against the worked examples of
// their rules, and the block-wise pieces they are made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "fixture.h"
#include "random/stream.h"

namespace {

using obftest::Config;
using obftest::Identity;
using obftest::Make;
using obftest::Op;
using obftest::Seed;

// Reference words taken straight from the generator, so expected lists do not depend on the object
// under test. An empty addIn selects the plain stream. EXPECT is used because ASSERT cannot return
// from a function with a result.
std::vector<uint32_t> Words(size_t n, std::span<const uint8_t> addIn = {})
{
    std::vector<uint32_t> words;
    const std::vector<uint8_t> seed = Seed();
    EXPECT_EQ(kestrel::random::SeededWords(seed, addIn, n, words), 0);
    return words;
}

// The shuffle of four positions driven by w[b+3], w[b+2], w[b+1], written out
// step by step.
std::vector<uint32_t> FourShuffled(const std::vector<uint32_t> &w, size_t b, uint32_t base)
{
    std::vector<uint32_t> p{0, 1, 2, 3};
    // Index i, from the top down, swaps with word b + i modulo i + 1; w[b] is skipped because
    // index 0 has no choice. Words 5, 3, 6 at b + 1 to b + 3 give {0, 1, 3, 2}, then {3, 1, 0, 2},
    // then no change.
    std::swap(p[3], p[w[b + 3] % 4]);
    std::swap(p[2], p[w[b + 2] % 3]);
    std::swap(p[1], p[w[b + 1] % 2]);
    // The base is added after the swaps, turning places within the block into places in the whole
    // list.
    for (uint32_t &v : p) {
        v += base;
    }
    return p;
}

std::vector<uint32_t> Build(WeightObfuscator &obf, uint32_t kind, uint32_t n)
{
    // A stale entry, so a builder that appends to the list or leaves it alone cannot pass for one
    // that replaces it.
    std::vector<uint32_t> list{12345};
    const ObfOperation op = Op(kind, {1, n}, 1);
    // A value no builder is expected to return, so a kind without a case also fails the status
    // check below.
    int32_t status = -9;
    switch (kind) {
    case COL_SHUFFLE:
        status = obf.BuildColShuffle(op, false, n, list);
        break;
    case CUSTOM_COL_SHUFFLE:
        status = obf.BuildCustomColShuffle(op, n, list);
        break;
    case COL_SHUFFLE_ADD_IN:
        status = obf.BuildColShuffleAddIn(op, false, n, list);
        break;
    case MTP_COL_SHUFFLE:
        status = obf.BuildMtpColShuffle(op, n, list);
        break;
    case MUL_MASK:
    case MUL_MASK_2:
        status = obf.BuildMulMask(op, false, n, list);
        break;
    case COL_SHUFFLE_COEFFICIENT:
        status = obf.BuildColShuffleCoefficient(op, false, n, list);
        break;
    case SEGMENT_SWITCH:
    case SEGMENT_NEG:
        status = obf.BuildSegmentSpecial(op, n, list);
        break;
    case SEGMENT_COL_SHUFFLE:
        status = obf.BuildSegmentColShuffle(op, n, list);
        break;
    case MOE_COL_SHUFFLE:
        status = obf.BuildMoeColShuffle(op, false, n, list);
        break;
    case RESHAPE_SHUFFLE:
        status = obf.BuildReshapeShuffle(op, n, list);
        break;
    case VL_COL_SHUFFLE:
        status = obf.BuildVlColShuffle(op, n, list);
        break;
    default:
        ADD_FAILURE() << "no builder for kind " << kind;
    }
    // Holds for empty lists too: at this level missing words or blocks show in the list, not in
    // the status.
    EXPECT_EQ(status, 0);
    return list;
}

std::vector<uint32_t> Concat(std::vector<uint32_t> a, const std::vector<uint32_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sorts its own copy and compares it with 0 to n - 1, so duplicates and values out of range both
// fail. A shorter permutation passes, so callers that care check the size themselves.
bool IsPermutation(std::vector<uint32_t> v)
{
    std::sort(v.begin(), v.end());
    return v == Identity(static_cast<uint32_t>(v.size()));
}

TEST(ObfBlockwise, ColumnShuffleOfTwoBlocksUsesWordsOneToThreeAndFiveToSeven)
{
    auto obf = Make(Config());  // blockNum 2
    const std::vector<uint32_t> w = Words(8);
    // Each block has 8 / 2 = 4 positions and as many words, so block 1 starts at word 4 and its
    // values at 4.
    const std::vector<uint32_t> expected = Concat(FourShuffled(w, 0, 0), FourShuffled(w, 4, 4));
    EXPECT_EQ(Build(*obf, COL_SHUFFLE, 8), expected);
    EXPECT_EQ(Build(*obf, MTP_COL_SHUFFLE, 8), expected);
}

TEST(ObfBlockwise, AdditionalInputKindDrawsFromItsOwnStream)
{
    auto obf = Make(Config());
    const std::vector<uint32_t> w = Words(8, kFixedAddIn);
    EXPECT_EQ(Build(*obf, COL_SHUFFLE_ADD_IN, 8), Concat(FourShuffled(w, 0, 0), FourShuffled(w, 4, 4)));
    // Rules out that both kinds read the same stream.
    EXPECT_NE(Build(*obf, COL_SHUFFLE_ADD_IN, 8), Build(*obf, COL_SHUFFLE, 8));
}

TEST(ObfBlockwise, LengthNotAMultipleOfTheBlocksDropsTheTail)
{
    ObfConfig c = Config();
    c.blockNum = 3;
    auto obf = Make(c);
    // Blocks hold 10 / 3 = 3 positions, so the list ends at 9 entries and position 9 is in none of
    // them.
    const std::vector<uint32_t> list = Build(*obf, COL_SHUFFLE, 10);
    ASSERT_EQ(list.size(), 9U);
    for (uint32_t s = 0; s < 3; ++s) {
        std::vector<uint32_t> block(list.begin() + 3 * s, list.begin() + 3 * s + 3);
        std::sort(block.begin(), block.end());
        EXPECT_EQ(block, (std::vector<uint32_t>{3 * s, 3 * s + 1, 3 * s + 2}));
    }
}

TEST(ObfBlockwise, MaskKindsAreIdentityWhateverTheSeed)
{
    ObfConfig c = Config();
    c.blockNum = 3;
    auto good = Make(c);
    // A 5-byte seed must make no difference, since these kinds need no random words. Their length
    // is still cut to whole blocks: 10 becomes 9 and 8 becomes 6.
    auto noWords = Make(c, Seed(5));
    for (auto *obf : {good.get(), noWords.get()}) {
        EXPECT_EQ(Build(*obf, MUL_MASK, 10), Identity(9));
        EXPECT_EQ(Build(*obf, MUL_MASK_2, 8), Identity(6));
    }
}

TEST(ObfBlockwise, CoefficientListPermutesTheLeadingShareOfEachBlock)
{
    // n 8, two blocks, r 0.5: four words, K = 2; block 0 swaps 0 and 1 on
    // word 1, block 1 swaps 4 and 5 on word 3 (a 2-shuffle is its own inverse).
    auto obf = Make(Config());
    const std::vector<uint32_t> w = Words(4);
    // Shuffling two positions takes one step, index 1 with word % 2: an even word swaps the pair,
    // an odd one leaves it. The first word of each block's share is not used.
    const auto pair = [](uint32_t word, uint32_t base) {
        return word % 2 == 0 ? std::vector<uint32_t>{base + 1, base} : std::vector<uint32_t>{base, base + 1};
    };
    std::vector<uint32_t> expected = Concat(pair(w[1], 0), {2, 3});
    expected = Concat(Concat(expected, pair(w[3], 4)), {6, 7});
    EXPECT_EQ(Build(*obf, COL_SHUFFLE_COEFFICIENT, 8), expected);
    EXPECT_EQ(obf->CalObfCoeRandomList(8), w);
}

TEST(ObfBlockwise, CoefficientBlocksPastTheWordsReuseTheirShare)
{
    // n 10, three blocks of 3, r 0.5: K = 2 but only ceil(5) = 5 words, so
    // block 2 gets the single word 4 and reuses it.
    ObfConfig c = Config();
    c.blockNum = 3;
    auto obf = Make(c);
    const std::vector<uint32_t> w = Words(5);
    ASSERT_EQ(obf->CalObfCoeRandomList(10), w);
    // The share 0.5 * 3 = 1.5 is rounded up to 2, so base + 2 stays where it is.
    const auto pair = [](uint32_t word, uint32_t base) {
        return word % 2 == 0 ? std::vector<uint32_t>{base + 1, base, base + 2}
                             : std::vector<uint32_t>{base, base + 1, base + 2};
    };
    // Blocks 0 and 1 take words 0-1 and 2-3. Block 2 is left with word 4 alone, so its index 1
    // wraps round to that word.
    const std::vector<uint32_t> expected = Concat(Concat(pair(w[1], 0), pair(w[3], 3)), pair(w[4], 6));
    EXPECT_EQ(Build(*obf, COL_SHUFFLE_COEFFICIENT, 10), expected);
}

TEST(ObfBlockwise, SmallCoefficientSharesGiveTheIdentity)
{
    // With 0.1 the share is 0.4 of a position, so at most one position per block takes part and it
    // has nothing to swap with. A small negative ratio must act the same way.
    for (double r : {0.0, 0.000001, -0.000001, 0.1}) {
        SCOPED_TRACE(r);
        ObfConfig c = Config();
        c.shuffleRatio = r;  // r * L <= 1 for L = 4
        auto obf = Make(c);
        EXPECT_EQ(Build(*obf, COL_SHUFFLE_COEFFICIENT, 8), Identity(8));
    }
    // For the raw list, a length of 9 in two blocks gives 4 positions each, so 8 entries come
    // back.
    ObfConfig c = Config();
    c.shuffleRatio = 0.0;
    auto obf = Make(c);
    // No seeded draw: the positions of each block repeated.
    EXPECT_EQ(obf->CalObfCoeRandomList(9), (std::vector<uint32_t>{0, 1, 2, 3, 0, 1, 2, 3}));
}

TEST(ObfBlockwise, SharesOutsideZeroToOneStayPermutations)
{
    // Converting 1e300 or NaN to an integer is undefined in C++, so a share has to be bounded
    // before it becomes a count. The test fixes no particular order, just a full list without
    // duplicates.
    for (double r : {-0.5, 1.5, 1e300, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(r);
        ObfConfig c = Config();
        c.shuffleRatio = r;
        auto obf = Make(c);
        const std::vector<uint32_t> list = Build(*obf, COL_SHUFFLE_COEFFICIENT, 8);
        EXPECT_EQ(list.size(), 8U);
        EXPECT_TRUE(IsPermutation(list));
    }
}

TEST(ObfBlockwise, NoBlocksGiveNoList)
{
    ObfConfig c = Config();
    // The block size is the length divided by blockNum, so zero has to be handled before that
    // division.
    c.blockNum = 0;
    auto obf = Make(c);
    for (uint32_t kind : {COL_SHUFFLE, COL_SHUFFLE_ADD_IN, MTP_COL_SHUFFLE, MUL_MASK, COL_SHUFFLE_COEFFICIENT}) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(Build(*obf, kind, 8).empty());
    }
}

TEST(ObfShuffledIndices, WordsAreReusedCyclicallyAndNoneMeansIdentity)
{
    auto obf = Make(Config());
    EXPECT_TRUE(obf->GenerateShuffledIndices({1, 2}, 0).empty());
    // Word indices are taken modulo the number of words, so having none needs its own path.
    EXPECT_EQ(obf->GenerateShuffledIndices({}, 5), Identity(5));
    // k 4 with words {a, b}: i 3 uses b, i 2 uses a, i 1 uses b.
    const std::vector<uint32_t> w{6, 3};
    // Traced through, 3 % 4 = 3 moves nothing, 6 % 3 = 0 swaps positions 2 and 0, and 3 % 2 = 1
    // moves nothing, giving {2, 1, 0, 3}.
    std::vector<uint32_t> expected{0, 1, 2, 3};
    std::swap(expected[3], expected[3 % 4]);
    std::swap(expected[2], expected[6 % 3]);
    std::swap(expected[1], expected[3 % 2]);
    EXPECT_EQ(obf->GenerateShuffledIndices(w, 4), expected);
    // With enough words it is the seeded permutation.
    const std::vector<uint32_t> many = Words(20);
    EXPECT_EQ(obf->GenerateShuffledIndices(many, 20), obf->GenerateRandomObfList(many));
}

TEST(ObfMapping, OffsetsInRangeAndFallsBackToThePositionOtherwise)
{
    auto obf = Make(Config());
    // The leading 99 must survive, since the mapping appends to out. That is how blocks are joined
    // into one list.
    std::vector<uint32_t> out{99};
    // Entries below the length 3 are offset by 10. The 7 at position 2 becomes 10 + 2 = 12 and the
    // 0xFFFFFFFF at position 3 becomes 13.
    obf->ApplyMapping({2, 0, 7, 0xFFFFFFFF, 1}, 10, 3, false, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{99, 12, 10, 12, 13, 11}));

    out.clear();
    // With the flag set the inverse is appended: value 2 is at position 0, 0 at 1 and 1 at 2, so
    // the inverse is {1, 2, 0}, plus 4.
    obf->ApplyMapping({2, 0, 1}, 4, 3, true, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{5, 6, 4}));

    out.clear();
    obf->ApplyMapping({0, 1}, 4, 0, true, out);
    EXPECT_TRUE(out.empty());

    // Too few or too large entries are skipped, not written past the inverse.
    out.clear();
    // Value 1 is at position 0, and 9 is outside the length. Inverse slots that get no entry stay
    // 0, so the output still has 3 values.
    obf->ApplyMapping({1, 9}, 0, 3, true, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{0, 0, 0}));

    out.clear();
    // The entry equals the length and so counts as out of range, falling back to position 0.
    obf->ApplyMapping({0xFFFFFFFF}, 0xFFFFFFFF, 0xFFFFFFFF, false, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{0xFFFFFFFF}));  // base + 0, modulo 2^32
}

TEST(ObfPermutationKinds, ShareStreamsAsTheirAdditionalInputSays)
{
    auto obf = Make(Config());
    const std::vector<uint32_t> plain = obf->GenerateRandomObfList(Words(16));
    const std::vector<uint32_t> exported = obftest::SeededList(Seed(), 16);
    // Keeps an empty list from a failed draw from serving as the expected value.
    ASSERT_EQ(exported.size(), 16U);

    EXPECT_EQ(Build(*obf, SEGMENT_COL_SHUFFLE, 16), exported);
    EXPECT_EQ(Build(*obf, MOE_COL_SHUFFLE, 16), plain);
    EXPECT_EQ(Build(*obf, VL_COL_SHUFFLE, 16), plain);

    const std::vector<uint32_t> withAddIn = obf->GenerateRandomObfList(Words(16, kFixedAddIn));
    EXPECT_EQ(Build(*obf, CUSTOM_COL_SHUFFLE, 16), withAddIn);
    EXPECT_EQ(Build(*obf, RESHAPE_SHUFFLE, 16), withAddIn);
    // If the two streams gave the same list, the checks above could not tell which one a kind
    // draws from.
    EXPECT_NE(withAddIn, plain);
}

TEST(ObfPermutationKinds, FailedDrawGivesEmptyList)
{
    // This seed yields no words. Unlike the block-wise kinds, these must not fall back to the
    // identity, because an empty list is what lets the apply call refuse.
    auto obf = Make(Config(), Seed(20));
    for (uint32_t kind :
         {CUSTOM_COL_SHUFFLE, SEGMENT_COL_SHUFFLE, MOE_COL_SHUFFLE, RESHAPE_SHUFFLE, VL_COL_SHUFFLE, SEGMENT_SWITCH}) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(Build(*obf, kind, 8).empty());
    }
}

TEST(ObfBitList, HalfLengthWithBalancedOnes)
{
    auto obf = Make(Config());
    for (uint32_t n : {8U, 9U, 2U, 3U, 1000U}) {
        SCOPED_TRACE(n);
        const std::vector<uint32_t> bits = Build(*obf, SEGMENT_NEG, n);
        ASSERT_EQ(bits.size(), n / 2);
        // Of the values 0 to m - 1, m / 2 are odd. For n = 9, m is 4 and 1 and 3 give two ones;
        // for n = 3, m is 1 and the single bit is 0.
        EXPECT_EQ(std::count(bits.begin(), bits.end(), 1U), static_cast<long>(n / 4));
        EXPECT_EQ(std::count(bits.begin(), bits.end(), 0U), static_cast<long>(n / 2 - n / 4));
        // The low bits of the seeded permutation of n / 2.
        std::vector<uint32_t> low = obf->GenerateRandomObfList(Words(n / 2));
        for (uint32_t &v : low) {
            v &= 1U;
        }
        EXPECT_EQ(bits, low);
        EXPECT_EQ(Build(*obf, SEGMENT_SWITCH, n), bits);
    }
    // Lengths 1 and 0 both halve to 0, so there are no bits to draw.
    EXPECT_TRUE(Build(*obf, SEGMENT_NEG, 1).empty());
    EXPECT_TRUE(Build(*obf, SEGMENT_NEG, 0).empty());
}

}  // namespace
