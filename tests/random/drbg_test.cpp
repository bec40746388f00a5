// The two mechanisms against NIST's known answers, the request envelope
// (piece split, reseed interval) and the CTR counter arithmetic.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "random/drbg.h"
#include "support/vector_file.h"

namespace kestrel::random {
namespace {

using testing::FromHex;
using testing::ReadVectorFile;
using testing::ToHex;

// Optional inputs that a record doesn't list become empty vectors, which lets the caller pass
// every field without testing for it first.
std::vector<uint8_t> Field(const testing::VectorRecord &r, const std::string &key)
{
    return r.has(key) ? FromHex(r.at(key)) : std::vector<uint8_t>{};
}

TEST(Drbg, MatchesNistKnownAnswers)
{
    const auto records = ReadVectorFile(std::string(KESTREL_VECTORS_DIR) + "/drbg_cavp.txt");
    // Without this check an empty record list would skip the loop.
    ASSERT_FALSE(records.empty());
    int hashCases = 0;
    int ctrCases = 0;
    for (const auto &r : records) {
        SCOPED_TRACE("drbg_cavp.txt line " + std::to_string(r.line) + " [" + r.section + "]");
        const auto entropy = Field(r, "EntropyInput");
        const auto pers = Field(r, "PersonalizationString");
        const auto add1 = Field(r, "AdditionalInput1");
        const auto add2 = Field(r, "AdditionalInput2");
        const auto expected = Field(r, "ReturnedBits");
        std::vector<uint8_t> out(expected.size());

        // Both objects are new for each record, so no state passes from one record to the next.
        // Instantiation differs, since only the hash mechanism takes a nonce; after it, the shared
        // base pointer serves both.
        HashDrbg hash;
        CtrDrbg ctr;
        Drbg *drbg = nullptr;
        if (r.section == "SHA-256 Hash_DRBG") {
            ASSERT_EQ(hash.Instantiate(entropy, Field(r, "Nonce"), pers), KESTREL_OK);
            drbg = &hash;
            ++hashCases;
        } else if (r.section == "AES-128 CTR_DRBG no df") {
            ASSERT_EQ(ctr.Instantiate(entropy, pers), KESTREL_OK);
            drbg = &ctr;
            ++ctrCases;
        } else {
            FAIL() << "unknown section";
        }
        // The reseed comes before the first generate call, and only for records that supply
        // entropy for it.
        if (r.has("EntropyInputReseed")) {
            ASSERT_EQ(drbg->Reseed(Field(r, "EntropyInputReseed"), Field(r, "AdditionalInputReseed")), KESTREL_OK);
        }
        // Both calls write to the same buffer, and the second overwrites the first. The expected
        // bits are those of the second call, so they also depend on the state the first one left
        // behind.
        ASSERT_EQ(drbg->Generate(out, add1), KESTREL_OK);
        ASSERT_EQ(drbg->Generate(out, add2), KESTREL_OK);
        EXPECT_EQ(ToHex(out), ToHex(expected));
    }
    // Each section must have appeared at least once, or one mechanism could go untested without
    // notice.
    EXPECT_GT(hashCases, 0);
    EXPECT_GT(ctrCases, 0);
}

// Fixed inputs for the envelope tests: a Hash_DRBG seed and a CTR_DRBG seed
// with additional inputs each mechanism accepts.
struct Mechanism {
    const char *name;
    // Make also uses this length to choose the mechanism, so the CTR row must keep it equal to
    // kCtrSeedLen and the hash row must not.
    size_t seedLen;
    size_t addInLen;
};
constexpr Mechanism kMechanisms[] = {{"Hash_DRBG", 64, 40}, {"CTR_DRBG", 32, 32}};

// Bytes count up from start and wrap at 256. Pattern(40, 0x40) runs from 0x40 to 0x67.
std::vector<uint8_t> Pattern(size_t n, uint8_t start)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(start + i);
    }
    return v;
}

// Instantiates drbg the way the seeded stream does.
int32_t InstantiateFromSeed(Drbg &drbg, std::span<const uint8_t> seed)
{
    // The hash mechanism gets the seed twice, as entropy and as nonce. Anything else must be a
    // CtrDrbg, as the reference cast below throws on another type.
    if (auto *h = dynamic_cast<HashDrbg *>(&drbg)) {
        return h->Instantiate(seed, seed, {});
    }
    return dynamic_cast<CtrDrbg &>(drbg).Instantiate(seed, {});
}

// interval is the number of generate calls allowed before a reseed is due. Tests pass a small one
// to reach that point quickly.
std::unique_ptr<Drbg> Make(const Mechanism &m, uint64_t interval = kReseedInterval)
{
    if (m.seedLen == kCtrSeedLen) {
        return std::make_unique<CtrDrbg>(interval);
    }
    return std::make_unique<HashDrbg>(interval);
}

TEST(Drbg, RequestAboveOnePieceIsTwoGenerateCallsWithFullAdditionalInput)
{
    for (const Mechanism &m : kMechanisms) {
        SCOPED_TRACE(m.name);
        const auto seed = Pattern(m.seedLen, 0);
        const auto addIn = Pattern(m.addInLen, 0x40);

        // One byte more than a single call may return forces a split into kMaxRequestBytes and 1.
        std::vector<uint8_t> whole(kMaxRequestBytes + 1);
        ASSERT_EQ(SeededBytes(seed, addIn, whole), KESTREL_OK);

        auto drbg = Make(m);
        ASSERT_EQ(InstantiateFromSeed(*drbg, seed), KESTREL_OK);
        std::vector<uint8_t> pieces(kMaxRequestBytes + 1);
        ASSERT_EQ(drbg->Generate(std::span(pieces).first(kMaxRequestBytes), addIn), KESTREL_OK);
        // The last byte needs its own call with the additional input repeated. Dropping the input
        // here, or reading one byte further from the first call, would give a different final
        // byte.
        ASSERT_EQ(drbg->Generate(std::span(pieces).last(1), addIn), KESTREL_OK);
        EXPECT_EQ(whole, pieces);
    }
}

TEST(Drbg, ExhaustedIntervalReseedsWithAdditionalInputThenGeneratesWithout)
{
    // Five pieces at an interval of 3 cross the limit once: three calls before the reseed and two
    // after it.
    constexpr uint64_t kInterval = 3;
    constexpr size_t kPieces = 5;
    for (const Mechanism &m : kMechanisms) {
        SCOPED_TRACE(m.name);
        const auto seed = Pattern(m.seedLen, 0);
        const auto addIn = Pattern(m.addInLen, 0x40);

        auto drbg = Make(m, kInterval);
        ASSERT_EQ(InstantiateFromSeed(*drbg, seed), KESTREL_OK);
        std::vector<uint8_t> got(kPieces * kMaxRequestBytes);
        int reseeds = 0;
        // The callback supplies the entropy when a reseed is due. It uses the original seed again,
        // so the reference below can repeat the step exactly, and its status goes back to
        // GenerateRequest.
        ASSERT_EQ(GenerateRequest(*drbg, got, addIn,
                                  [&](Drbg &d, std::span<const uint8_t> in) {
                                      ++reseeds;
                                      return d.Reseed(seed, in);
                                  }),
                  KESTREL_OK);
        EXPECT_EQ(reseeds, 1);

        // Calls 1-3 with addIn; before call 4 a reseed with addIn, call 4
        // without it; call 5 (counter 2 again) with addIn.
        auto ref = Make(m);
        // The reference keeps the default interval, so it doesn't ask for a reseed at this point
        // and the sequence is spelled out by hand.
        ASSERT_EQ(InstantiateFromSeed(*ref, seed), KESTREL_OK);
        std::vector<uint8_t> want(got.size());
        auto piece = [&](size_t i) { return std::span(want).subspan(i * kMaxRequestBytes, kMaxRequestBytes); };
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(ref->Generate(piece(i), addIn), KESTREL_OK);
        }
        ASSERT_EQ(ref->Reseed(seed, addIn), KESTREL_OK);
        // The reseed has already absorbed the additional input, so this one call goes without it.
        ASSERT_EQ(ref->Generate(piece(3), {}), KESTREL_OK);
        ASSERT_EQ(ref->Generate(piece(4), addIn), KESTREL_OK);
        EXPECT_TRUE(got == want);
    }
}

TEST(Drbg, TenThousandGenerateCallsThenReseedRequired)
{
    for (const Mechanism &m : kMechanisms) {
        SCOPED_TRACE(m.name);
        const auto seed = Pattern(m.seedLen, 0);
        auto drbg = Make(m);
        ASSERT_EQ(InstantiateFromSeed(*drbg, seed), KESTREL_OK);
        // The limit counts calls, not bytes, so one byte per request is enough to reach it.
        uint8_t byte = 0;
        for (uint64_t call = 1; call <= kReseedInterval; ++call) {
            ASSERT_EQ(drbg->Generate({&byte, 1}, {}), KESTREL_OK) << "call " << call;
        }
        // The call after the last allowed one must report that a reseed is due. Reseeding then
        // restarts the count, and the same request succeeds.
        EXPECT_EQ(drbg->Generate({&byte, 1}, {}), kStatusReseedRequired);
        ASSERT_EQ(drbg->Reseed(seed, {}), KESTREL_OK);
        EXPECT_EQ(drbg->Generate({&byte, 1}, {}), KESTREL_OK);
    }
}

TEST(Drbg, UninstantiatedInstanceRefusesToGenerate)
{
    const auto seed = Pattern(64, 0);
    HashDrbg hash;
    // Instantiating first shows that the later refusals come from Uninstantiate and not from an
    // object that was never set up.
    ASSERT_EQ(hash.Instantiate(seed, seed, {}), KESTREL_OK);
    hash.Uninstantiate();
    uint8_t byte = 0;
    EXPECT_NE(hash.Generate({&byte, 1}, {}), KESTREL_OK);
    // A reseed can't bring the object back; it needs a state to work on.
    EXPECT_NE(hash.Reseed(seed, {}), KESTREL_OK);
}

// The CTR counter is the whole 128-bit block: V + 1 .. V + 4 across the
// wrap from 2^128 - 1 to 0, checked block by block with AES-128-ECB.
TEST(Drbg, CtrKeystreamCarriesAcrossAll128Bits)
{
    const auto key = Pattern(16, 0x10);
    // The block is big-endian, so fifteen bytes of 0xFF and a last byte of 0xFE are 2^128 - 2. The
    // start is copied because the keystream call advances v.
    std::array<uint8_t, 16> v;
    v.fill(0xFF);
    v[15] = 0xFE;
    const std::array<uint8_t, 16> start = v;

    EvpCipherPtr ctr(EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr));
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    ASSERT_TRUE(ctr && ctx);
    std::vector<uint8_t> stream(4 * 16 - 3);  // last block cut short
    ASSERT_TRUE(AesCtrKeystream(ctx.get(), ctr.get(), key.data(), v, stream));

    std::array<uint8_t, 16> want_v{};
    // The 61 bytes use four counter values, since the shortened last block still consumes a whole
    // one.
    want_v[15] = 2;  // 2^128 - 2 + 4
    EXPECT_EQ(ToHex(v.data(), 16), ToHex(want_v.data(), 16));

    EvpCipherCtxPtr ecb(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_EncryptInit_ex2(ecb.get(), EVP_aes_128_ecb(), key.data(), nullptr, nullptr), 1);
    // The input is whole blocks, so padding is off and 64 bytes in give 64 bytes out.
    EVP_CIPHER_CTX_set_padding(ecb.get(), 0);
    std::vector<uint8_t> counters;
    std::array<uint8_t, 16> c = start;
    // Each pass adds one before storing the block. The inner loop moves to the next higher byte
    // only while a byte wraps to 0. The stored counters are all 0xFF, then 0, 1 and 2.
    for (int b = 0; b < 4; ++b) {
        for (int i = 15; i >= 0 && ++c[i] == 0; --i) {
        }
        counters.insert(counters.end(), c.begin(), c.end());
    }
    std::vector<uint8_t> want(counters.size());
    int n = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ecb.get(), want.data(), &n, counters.data(), static_cast<int>(counters.size())), 1);
    // Cut from 64 to 61 bytes to match the shortened stream.
    want.resize(stream.size());
    EXPECT_EQ(ToHex(stream), ToHex(want));
}

}  // namespace
}  // namespace kestrel::random
