// Obfuscation dictionaries: the tables against the seeded permutation, the
// reserved-key step against a plain linear search, and every refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "dict/internal.h"
#include "dict/dict_test_util.h"
#include "kestrel/dict.h"

namespace kestrel::dict::test {
namespace {

// The reserved-key step done the straightforward way: search the list from
// the start for each key. The indexed version must give the same list.
std::vector<uint32_t> PinByLinearSearch(std::vector<uint32_t> perm, const std::vector<uint32_t> &reserved)
{
    // Keys are handled in list order, each on the result of the one before, so the order of the
    // list can change the outcome. Keys outside the table are skipped.
    for (const uint32_t k : reserved) {
        if (k >= perm.size()) {
            continue;
        }
        size_t j = 0;
        // Needs no bound: perm holds each value below its size once, and the swaps keep it that
        // way, so k is always found.
        while (perm[j] != k) {
            ++j;
        }
        // Swaps two entries: the value standing at k moves to where k was found, then k takes its
        // own place. If k is already in place (j == k), nothing changes.
        perm[j] = perm[k];
        perm[k] = k;
    }
    return perm;
}

// Runs the real PinReservedKeys, which needs the inverse of perm next to it and updates both in
// place. Checking the inverse afterwards matters, because a stale index could still give a correct
// list for the keys tried.
std::vector<uint32_t> PinByIndex(std::vector<uint32_t> perm, const std::vector<uint32_t> &reserved)
{
    std::vector<uint32_t> inverse(perm.size());
    for (uint32_t i = 0; i < perm.size(); ++i) {
        inverse[perm[i]] = i;
    }
    PinReservedKeys(perm, inverse, reserved);
    for (uint32_t i = 0; i < perm.size(); ++i) {
        EXPECT_EQ(inverse[perm[i]], i) << "index out of step at " << i;
    }
    return perm;
}

// The defaulted comparison covers both directions, so a test that compares two snapshots notices a
// change in either table.
struct Tables {
    std::vector<uint32_t> obf;
    std::vector<uint32_t> deObf;
    bool operator==(const Tables &) const = default;
};

// Reads both tables through the exported lookups, up to key n-1.
Tables ReadTables(uint32_t n)
{
    Tables t;
    for (uint32_t k = 0; k < n; ++k) {
        t.obf.push_back(GetObfDictValueByKey(k));
        t.deObf.push_back(GetDeObfDictValueByKey(k));
    }
    return t;
}

TEST(ReservedKeys, WorkedExampleSwapsTheKeyIntoPlace)
{
    // Key 1 stands at index 3 and index 1 holds 0. The swap puts 0 at index 3 and 1 at index 1,
    // giving {2, 1, 3, 0}.
    EXPECT_EQ(PinByIndex({2, 0, 3, 1}, {1}), (std::vector<uint32_t>{2, 1, 3, 0}));
}

TEST(ReservedKeys, IndexedPinningEqualsLinearSearch)
{
    const Bytes addIn({});
    struct Case {
        const char *name;
        uint32_t n;
        std::vector<uint32_t> reserved;
    };
    // Reserving every key must end in the identity. Going down from 299 to 0 keeps the pinning
    // order apart from the table order.
    std::vector<uint32_t> every(300);
    for (uint32_t i = 0; i < every.size(); ++i) {
        every[i] = static_cast<uint32_t>(every.size() - 1 - i);
    }
    std::vector<uint32_t> chain;  // keys that displace each other in turn
    for (uint32_t i = 0; i < 200; ++i) {
        // 37 and 211 share no factor, so the 200 keys are distinct but jump around the table: 0,
        // 37, 74, 111, 148, 185, 11 and so on.
        chain.push_back((i * 37) % 211);
    }
    // The cases sit on the edges: with 50 entries, 49 is the last valid key and 50 the first one
    // skipped. In the table of size one, 0 is already in place and 1 is out of range.
    const Case cases[] = {
        {"single", 10, {3}},
        {"repeated", 50, {7, 7, 12, 7, 12}},
        {"out of range mixed in", 50, {50, 3, 4000000000u, 49, 51, 0}},
        {"every key, descending", 300, every},
        {"chain", 211, chain},
        {"size one", 1, {0, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Eight seeds give each case different starting permutations, so agreement does not rest
        // on one lucky layout.
        for (uint8_t salt = 0; salt < 8; ++salt) {
            const Bytes seed(Pattern(48, salt));
            const std::vector<uint32_t> perm = DrawPermutation(seed, addIn, c.n);
            // DrawPermutation returns an empty list when the draw fails, and this stops such a
            // list from reaching the comparison.
            ASSERT_EQ(perm.size(), c.n);
            EXPECT_EQ(PinByIndex(perm, c.reserved), PinByLinearSearch(perm, c.reserved));
        }
    }
}

TEST(DictGeneration, TablesFollowTheSeededPermutationAndInvertEachOther)
{
    struct Case {
        const char *name;
        size_t seedLen;
        uint32_t n;
        std::vector<uint32_t> reserved;
    };
    // The seed length picks the random generator, so both 48 and 32 bytes are covered. 152064
    // entries check a large table, 1 the smallest.
    const Case cases[] = {
        {"hash seed, no reserved keys", 48, 152064, {}},
        {"counter seed, no reserved keys", 32, 4099, {}},
        {"reserved keys with repeats and out-of-range ones",
         48,
         20000,
         {0, 1, 2, 19999, 5, 5, 20000, 4000000000u, 151643, 17, 0}},
        {"size one", 32, 1, {0}},
    };
    const Bytes addIn(Pattern(13, 99));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes seed(Pattern(c.seedLen, 1));
        ASSERT_EQ(GenerateObfAndDeObfDict(seed.get(), addIn.get(), c.reserved.data(), c.reserved.size(), c.n), 0);

        const std::vector<uint32_t> expected = PinByLinearSearch(DrawPermutation(seed, addIn, c.n), c.reserved);
        ASSERT_EQ(expected.size(), c.n);
        const Tables t = ReadTables(c.n);
        EXPECT_EQ(t.deObf, expected);
        // Both directions are checked, so each table undoes the other for every key below n.
        for (uint32_t k = 0; k < c.n; ++k) {
            ASSERT_EQ(t.obf[t.deObf[k]], k) << "key " << k;
            ASSERT_EQ(t.deObf[t.obf[k]], k) << "key " << k;
        }
        for (const uint32_t k : c.reserved) {
            if (k < c.n) {
                EXPECT_EQ(t.obf[k], k);
                EXPECT_EQ(t.deObf[k], k);
            }
        }
        // Keys at or past the size come back unchanged, including n itself and the largest 32-bit
        // value.
        for (const uint32_t k : {c.n, c.n + 1, std::numeric_limits<uint32_t>::max()}) {
            EXPECT_EQ(GetObfDictValueByKey(k), k);
            EXPECT_EQ(GetDeObfDictValueByKey(k), k);
        }
    }
}

TEST(DictGeneration, NullReservedListPinsNothing)
{
    const Bytes seed(Pattern(48, 2));
    const Bytes addIn({});
    const uint32_t n = 500;
    const std::vector<uint32_t> keys{1, 2, 3};
    // There are two ways to pass no list: a valid pointer with count 0, and below it a null
    // pointer with count 3. Both must give the plain drawn permutation.
    ASSERT_EQ(GenerateObfAndDeObfDict(seed.get(), addIn.get(), keys.data(), 0, n), 0);
    const Tables zeroCount = ReadTables(n);
    ASSERT_EQ(GenerateObfAndDeObfDict(seed.get(), addIn.get(), nullptr, keys.size(), n), 0);
    EXPECT_EQ(ReadTables(n), zeroCount);
    EXPECT_EQ(zeroCount.deObf, DrawPermutation(seed, addIn, n));
}

TEST(DictGeneration, AdditionalInputChangesThePermutation)
{
    const Bytes seed(Pattern(48, 3));
    const Bytes addInA(Pattern(8, 1));
    const Bytes addInB(Pattern(8, 2));
    const uint32_t n = 1000;
    ASSERT_EQ(GenerateObfAndDeObfDict(seed.get(), addInA.get(), nullptr, 0, n), 0);
    const Tables a = ReadTables(n);
    ASSERT_EQ(GenerateObfAndDeObfDict(seed.get(), addInB.get(), nullptr, 0, n), 0);
    // The seed is the same in both runs, so a difference can only come from the additional input.
    EXPECT_NE(ReadTables(n), a);
}

TEST(DictGeneration, SmallerRegenerationLeavesNothingBehind)
{
    const Bytes seed(Pattern(48, 4));
    const Bytes addIn({});
    ASSERT_EQ(GenerateObfAndDeObfDict(seed.get(), addIn.get(), nullptr, 0, 5000), 0);
    ASSERT_EQ(GenerateObfAndDeObfDict(seed.get(), addIn.get(), nullptr, 0, 10), 0);
    const std::vector<uint32_t> small = DrawPermutation(seed, addIn, 10);
    for (uint32_t k = 0; k < 10; ++k) {
        EXPECT_EQ(GetDeObfDictValueByKey(k), small[k]);
    }
    // Keys 10 to 4999 had entries in the first table. After the smaller generation they must read
    // as the identity again.
    for (uint32_t k = 10; k < 5000; ++k) {
        ASSERT_EQ(GetObfDictValueByKey(k), k) << "stale entry " << k;
        ASSERT_EQ(GetDeObfDictValueByKey(k), k) << "stale entry " << k;
    }
}

// Error paths: each call below must return -1 and leave the dictionaries of
// the last successful generation in place.
TEST(DictGeneration, FailedGenerationKeepsThePreviousDictionaries)
{
    const Bytes seed(Pattern(48, 5));
    const Bytes addIn(Pattern(4, 5));
    const Bytes shortSeed(Pattern(16, 5));
    const Bytes counterSeed(Pattern(32, 5));
    const Bytes longAddIn(Pattern(33, 5));
    // A record that claims 5 bytes but has a null data pointer, unlike a null record.
    const ByteBuf dangling{nullptr, 5};
    const uint32_t n = 777;
    ASSERT_EQ(GenerateObfAndDeObfDict(seed.get(), addIn.get(), nullptr, 0, n), 0);
    // Reads five keys past the table, so the comparison also covers the identity range beyond 777.
    const Tables before = ReadTables(n + 5);

    struct Case {
        const char *name;
        const ByteBuf *seed;
        const ByteBuf *addIn;
        uint64_t dictSize;
    };
    // 4 * 2^29 is exactly 2^31, the first size refused for its byte count. The largest 64-bit size
    // would look like a 32-bit one if it were cut down before the check. The 33-byte additional
    // input is one byte longer than its 32-byte seed.
    const Case cases[] = {
        {"size 0", seed.get(), addIn.get(), 0},
        {"4*size reaches 2^31", seed.get(), addIn.get(), uint64_t{1} << 29},
        {"size beyond 32 bits", seed.get(), addIn.get(), std::numeric_limits<uint64_t>::max()},
        {"seed refused by the generator", shortSeed.get(), addIn.get(), 10},
        {"additional input too long for the seed", counterSeed.get(), longAddIn.get(), 10},
        {"null seed", nullptr, addIn.get(), 10},
        {"null additional input", seed.get(), nullptr, 10},
        {"seed without data", &dangling, addIn.get(), 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GenerateObfAndDeObfDict(c.seed, c.addIn, nullptr, 0, c.dictSize), -1);
        // Compared after each refused call, so the case that damaged the tables is the one named
        // in the trace.
        EXPECT_EQ(ReadTables(n + 5), before);
    }
}

}  // namespace
}  // namespace kestrel::dict::test
