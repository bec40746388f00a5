// Known answers for the dictionaries and the patch/channel permutations. The
// values were computed apart from this code, from the stream bytes up, and
// are the format itself: tables and tensors obfuscated by older builds must
// keep decoding. Never regenerate them to make the test pass.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dict/dict_test_util.h"
#include "kestrel/dict.h"

namespace kestrel::dict::test {
namespace {

std::string Sha256Hex(const void *data, size_t len)
{
    uint8_t digest[32];
    EXPECT_EQ(EVP_Digest(data, len, digest, nullptr, EVP_sha256(), nullptr), 1);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string Hex(const std::vector<uint8_t> &v)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : v) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// 32 bytes run one generator, 48 the other.
struct Seeds {
    const char *name;
    size_t seedLen;
    uint8_t seedSalt;
    size_t addInLen;  // 0: no additional input
};
constexpr Seeds kCtr{"32-byte seed, no addIn", 32, 1, 0};
constexpr Seeds kHash{"48-byte seed, 6-byte addIn", 48, 2, 6};

struct Records {
    explicit Records(const Seeds &s) : seed(Pattern(s.seedLen, s.seedSalt)), addIn(Pattern(s.addInLen, 3)) {}
    Bytes seed;
    Bytes addIn;
};

TEST(DictKnownAnswers, SmallTablesWithReservedKeys)
{
    // The unreserved permutations of size 7 are [4,3,5,1,2,6,0] (kCtr) and
    // [3,0,1,2,6,5,4] (kHash). Pinning a key moves the value it displaces,
    // which can land another key in place ("5, 3, 5": 1 ends up fixed).
    struct Case {
        const char *name;
        Seeds seeds;
        std::vector<uint32_t> reserved;
        std::vector<uint32_t> deObf;
    };
    const Case cases[] = {
        {"none", kCtr, {}, {4, 3, 5, 1, 2, 6, 0}},
        {"0 and 5", kCtr, {0, 5}, {0, 3, 6, 1, 2, 5, 4}},
        {"5, 3, 5", kCtr, {5, 3, 5}, {4, 1, 6, 3, 2, 5, 0}},
        {"none", kHash, {}, {3, 0, 1, 2, 6, 5, 4}},
        {"2, 1, out of range, 2", kHash, {2, 1, 9, 2}, {3, 1, 2, 0, 6, 5, 4}},
        {"chain 0, 1, 2", kHash, {0, 1, 2}, {0, 1, 2, 3, 6, 5, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.seeds.name) + ", reserved " + c.name);
        const Records r(c.seeds);
        ASSERT_EQ(GenerateObfAndDeObfDict(r.seed.get(), r.addIn.get(), c.reserved.data(), c.reserved.size(), 7), 0);
        for (uint32_t k = 0; k < 7; ++k) {
            EXPECT_EQ(GetDeObfDictValueByKey(k), c.deObf[k]) << "key " << k;
            EXPECT_EQ(GetObfDictValueByKey(c.deObf[k]), k) << "key " << k;
        }
    }
}

TEST(DictKnownAnswers, VocabularySizeTableDigest)
{
    // 2000 reserved keys (i * 7919) % 152100: in range, out of range and
    // repeated ones mixed. Digest of the de-obfuscation table as
    // little-endian 32-bit words.
    constexpr uint32_t kSize = 152064;
    std::vector<uint32_t> reserved;
    for (uint32_t i = 0; i < 2000; ++i) {
        reserved.push_back((i * 7919) % 152100);
    }
    struct Case {
        Seeds seeds;
        const char *sha256;
    };
    const Case cases[] = {
        {kCtr, "0f06276616f8542ab82444a8ba36ce5b162b5a29c322745e3e3f0947817fa440"},
        {kHash, "c82c46ffd99b454e55437d15f54f52aafce30e2775fca593dfb0d3ac07a048a5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seeds.name);
        const Records r(c.seeds);
        ASSERT_EQ(GenerateObfAndDeObfDict(r.seed.get(), r.addIn.get(), reserved.data(), reserved.size(), kSize), 0);
        std::vector<uint8_t> bytes;
        for (uint32_t k = 0; k < kSize; ++k) {
            const uint32_t v = GetDeObfDictValueByKey(k);
            for (int b = 0; b < 4; ++b) {
                bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
            }
        }
        EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), c.sha256);
    }
}

TEST(PermuteKnownAnswers, AppliedTensors)
{
    // kHash with patchNum 7: patch permutation [3,0,1,2,6,5,4], channel
    // permutation [2,0,1].
    const Records r(kHash);
    ASSERT_EQ(GeneratePatchAndChannelPermute(r.seed.get(), r.addIn.get(), 7), 0);

    struct Case {
        const char *name;
        PermuteShape shape;
        bool digest;       // want is the SHA-256 of the tensor, not the tensor
        const char *want;  // hex
    };
    const Case cases[] = {
        {"bytes, 3 channels",
         {3, 1, 2, 7, 1},
         false,
         "1f1c1d1e22212026232425292827030001020605040a0708090d0c0b110e0f10141312181516171b1a19"},
        // Channel 0's source (2) lies beyond the tensor: its rows stay, permuted.
        {"bytes, 2 channels", {2, 1, 2, 7, 1}, false, "030001020605040a0708090d0c0b030001020605040a0708090d0c0b"},
        {"4-byte elements", {3, 2, 1, 7, 4}, true, "ed066c83feaf218025e5c3bbcb8581b0a02aae4e745fb1822144e75ccd990277"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PermuteShape &s = c.shape;
        const size_t elems = size_t(s.channelNum) * s.dim1 * s.dim2 * s.patchNum;
        std::vector<uint8_t> t;
        for (size_t e = 0; e < elems; ++e) {
            if (s.elemSize == 1) {
                t.push_back(static_cast<uint8_t>(e));
            } else {
                // Element e holds e in its three low bytes and e % 3 above.
                const uint32_t v = 0x01000000u * (e % 3) + 0x010101u * static_cast<uint32_t>(e);
                for (int b = 0; b < 4; ++b) {
                    t.push_back(static_cast<uint8_t>(v >> (8 * b)));
                }
            }
        }
        ASSERT_EQ(ApplyPatchAndChannelPermuteEx(t.data(), &s), 0);
        EXPECT_EQ(c.digest ? Sha256Hex(t.data(), t.size()) : Hex(t), c.want);
    }
}

TEST(PermuteKnownAnswers, PatchPermutationDigest)
{
    // patchNum 1024 from kHash; the channel permutation stays [2,0,1], so
    // channel 1 of a tensor whose elements hold their own index reads back
    // the patch permutation. Digest of it as little-endian 32-bit words.
    const Records r(kHash);
    ASSERT_EQ(GeneratePatchAndChannelPermute(r.seed.get(), r.addIn.get(), 1024), 0);
    const PermuteShape s{3, 1, 1, 1024, 4};
    std::vector<uint8_t> t;
    for (uint32_t e = 0; e < 3 * 1024; ++e) {
        for (int b = 0; b < 4; ++b) {
            t.push_back(static_cast<uint8_t>(e >> (8 * b)));
        }
    }
    ASSERT_EQ(ApplyPatchAndChannelPermuteEx(t.data(), &s), 0);
    EXPECT_EQ(Sha256Hex(t.data() + 4 * 1024, 4 * 1024),
              "8ba54c7ef96d8a6e068c326eda7f5316a74c2bb00e10a7906bbfbcad09088582");
}

}  // namespace
}  // namespace kestrel::dict::test
