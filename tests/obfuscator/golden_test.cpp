// Format stability: the obfuscated bytes of every kind and element size for
// a fixed seed, configuration and tensor, as SHA-256 values recorded in
// tests/data/obfuscation_golden.txt. A change here means models obfuscated by
// earlier builds can no longer be restored.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "obfuscator/fixture.h"
#include "obfuscator/transforms.h"

namespace {

using obftest::Op;

// Byte i is (i * 37 + 11) mod 256, so a seed starts 11, 48, 85, 122, and the 32-byte seed is a
// prefix of the 64-byte one. The recorded digests depend on this formula.
std::vector<uint8_t> GoldenSeed(size_t len)
{
    std::vector<uint8_t> seed(len);
    for (size_t i = 0; i < len; ++i)
        seed[i] = static_cast<uint8_t>(i * 37 + 11);
    return seed;
}

// ObfConfig refers to this array through a bare pointer, so it needs static storage to outlive the
// function that fills the configuration.
const uint32_t kWhite[] = {3, 0};

ObfConfig GoldenConfig()
{
    ObfConfig c{};
    c.rowNum = 8;
    c.colNum = 12;
    c.moeColNum = 6;
    c.segmentLen = 8;
    c.vlColNum = 4;
    c.blockNum = 3;
    c.shuffleRatio = 0.5;
    c.isObfuscate = 1;
    c.whiteSet = const_cast<uint32_t *>(kWhite);
    // Must stay equal to the number of entries in kWhite, since the pointer carries no length.
    c.whiteSetNum = 2;
    return c;
}

// The name is the first half of the lookup key, so renaming a case orphans its recorded lines.
struct GoldenCase {
    const char *name;
    ObfOperation op;
    size_t seedLen;  // 64: Hash_DRBG; 32: CTR_DRBG
};

// Twenty rows, run at three element sizes, need sixty recorded digests. The dataType that Op
// leaves in a row is overwritten by the test.
const GoldenCase kCases[] = {
    {"k0_rows", Op(ROW_SHUFFLE, {8, 5}, 0), 64},
    {"k0_rows_ctr", Op(ROW_SHUFFLE, {8, 5}, 0), 32},
    {"k1_cols", Op(COL_SHUFFLE, {3, 12}, 1), 64},
    {"k1_custom_window", Op(COL_SHUFFLE, {3, 12}, 1, 7, 3), 64},
    {"k2_cols", Op(CUSTOM_COL_SHUFFLE, {3, 12}, 1, 10, 1), 64},
    {"k2_cols_ctr", Op(CUSTOM_COL_SHUFFLE, {3, 12}, 1, 10, 1), 32},
    {"k3_cols", Op(COL_SHUFFLE_ADD_IN, {3, 12}, 1), 64},
    {"k4_cols", Op(MTP_COL_SHUFFLE, {3, 24}, 1), 64},
    {"k5_copy", Op(MUL_MASK, {3, 12}, 1), 64},
    {"k6_copy", Op(MUL_MASK_2, {3, 12}, 1), 64},
    {"k7_cols", Op(COL_SHUFFLE_COEFFICIENT, {3, 12}, 1), 64},
    {"k8_cols", Op(MTP_COL_SHUFFLE_COEFFICIENT, {3, 24}, 1), 64},
    {"k9_cols", Op(SEGMENT_SWITCH, {3, 16}, 1), 64},
    {"k9_cols_ctr", Op(SEGMENT_SWITCH, {3, 16}, 1), 32},
    {"k10_cols", Op(SEGMENT_COL_SHUFFLE, {3, 16}, 1), 64},
    {"k11_cols", Op(SEGMENT_NEG, {3, 16}, 1), 64},
    {"k12_cols", Op(MOE_COL_SHUFFLE, {3, 12}, 1), 64},
    {"k13_tail", Op(RESHAPE_SHUFFLE, {1, 2, 1, 16, 16}, 3, 256), 64},
    {"k14_cols", Op(VL_COL_SHUFFLE, {3, 12}, 1), 64},
    // The 64-byte seed happens to draw the identity for kind 14's list of
    // four; this seed moves the columns, so the gather itself is pinned.
    {"k14_cols_ctr", Op(VL_COL_SHUFFLE, {3, 12}, 1), 32},
};

// Writes the high nibble first in lowercase, so 0x3C becomes "3c". The digests are compared as
// text, so the recorded ones need the same form.
std::string Hex(const uint8_t *bytes, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[bytes[i] >> 4]);
        s.push_back(kDigits[bytes[i] & 15]);
    }
    return s;
}

// Golden lines are "<case> <dataType> <sha256 of the obfuscated bytes>".
std::map<std::string, std::string> ReadGolden()
{
    // The key joins case and data type with one space, as in "k0_rows 3". A file that cannot be
    // opened yields an empty map, which the test rejects, and a repeated key keeps its last
    // digest.
    std::map<std::string, std::string> golden;
    std::ifstream file(KESTREL_TEST_DATA_DIR "/obfuscation_golden.txt");
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string name, dataType, digest;
        fields >> name >> dataType >> digest;
        golden[name + " " + dataType] = digest;
    }
    return golden;
}

// A refused call ends the test, while a differing digest is reported and the loop goes on, so one
// run lists the changed combinations.
TEST(ObfGolden, ObfuscatedBytesMatchTheRecordedDigests)
{
    const std::map<std::string, std::string> golden = ReadGolden();
    ASSERT_FALSE(golden.empty()) << "tests/data/obfuscation_golden.txt is missing or empty";
    const ObfConfig config = GoldenConfig();
    for (const GoldenCase &c : kCases) {
        const obftest::Obfuscator obf = obftest::Make(config, GoldenSeed(c.seedLen));
        for (const uint32_t dataType : {3U, 1U, 0U}) {
            ObfOperation op = c.op;
            op.dataType = dataType;
            const std::string key = std::string(c.name) + " " + std::to_string(dataType);
            SCOPED_TRACE(key);
            // The byte count starts from the element size: shape {8, 5} at dataType 0 gives 4 * 8
            // * 5 = 160.
            uint64_t bytes = kestrel::obf::ElementSize(dataType);
            for (int32_t d = 0; d < op.dimNum; ++d)
                bytes *= op.dims[d];
            std::vector<uint8_t> in(bytes);
            // The input runs 3, 10, 17 and so on. As 7 is odd, 256 consecutive bytes are distinct,
            // so moving them within such a stretch alters the digest.
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = static_cast<uint8_t>(i * 7 + 3);
            std::vector<uint8_t> out(in.size());
            ASSERT_EQ(ApplyWeightObfuscation(obf.get(), in.data(), static_cast<uint32_t>(in.size()), &op, out.data()),
                      0);
            uint8_t digest[SHA256_DIGEST_LENGTH];
            SHA256(out.data(), out.size(), digest);
            const auto it = golden.find(key);
            // The end check comes first, so a missing entry fails without being dereferenced. The
            // message prints key and digest in the field order ReadGolden parses.
            EXPECT_TRUE(it != golden.end() && it->second == Hex(digest, sizeof(digest)))
                << "obfuscated bytes changed; now: " << key << " " << Hex(digest, sizeof(digest));
        }
    }
}

}  // namespace
