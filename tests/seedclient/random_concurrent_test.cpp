// GetRandomNum from several threads across a reseed boundary: the shared
// counter loses no update, so exactly one call reseeds.

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/seedclient.h"
#include "seedclient/internal.h"

namespace {

std::atomic<int> g_gets{0};

bool CountingGet(uint8_t **out, uint32_t size)
{
    g_gets.fetch_add(1);
    *out = static_cast<uint8_t *>(std::calloc(size, 1));
    return *out != nullptr;
}

void FreeEntropy(uint8_t *p, uint32_t)
{
    std::free(p);
}

TEST(RandomNumConcurrent, OneReseedPerBoundaryUnderContention)
{
    const kestrel::seedclient::EntropySource source{CountingGet, FreeEntropy};
    kestrel::seedclient::SetEntropySourceForTest(&source);
    constexpr int kThreads = 4;
    constexpr int kCalls = 2000;
    // The boundary falls in the middle of the run.
    kestrel::seedclient::RandomCallCounter().store((1u << 23) - kThreads * kCalls / 2);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            uint8_t b[16];
            for (int i = 0; i < kCalls; ++i) {
                if (GetRandomNum(b, sizeof b) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    kestrel::seedclient::SetEntropySourceForTest(nullptr);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(g_gets.load(), 1);
    EXPECT_EQ(kestrel::seedclient::RandomCallCounter().load(), (1u << 23) + kThreads * kCalls / 2);
}

}  // namespace
