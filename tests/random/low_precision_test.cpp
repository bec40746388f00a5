// Coefficients from words: the exact single-precision results.

#include <gtest/gtest.h>

#include <cstdio>

#include "kestrel/obfuscation.h"

namespace {

TEST(LowPrecisionFloats, MapsWordsToFourDecimalCoefficients) {
    struct Case {
        uint32_t word;
        float want;
    };
    const Case cases[] = {
        {0x80000000u, 0.5f},  {0x00000000u, -1.5f},   {0x7FFFFFFFu, -0.5f},
        {0xC0000000u, 1.0f},  {0xFFFFFFFFu, 1.5f},    {0xDEADBEEFu, 1.2397f},
        {0x12345678u, -1.3578f}, {0x80000001u, 0.5f}, {0x40000000u, -1.0f},
    };
    std::vector<uint32_t> words;
    for (const Case& c : cases) {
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

TEST(LowPrecisionFloats, NoCoefficientBetweenMinusHalfAndHalf) {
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

}  // namespace
