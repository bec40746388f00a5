// Small builders shared by the obfuscator tests: a fixed seed, a
// configuration, operation records and an owning object pointer.
#ifndef KESTREL_TESTS_OBFUSCATOR_FIXTURE_H
#define KESTREL_TESTS_OBFUSCATOR_FIXTURE_H

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "kestrel/obfuscation.h"

namespace obftest {

// 64 bytes: the Hash_DRBG path. Bytes 0..63 give a seed no test depends on
// by value; the reference lists are computed from the same bytes.
inline std::vector<uint8_t> Seed(size_t len = 64)
{
    std::vector<uint8_t> seed(len);
    std::iota(seed.begin(), seed.end(), uint8_t{7});
    return seed;
}

inline ObfConfig Config(bool obfuscate = true)
{
    ObfConfig c{};
    c.colNum = 8;
    c.rowNum = 4;
    c.moeColNum = 4;
    c.segmentLen = 4;
    c.vlColNum = 4;
    c.blockNum = 2;
    c.shuffleRatio = 0.5;
    c.isObfuscate = obfuscate ? 1 : 0;
    return c;
}

// The list lengths a suite works with; everything else as Config().
struct Lengths {
    uint32_t rowNum;
    uint32_t colNum;
    uint32_t blockNum;
    uint32_t segmentLen;
    uint32_t moeColNum;
    uint32_t vlColNum;
};

inline ObfConfig ConfigWith(bool obfuscate, const Lengths &l)
{
    ObfConfig c = Config(obfuscate);
    c.rowNum = l.rowNum;
    c.colNum = l.colNum;
    c.blockNum = l.blockNum;
    c.segmentLen = l.segmentLen;
    c.moeColNum = l.moeColNum;
    c.vlColNum = l.vlColNum;
    return c;
}

inline ObfOperation Op(uint32_t kind, const std::vector<uint32_t> &dims, int32_t axis, int32_t customLen = 0,
                       int32_t startIdx = 0, uint32_t dataType = 1)
{
    ObfOperation op{};
    op.obfType = kind;
    op.axis = axis;
    op.startIdx = startIdx;
    op.customLen = customLen;
    op.dimNum = static_cast<int32_t>(dims.size());
    int i = 0;
    for (uint32_t d : dims) {
        op.dims[i++] = d;
    }
    op.dataType = dataType;
    return op;
}

struct Destroy {
    void operator()(WeightObfuscator *p) const { DestroyWeightObfuscator(p); }
};
using Obfuscator = std::unique_ptr<WeightObfuscator, Destroy>;

inline Obfuscator Make(const ObfConfig &config, const std::vector<uint8_t> &seed = Seed())
{
    return Obfuscator(CreateWeightObfuscator(seed.data(), static_cast<uint32_t>(seed.size()), &config));
}

// Distinct byte values 0, 1, 2, ... so that every moved byte is visible.
inline std::vector<uint8_t> Tensor(size_t bytes)
{
    std::vector<uint8_t> t(bytes);
    std::iota(t.begin(), t.end(), uint8_t{0});
    return t;
}

// The exported seeded permutation of count elements for seed, no
// additional input: the reference for every permutation list.
inline std::vector<uint32_t> SeededList(std::vector<uint8_t> seed, uint64_t count)
{
    ByteBuf s{seed.data(), static_cast<uint32_t>(seed.size())};
    ByteBuf none{nullptr, 0};
    std::vector<uint32_t> list(count);
    if (GeneraterRandomSeedsList(&s, &none, count, &list) != 0) {
        list.clear();
    }
    return list;
}

inline std::vector<uint32_t> Identity(uint32_t n)
{
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), 0U);
    return v;
}

}  // namespace obftest

#endif  // KESTREL_TESTS_OBFUSCATOR_FIXTURE_H
