// Lookups and applies racing with regenerations: every result must come
// from one whole generation, never from a half-built one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "dict/dict_test_util.h"
#include "kestrel/dict.h"

namespace kestrel::dict::test {
namespace {

constexpr int kRegenerations = 200;
constexpr int kReaders = 2;

TEST(DictConcurrency, LookupsSeeOneWholeDictionary)
{
    const Bytes seed(Pattern(48, 21));
    const Bytes addIn[2] = {Bytes(Pattern(5, 1)), Bytes(Pattern(5, 2))};
    const uint32_t sizes[2] = {3000, 1000};  // the smaller one leaves identity beyond it
    std::vector<uint32_t> obf[2];
    std::vector<uint32_t> deObf[2];
    for (int v = 0; v < 2; ++v) {
        ASSERT_EQ(GenerateObfAndDeObfDict(seed.get(), addIn[v].get(), nullptr, 0, sizes[v]), 0);
        for (uint32_t k = 0; k < sizes[0]; ++k) {
            obf[v].push_back(GetObfDictValueByKey(k));
            deObf[v].push_back(GetDeObfDictValueByKey(k));
        }
    }

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                for (uint32_t k = 0; k < sizes[0]; ++k) {
                    const uint32_t o = GetObfDictValueByKey(k);
                    const uint32_t d = GetDeObfDictValueByKey(k);
                    if ((o != obf[0][k] && o != obf[1][k]) || (d != deObf[0][k] && d != deObf[1][k])) {
                        wrong.fetch_add(1);
                    }
                }
            }
        });
    }
    for (int i = 0; i < kRegenerations; ++i) {
        const int v = i % 2;
        EXPECT_EQ(GenerateObfAndDeObfDict(seed.get(), addIn[v].get(), nullptr, 0, sizes[v]), 0);
    }
    done.store(true);
    for (std::thread &t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(PermuteConcurrency, AppliesUseOneWholePermutation)
{
    const Bytes seed(Pattern(48, 22));
    const Bytes addIn[2] = {Bytes(Pattern(5, 3)), Bytes(Pattern(5, 4))};
    const PermuteShape s{3, 4, 4, 64, 2};
    std::vector<uint8_t> in(size_t(3) * 4 * 4 * 64 * 2);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    }
    std::vector<uint8_t> out[2];
    for (int v = 0; v < 2; ++v) {
        ASSERT_EQ(GeneratePatchAndChannelPermute(seed.get(), addIn[v].get(), s.patchNum), 0);
        out[v] = in;
        ASSERT_EQ(ApplyPatchAndChannelPermuteEx(out[v].data(), &s), 0);
    }
    ASSERT_NE(out[0], out[1]);

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> appliers;
    for (int r = 0; r < kReaders; ++r) {
        appliers.emplace_back([&] {
            while (!done.load()) {
                std::vector<uint8_t> t = in;
                if (ApplyPatchAndChannelPermuteEx(t.data(), &s) != 0 || (t != out[0] && t != out[1])) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < kRegenerations; ++i) {
        EXPECT_EQ(GeneratePatchAndChannelPermute(seed.get(), addIn[i % 2].get(), s.patchNum), 0);
    }
    done.store(true);
    for (std::thread &t : appliers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestrel::dict::test
