// GenerateRandomBytes from several threads at once: every call is served.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/obfuscation.h"

namespace {

// Eight threads draw fifty 4096-byte buffers each at the same time, and the results are compared
// after the joins for failures and repeats.
TEST(SystemRandomConcurrent, EightThreadsAllSucceedWithDistinctBytes)
{
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 50;
    std::vector<std::vector<std::vector<uint8_t>>> results(kThreads);
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            // Spinning until the last thread has arrived makes the first calls overlap.
            while (ready.load() < kThreads) {
            }
            for (int i = 0; i < kCallsPerThread; ++i) {
                std::vector<uint8_t> buf(4096);
                if (GenerateRandomBytes(static_cast<int32_t>(buf.size()), buf.data()) != 0) {
                    failures.fetch_add(1);
                }
                // Each thread appends to its own slot of the presized outer vector, so no lock is
                // needed.
                results[t].push_back(std::move(buf));
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::set<std::string> distinct;
    for (const auto &perThread : results) {
        for (const auto &buf : perThread) {
            distinct.emplace(buf.begin(), buf.end());
        }
    }
    // The set drops duplicates, so 8 * 50 = 400 entries mean no buffer came twice.
    EXPECT_EQ(distinct.size(), size_t{kThreads * kCallsPerThread});
}

}  // namespace
