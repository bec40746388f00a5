// The exported seeded stream and permutation: known answers, the properties
// callers rely on, and every refusal.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <numeric>
#include <string>
#include <vector>

#include "kestrel/obfuscation.h"
#include "random/stream.h"
#include "support/vector_file.h"

namespace kestrel::random {
namespace {

using testing::FromHex;
using testing::ReadVectorFile;
using testing::ToHex;

// Checks the exported seeded generator and permutation against recorded answers, against shorter
// and longer draws of the same stream, and against a shuffle rebuilt here from the raw bytes.
// Pattern makes repeatable seeds, Buf lends a vector's storage to the record the exported
// functions take, and Stream joins these into one draw that returns an empty vector on refusal.
// Tests that go on to use the bytes therefore check emptiness or size first. A record made by Buf
// is a borrowed view, so its vector must stay alive and unresized until the call returns.
ByteBuf Buf(std::vector<uint8_t> &v)
{
    // data() of an empty vector may or may not be null, so an empty one is pinned to a null
    // pointer with length 0.
    return ByteBuf{v.empty() ? nullptr : v.data(), static_cast<uint32_t>(v.size())};
}

// Bytes count up from start and wrap after 255: Pattern(3, 9) gives 9, 10, 11 and Pattern(7, 0x80)
// ends at 0x86.
std::vector<uint8_t> Pattern(size_t n, uint8_t start = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(start + i);
    }
    return v;
}

// The stream through the exported function; empty on failure.
std::vector<uint8_t> Stream(std::vector<uint8_t> seed, std::vector<uint8_t> addIn, size_t len)
{
    // The seed and additional input came in by value because Buf needs a mutable vector; these
    // copies outlive the call below.
    std::vector<uint8_t> out(len);
    ByteBuf s = Buf(seed);
    ByteBuf a = Buf(addIn);
    ByteBuf o = Buf(out);
    // The status is dropped here; tests that care which refusal it was call GenerateRandomSeeds
    // themselves.
    if (GenerateRandomSeeds(&s, &a, &o) != 0) {
        return {};
    }
    return out;
}

TEST(SeededStream, MatchesKnownStreams)
{
    const auto records = ReadVectorFile(std::string(KESTREL_VECTORS_DIR) + "/seeded_stream.txt");
    ASSERT_FALSE(records.empty());
    for (const auto &r : records) {
        SCOPED_TRACE("seeded_stream.txt line " + std::to_string(r.line));
        const auto out = Stream(FromHex(r.at("seed")), FromHex(r.at("addIn")), std::stoul(r.at("len")));
        // Stops before the comparison below, which would read head.size() bytes from an empty
        // vector.
        ASSERT_FALSE(out.empty());
        const auto head = FromHex(r.at("out"));
        // A record's out may cover just the start of the stream but must not be longer than its
        // len; the digest then covers the whole draw.
        EXPECT_EQ(ToHex(out.data(), head.size()), ToHex(head));
        uint8_t digest[32];
        ASSERT_EQ(EVP_Digest(out.data(), out.size(), digest, nullptr, EVP_sha256(), nullptr), 1);
        EXPECT_EQ(ToHex(digest, sizeof digest), r.at("sha256"));
    }
}

// Seeds on both paths (32 bytes: CTR_DRBG; 33 and 64: Hash_DRBG).
constexpr size_t kSeedLens[] = {32, 33, 64};

TEST(SeededStream, ShorterRequestIsPrefixOfLongerOne)
{
    for (size_t seedLen : kSeedLens) {
        SCOPED_TRACE("seed of " + std::to_string(seedLen));
        const auto seed = Pattern(seedLen);
        const auto addIn = Pattern(7, 0x80);
        // One byte over 65536, the most a NIST DRBG hands out per generate call, so the last byte
        // has to come from a further call.
        const auto whole = Stream(seed, addIn, 65537);
        ASSERT_EQ(whole.size(), 65537u);
        // 31 and 33 are no multiples of the 16-byte AES block, so the cut falls inside a block;
        // 65536 ends right at the per-call limit.
        for (size_t k : {size_t{1}, size_t{31}, size_t{33}, size_t{65536}}) {
            const auto part = Stream(seed, addIn, k);
            ASSERT_EQ(part.size(), k);
            EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin())) << k << " bytes";
        }
    }
}

TEST(SeededStream, EmptyAdditionalInputIsNoAdditionalInput)
{
    for (size_t seedLen : kSeedLens) {
        SCOPED_TRACE("seed of " + std::to_string(seedLen));
        auto seed = Pattern(seedLen);
        std::vector<uint8_t> viaSpan(100);
        // Drawn through the inner function with an empty span, this is the baseline for both
        // pointer forms below.
        ASSERT_EQ(SeededBytes(seed, {}, viaSpan), KESTREL_OK);

        uint8_t dummy = 0xAA;
        // With length 0 the pointer must not matter. Were the 0xAA byte read by mistake, the
        // second draw would differ from the baseline.
        for (uint8_t *data : {static_cast<uint8_t *>(nullptr), &dummy}) {
            std::vector<uint8_t> out(100);
            ByteBuf s = Buf(seed);
            ByteBuf a{data, 0};
            ByteBuf o = Buf(out);
            ASSERT_EQ(GenerateRandomSeeds(&s, &a, &o), 0);
            EXPECT_EQ(out, viaSpan);
        }
        // ... and any additional input changes the stream from its first byte.
        const auto withAddIn = Stream(seed, {0x00}, 100);
        // An empty result would put begin() + 16 past the end of the vector.
        ASSERT_FALSE(withAddIn.empty());
        EXPECT_NE(std::vector<uint8_t>(withAddIn.begin(), withAddIn.begin() + 16),
                  std::vector<uint8_t>(viaSpan.begin(), viaSpan.begin() + 16));
    }
}

// ---- Refusals ----------------------------------------------------------

// Callers learn from LengthsAccepted that a draw gives nothing before they
// pay for one: it must agree with the generator on every boundary.
TEST(SeededStream, LengthsAcceptedAgreesWithTheGenerator)
{
    // Seed and additional input are both cut from this array, so it must be as long as the largest
    // length in the loops, 64.
    const std::vector<uint8_t> bytes(64, 0x5A);
    uint8_t out[16];
    for (const size_t seedLen : {0, 1, 15, 16, 31, 32, 33, 64}) {
        for (const size_t addInLen : {0, 10, 32, 33, 64}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seedLen << " addIn " << addInLen);
            // Any status but KESTREL_OK counts as not drawn. For example 32 with 33 is refused,
            // while 64 with 33 is drawn.
            const bool drawn = SeededBytes({bytes.data(), seedLen}, {bytes.data(), addInLen}, out) == KESTREL_OK;
            EXPECT_EQ(LengthsAccepted(seedLen, addInLen), drawn);
        }
    }
}

TEST(SeededStream, RefusesBadArgumentsWithTheirStatus)
{
    uint8_t seedBytes[64] = {};
    uint8_t addInBytes[33] = {};
    uint8_t outBytes[16] = {};
    struct Case {
        const char *name;
        ByteBuf seed;
        ByteBuf addIn;
        ByteBuf out;
        int32_t status;
    };
    // Seed lengths fall into bands: 0 to 15 bytes give the nonce status, 16 to 31 the entropy
    // status. A null pointer with a nonzero length is a different refusal from an empty seed,
    // which has length 0 and lands in the nonce band.
    const Case cases[] = {
        {"empty output", {seedBytes, 64}, {nullptr, 0}, {outBytes, 0}, KESTREL_SEED_NULL_OR_EMPTY},
        {"null output data", {seedBytes, 64}, {nullptr, 0}, {nullptr, 16}, KESTREL_SEED_NULL_OR_EMPTY},
        {"null addIn data with length", {seedBytes, 64}, {nullptr, 4}, {outBytes, 16}, KESTREL_SEED_NULL_OR_EMPTY},
        {"null seed data with length", {nullptr, 64}, {nullptr, 0}, {outBytes, 16}, KESTREL_SEED_NULL_OR_EMPTY},
        {"empty seed", {nullptr, 0}, {nullptr, 0}, {outBytes, 16}, KESTREL_SEED_NONCE_LENGTH},
        {"seed of 15 bytes", {seedBytes, 15}, {nullptr, 0}, {outBytes, 16}, KESTREL_SEED_NONCE_LENGTH},
        {"seed of 16 bytes", {seedBytes, 16}, {nullptr, 0}, {outBytes, 16}, KESTREL_SEED_ENTROPY_LENGTH},
        {"seed of 31 bytes", {seedBytes, 31}, {nullptr, 0}, {outBytes, 16}, KESTREL_SEED_ENTROPY_LENGTH},
        {"33-byte addIn with 32-byte seed",
         {seedBytes, 32},
         {addInBytes, 33},
         {outBytes, 16},
         KESTREL_SEED_ADDIN_LENGTH},
        // The seed is checked before the output, as the generator's
        // instantiate runs before its generate.
        {"short seed and empty output", {seedBytes, 20}, {nullptr, 0}, {outBytes, 0}, KESTREL_SEED_ENTROPY_LENGTH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuf seed = c.seed;
        ByteBuf addIn = c.addIn;
        ByteBuf out = c.out;
        EXPECT_EQ(GenerateRandomSeeds(&seed, &addIn, &out), c.status);
    }
    // These three records are valid together, so the null record passed in each call below is the
    // sole reason for its refusal.
    ByteBuf seed{seedBytes, 64};
    ByteBuf addIn{nullptr, 0};
    ByteBuf out{outBytes, 16};
    EXPECT_EQ(GenerateRandomSeeds(nullptr, &addIn, &out), KESTREL_SEED_NULL_OR_EMPTY);
    EXPECT_EQ(GenerateRandomSeeds(&seed, nullptr, &out), KESTREL_SEED_NULL_OR_EMPTY);
    EXPECT_EQ(GenerateRandomSeeds(&seed, &addIn, nullptr), KESTREL_SEED_NULL_OR_EMPTY);
}

// The three draws place the limit: 33 bytes fail with a 32-byte seed, pass with a 64-byte one, and
// 32 bytes still pass with the 32-byte seed.
TEST(SeededStream, LongAdditionalInputNeedsTheHashPath)
{
    const auto addIn = Pattern(33);
    EXPECT_TRUE(Stream(Pattern(32), addIn, 16).empty());
    EXPECT_EQ(Stream(Pattern(64), addIn, 16).size(), 16u);
    EXPECT_EQ(Stream(Pattern(32), Pattern(32), 16).size(), 16u);
}

// ---- Words and permutations --------------------------------------------

TEST(SeededWords, ReadsTheStreamAsLittleEndianWords)
{
    const auto seed = Pattern(48);
    const auto addIn = Pattern(3, 9);
    const auto bytes = Stream(seed, addIn, 40);
    std::vector<uint32_t> words;
    ASSERT_EQ(SeededWords(seed, addIn, 10, words), KESTREL_OK);
    ASSERT_EQ(words.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        // The top byte is made unsigned before its shift, because a promoted int would overflow
        // for 0x80 and above. Bytes 01 02 03 04 give 0x04030201.
        const uint32_t want = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                              static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
        EXPECT_EQ(words[i], want) << "word " << i;
    }
    std::vector<uint32_t> kept = {7, 7};
    EXPECT_NE(SeededWords(Pattern(20), addIn, 10, kept), KESTREL_OK);
    EXPECT_NE(SeededWords(seed, addIn, 0, kept), KESTREL_OK);
    // A short seed and a count of 0 both return before the output vector is resized or written.
    EXPECT_EQ(kept, (std::vector<uint32_t>{7, 7}));
}

// Reference shuffle written independently from the stream bytes.
std::vector<uint32_t> ReferenceShuffle(const std::vector<uint8_t> &bytes, size_t count)
{
    // Needs count of at least 1, since count - 1 below would wrap for 0, and at least 4 * count
    // stream bytes.
    std::vector<uint32_t> list(count);
    std::iota(list.begin(), list.end(), 0u);
    // Word i serves position i, so the stream is consumed from its end and word 0 is never used.
    // For count 3, bytes 8 to 11 choose among three places, then bytes 4 to 7 among two.
    for (size_t i = count - 1; i >= 1; --i) {
        const uint32_t w = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                           static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
        std::swap(list[i], list[w % (i + 1)]);
    }
    return list;
}

TEST(SeededPermutation, IsFisherYatesOverTheStreamWords)
{
    for (size_t seedLen : kSeedLens) {
        for (size_t count : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}, size_t{70000}}) {
            SCOPED_TRACE("seed of " + std::to_string(seedLen) + ", count " + std::to_string(count));
            auto seed = Pattern(seedLen);
            std::vector<uint8_t> addIn = {1, 2, 3};
            // The filler shows that the old contents do not matter: the function must lay down 0
            // to count - 1 itself. Count 1 takes no swap and yields {0}, while 70000 needs 280000
            // stream bytes.
            std::vector<uint32_t> list(count, 0xDEAD);
            ByteBuf s = Buf(seed);
            ByteBuf a = Buf(addIn);
            ASSERT_EQ(GeneraterRandomSeedsList(&s, &a, count, &list), 0);
            EXPECT_EQ(list, ReferenceShuffle(Stream(seed, addIn, 4 * count), count));
        }
    }
}

TEST(SeededPermutation, RefusalsLeaveTheListUntouched)
{
    auto seed = Pattern(64);
    auto shortSeed = Pattern(31);
    ByteBuf s = Buf(seed);
    ByteBuf bad = Buf(shortSeed);
    ByteBuf a{nullptr, 0};
    ByteBuf nullData{nullptr, 5};
    struct Case {
        const char *name;
        const ByteBuf *seed;
        const ByteBuf *addIn;
        uint64_t count;
        size_t listSize;
    };
    const Case cases[] = {
        {"count 0", &s, &a, 0, 0},
        {"list longer than count", &s, &a, 3, 4},
        {"list shorter than count", &s, &a, 5, 4},
        // 4 * count at 2^31 and at 2^32 + 4: must not wrap into a short request.
        {"4*count = 2^31", &s, &a, uint64_t{1} << 29, 4},
        {"4*count wraps 32 bits", &s, &a, (uint64_t{1} << 30) + 1, 4},
        {"short seed", &bad, &a, 4, 4},
        {"null seed record", nullptr, &a, 4, 4},
        {"null addIn record", &s, nullptr, 4, 4},
        {"null addIn data with length", &s, &nullData, 4, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> list(c.listSize, 0xDEAD);
        // The list function reports each of these refusals as -1, without the separate statuses of
        // GenerateRandomSeeds.
        EXPECT_EQ(GeneraterRandomSeedsList(c.seed, c.addIn, c.count, &list), -1);
        // Any early start on filling the list with 0, 1, 2 would show up against the filler.
        EXPECT_EQ(list, std::vector<uint32_t>(c.listSize, 0xDEAD));
    }
    EXPECT_EQ(GeneraterRandomSeedsList(&s, &a, 4, nullptr), -1);
}

}  // namespace
}  // namespace kestrel::random
