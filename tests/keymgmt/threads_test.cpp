// Threads of one process encrypting into one keystore directory at once:
// the library-wide mutex gives each its turn with the process-wide
// component instance, and every secret decrypts afterwards.

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keymgmt/keymgmt_fixture.h"

namespace {

using kestrel::testing::TempDir;

TEST(DataCryptThreads, ConcurrentEncryptionsAllDecrypt)
{
    TempDir dir;
    constexpr int kThreads = 4;
    constexpr int kEach = 5;
    std::vector<int32_t> results(kThreads * kEach, -1);
    auto name = [&](int i) {
        char n[24];
        std::snprintf(n, sizeof n, "t%d.enc", i);
        return dir / n;
    };
    auto secret = [](int i) { return std::vector<uint8_t>(16 + i, static_cast<uint8_t>(i)); };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                const int i = t * kEach + k;
                const auto s = secret(i);
                results[i] =
                    EncryptData(dir.path().c_str(), s.data(), static_cast<uint32_t>(s.size()), name(i).c_str());
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    for (int i = 0; i < kThreads * kEach; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(results[i], 0);
        std::vector<uint8_t> out(64);
        uint32_t len = 64;
        ASSERT_EQ(DecryptData(dir.path().c_str(), name(i).c_str(), out.data(), &len), 0);
        out.resize(len);
        EXPECT_EQ(out, secret(i));
    }
}

}  // namespace
