// Coefficients from words: the exact single-precision results.

#include <gtest/gtest.h>

#include <cstdio>

#include "kestrel/obfuscation.h"

namespace {

TEST(LowPrecisionFloats, MapsWordsToFourDecimalCoefficients)
{
    struct Case {
        uint32_t word;
        float want;
    };
    const Case cases[] = {
        {0x80000000u, 0.5f},     {0x00000000u, -1.5f}, {0x7FFFFFFFu, -0.5f},
        {0xC0000000u, 1.0f},     {0xFFFFFFFFu, 1.5f},  {0xDEADBEEFu, 1.2397f},
        {0x12345678u, -1.3578f}, {0x80000001u, 0.5f},  {0x40000000u, -1.0f},
    };
    std::vector<uint32_t> words;
    for (const Case &c : cases) {
        words.push_back(c.word);
    }
    std::vector<float> out(words.size() + 1, 42.0f);
    ASSERT_EQ(GenerateLowPrecisionFloats(words.data(), words.size(), out.data()), 0);
    for (size_t i = 0; i < words.size(); ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "0x%08X", cases[i].word);
        SCOPED_TRACE(name);
        // Exact equality: the float nearest the decimal, bit for bit.
        EXPECT_EQ(out[i], cases[i].want);
    }
    EXPECT_EQ(out.back(), 42.0f);  // nothing past count
}

// Words where u * 10000 lies within a rounding step of a half: only a
// product rounded to single precision before roundf gives these (a fused or
// wider product rounds the other way), and 14995 / 10000 differs from
// 14995 * (1 / 10000) in single precision.
TEST(LowPrecisionFloats, EveryStepRoundsInSinglePrecision)
{
    struct Case {
        uint32_t word;
        float want;
    };
    const Case cases[] = {
        {0x000EBEC0u, -0x1.7fe5cap+0f},  // -1.4996: u * 10000 is -14995.49985, -14995.5 in single precision
        {0x00120588u, -0x1.7fdf3cp+0f},  // -1.4995
        {0x0028F55Fu, -0x1.7fb15cp+0f},  // -1.4988
        {0x800830C0u, 0x1.002752p-1f},   // 0.5003
        {0x800B7807u, 0x1.00346ep-1f},   // 0.5004
        {0xC004E941u, 0x1.000d1cp+0f},   // 1.0002
        {0xC004EA09u, 0x1.000d1cp+0f},   // 1.0002
        {0xFFF140C0u, 0x1.7fe5cap+0f},   // 1.4996
        {0xFFEF0000u, 0x1.7fdf3cp+0f},   // 1.4995, a quotient the reciprocal gets wrong
        {0x00100000u, -0x1.7fdf3cp+0f},  // -1.4995
    };
    std::vector<uint32_t> words;
    for (const Case &c : cases) {
        words.push_back(c.word);
    }
    std::vector<float> out(words.size());
    ASSERT_EQ(GenerateLowPrecisionFloats(words.data(), words.size(), out.data()), 0);
    for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(out[i], cases[i].want) << std::hex << "word 0x" << cases[i].word;
    }
}

TEST(LowPrecisionFloats, NoCoefficientBetweenMinusHalfAndHalf)
{
    std::vector<uint32_t> words;
    for (uint64_t w = 0; w <= 0xFFFFFFFFu; w += 0x10001) {
        words.push_back(static_cast<uint32_t>(w));
    }
    std::vector<float> out(words.size());
    ASSERT_EQ(GenerateLowPrecisionFloats(words.data(), words.size(), out.data()), 0);
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE((out[i] >= 0.5f && out[i] <= 1.5f) || (out[i] <= -0.5f && out[i] >= -1.5f))
            << words[i] << " -> " << out[i];
    }
    EXPECT_EQ(GenerateLowPrecisionFloats(nullptr, 0, nullptr), 0);
}

TEST(LowPrecisionFloats, NullPointersGetNothingWrittenAndStillZero)
{
    const std::vector<uint32_t> words{0, 1U << 31, 0xFFFFFFFFu};
    std::vector<float> out(words.size(), 42.0f);
    EXPECT_EQ(GenerateLowPrecisionFloats(nullptr, words.size(), out.data()), 0);
    EXPECT_EQ(out, std::vector<float>(words.size(), 42.0f));
    EXPECT_EQ(GenerateLowPrecisionFloats(words.data(), words.size(), nullptr), 0);
    EXPECT_EQ(GenerateLowPrecisionFloats(nullptr, UINT64_MAX, nullptr), 0);
}

}  // namespace
