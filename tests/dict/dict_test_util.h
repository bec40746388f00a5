// Seeds, records and reference permutations shared by the dictionary and
// permutation tests.
#ifndef KESTREL_TESTS_DICT_DICT_TEST_UTIL_H
#define KESTREL_TESTS_DICT_DICT_TEST_UTIL_H

#include <cstdint>
#include <vector>

#include "kestrel/bytebuf.h"
#include "kestrel/obfuscation.h"

namespace kestrel::dict::test {

// Bytes owns a byte vector and a ByteBuf record describing it.
struct Bytes {
    explicit Bytes(std::vector<uint8_t> v) : bytes(std::move(v)), buf{bytes.data(), static_cast<uint32_t>(bytes.size())}
    {
        if (bytes.empty()) {
            buf.data = nullptr;
        }
    }
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;

    const ByteBuf *get() const { return &buf; }

    std::vector<uint8_t> bytes;
    ByteBuf buf;
};

// Pattern of len bytes that differs per salt. 32 bytes select one generator,
// 48 the other.
inline std::vector<uint8_t> Pattern(size_t len, uint8_t salt)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) {
        v[i] = static_cast<uint8_t>(i * 7 + salt);
    }
    return v;
}

// The seeded permutation drawn directly from the random streams, the
// reference for what the process-wide tables must hold.
inline std::vector<uint32_t> DrawPermutation(const Bytes &seed, const Bytes &addIn, uint64_t n)
{
    std::vector<uint32_t> list(n);
    if (GeneraterRandomSeedsList(seed.get(), addIn.get(), n, &list) != 0) {
        list.clear();
    }
    return list;
}

}  // namespace kestrel::dict::test

#endif  // KESTREL_TESTS_DICT_DICT_TEST_UTIL_H
