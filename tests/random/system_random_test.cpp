// Non-reproducible random bytes.

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <vector>

#include "kestrel/obfuscation.h"

namespace {

TEST(SystemRandom, FillsTheBufferWithFreshBytes)
{
    // 65537 bytes: more than one generate call.
    std::vector<uint8_t> a(65537, 0);
    std::vector<uint8_t> b(65537, 0);
    ASSERT_EQ(GenerateRandomBytes(static_cast<int32_t>(a.size()), a.data()), 0);
    ASSERT_EQ(GenerateRandomBytes(static_cast<int32_t>(b.size()), b.data()), 0);
    EXPECT_NE(a, b);
    // The last bytes were written too: 32 zero bytes at the end would be a
    // short fill, not chance.
    EXPECT_NE(std::vector<uint8_t>(a.end() - 32, a.end()), std::vector<uint8_t>(32, 0));
}

TEST(SystemRandom, RefusesBadArguments)
{
    std::array<uint8_t, 4> buf = {1, 2, 3, 4};
    EXPECT_EQ(GenerateRandomBytes(0, buf.data()), -1);
    EXPECT_EQ(GenerateRandomBytes(-1, buf.data()), -1);
    EXPECT_EQ(GenerateRandomBytes(INT_MIN, buf.data()), -1);
    EXPECT_EQ(GenerateRandomBytes(4, nullptr), -1);
    EXPECT_EQ(buf, (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

}  // namespace
