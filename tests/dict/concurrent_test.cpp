// Lookups and applies racing with regenerations: every result must come
// from one whole generation, never from a half-built one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <thread>
#include <vector>

#include "dict/dict_test_util.h"
#include "kestrel/dict.h"
#include "support/child.h"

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

// ---- A generation among readers that never pause ----------------------

// Runs `readers` threads calling read() back to back and, once each has
// read at least once, one thread calling write() `writes` times. Returns
// whether the writes were all done within `limit` (a bound far above what
// they need when a waiting writer keeps new readers out); the readers are
// stopped either way, so the test ends.
bool WritesFinishAmongReaders(int readers, const std::function<void()> &read, int writes,
                              const std::function<void()> &write, std::chrono::seconds limit)
{
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            read();
            started.fetch_add(1);
            while (!stop.load()) {
                read();
            }
        });
    }
    while (started.load() < readers) {
        std::this_thread::yield();
    }
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (int i = 0; i < writes; ++i) {
            write();
        }
        written.store(true);
    });
    const bool finished = kestrel::testing::WaitUntil([&] { return written.load(); }, limit);
    stop.store(true);
    for (std::thread &t : threads) {
        t.join();
    }
    writer.join();
    return finished;
}

constexpr int kBusyReaders = 8;
// A starved generation never finishes while the readers run, so the limit
// only has to exceed five generations on a slow machine under a sanitizer
// (two cores, eight busy readers).
constexpr std::chrono::seconds kGenerationLimit{60};

TEST(PermuteConcurrency, GenerationIsNotStarvedByAppliers)
{
    const Bytes seed(Pattern(48, 23));
    const Bytes addIn(Pattern(5, 5));
    // About a millisecond per apply, so the appliers' holds always overlap.
    const PermuteShape s{3, 32, 32, 1024, 1};
    const size_t bytes = size_t(3) * 32 * 32 * 1024;
    ASSERT_EQ(GeneratePatchAndChannelPermute(seed.get(), addIn.get(), s.patchNum), 0);
    std::atomic<int> failed{0};
    const auto apply = [&] {
        thread_local std::vector<uint8_t> t(bytes, 1);
        if (ApplyPatchAndChannelPermuteEx(t.data(), &s) != 0) {
            failed.fetch_add(1);
        }
    };
    const auto generate = [&] {
        if (GeneratePatchAndChannelPermute(seed.get(), addIn.get(), s.patchNum) != 0) {
            failed.fetch_add(1);
        }
    };
    EXPECT_TRUE(WritesFinishAmongReaders(kBusyReaders, apply, 5, generate, kGenerationLimit));
    EXPECT_EQ(failed.load(), 0);
}

TEST(DictConcurrency, GenerationIsNotStarvedByLookups)
{
    const Bytes seed(Pattern(48, 24));
    const Bytes addIn(Pattern(5, 6));
    ASSERT_EQ(GenerateObfAndDeObfDict(seed.get(), addIn.get(), nullptr, 0, 4096), 0);
    std::atomic<int> failed{0};
    const auto lookup = [] {
        for (uint32_t k = 0; k < 4096; ++k) {
            (void)GetObfDictValueByKey(k);
            (void)GetDeObfDictValueByKey(k);
        }
    };
    const auto generate = [&] {
        if (GenerateObfAndDeObfDict(seed.get(), addIn.get(), nullptr, 0, 4096) != 0) {
            failed.fetch_add(1);
        }
    };
    EXPECT_TRUE(WritesFinishAmongReaders(kBusyReaders, lookup, 20, generate, kGenerationLimit));
    EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace kestrel::dict::test
