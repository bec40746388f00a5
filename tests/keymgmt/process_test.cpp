// Several processes on one keystore directory: a writer killed at random
// moments never loses a secret it reported written, and four writers at
// once never overwrite each other's keys.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "keymgmt/keymgmt_fixture.h"
#include "support/child.h"

namespace {

using kestrel::keymgmt::test::Exists;
using kestrel::keymgmt::test::KsfPair;
using kestrel::keymgmt::test::OpenedKeystore;
using kestrel::testing::StartChild;
using kestrel::testing::TempDir;
using kestrel::testing::WaitChild;

std::vector<uint8_t> SecretOf(uint32_t i)
{
    char text[48];
    const int n = std::snprintf(text, sizeof text, "secret number %u of the campaign", i);
    return std::vector<uint8_t>(text, text + n);
}

std::string FileOf(const TempDir &dir, uint32_t i)
{
    char name[32];
    std::snprintf(name, sizeof name, "s%u.enc", i);
    return dir / name;
}

// 0 and the plain text when the file decrypts.
int32_t DecryptFile(const TempDir &dir, const std::string &file, std::vector<uint8_t> *plain)
{
    plain->assign(4096, 0);
    uint32_t len = static_cast<uint32_t>(plain->size());
    const int32_t r = DecryptData(dir.path().c_str(), file.c_str(), plain->data(), &len);
    plain->resize(r == 0 ? len : 0);
    return r;
}

// The child loops EncryptData from index first on and writes each index it
// finished to fd; it never returns on its own.
[[noreturn]] void Writer(const TempDir &dir, uint32_t first, int fd)
{
    for (uint32_t i = first;; ++i) {
        const auto s = SecretOf(i);
        if (EncryptData(dir.path().c_str(), s.data(), static_cast<uint32_t>(s.size()), FileOf(dir, i).c_str()) != 0) {
            ::_exit(3);
        }
        if (::write(fd, &i, sizeof i) != sizeof i) {
            ::_exit(4);
        }
    }
}

TEST(KillCampaign, EveryReportedSecretDecryptsAfterRandomKills)
{
    TempDir dir;
    std::set<uint32_t> reported;
    // Kills land anywhere within a few calls' time: measure one call first
    // (it also creates the keystore).
    const auto t0 = std::chrono::steady_clock::now();
    {
        const auto s = SecretOf(1000000);
        ASSERT_EQ(
            EncryptData(dir.path().c_str(), s.data(), static_cast<uint32_t>(s.size()), FileOf(dir, 1000000).c_str()),
            0);
        reported.insert(1000000);
    }
    const auto callUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<long> delayUs(0, std::clamp<long>(4 * callUs.count(), 5000, 200000));
    std::vector<uint32_t> inFlight;
    uint32_t next = 0;
    int rounds = 0;
    // At least 100 rounds; more while the time allows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rounds < 100 || (rounds < 150 && std::chrono::steady_clock::now() < deadline)) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const uint32_t first = next;
        const pid_t pid = StartChild([&]() -> int {
            ::close(fds[0]);
            Writer(dir, first, fds[1]);
        });
        ASSERT_GT(pid, 0);
        ::close(fds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
        ::kill(pid, SIGKILL);
        const auto r = WaitChild(pid, std::chrono::seconds(30));
        ASSERT_TRUE(r.Signaled()) << "writer failed with " << r.ExitCode();
        uint32_t i = 0;
        uint32_t last = first;
        bool any = false;
        while (::read(fds[0], &i, sizeof i) == sizeof i) {
            reported.insert(i);
            last = i;
            any = true;
        }
        ::close(fds[0]);
        // The index after the last one reported may have been in flight.
        const uint32_t flying = any ? last + 1 : first;
        inFlight.push_back(flying);
        next = flying + 1;
        ++rounds;
    }
    EXPECT_GE(rounds, 100);
    std::printf("%d rounds, %zu secrets reported, call %ld us\n", rounds, reported.size(),
                static_cast<long>(callUs.count()));
    EXPECT_GT(reported.size(), 10u) << "the writer hardly ever finished; the campaign proves little";
    std::vector<uint8_t> plain;
    for (uint32_t i : reported) {
        SCOPED_TRACE(i);
        ASSERT_EQ(DecryptFile(dir, FileOf(dir, i), &plain), 0);
        EXPECT_EQ(plain, SecretOf(i));
    }
    // An interrupted write leaves no file or the right one, never a wrong
    // or damaged one.
    for (uint32_t i : inFlight) {
        if (Exists(FileOf(dir, i))) {
            SCOPED_TRACE(i);
            ASSERT_EQ(DecryptFile(dir, FileOf(dir, i), &plain), 0);
            EXPECT_EQ(plain, SecretOf(i));
        }
    }
    OpenedKeystore ks{KsfPair(dir.path())};
    EXPECT_EQ(ks.code(), 0u);
}

TEST(FourWriters, EveryReportedSuccessDecrypts)
{
    TempDir dir;
    constexpr uint32_t kWriters = 4;
    constexpr uint32_t kEach = 12;
    std::vector<pid_t> pids;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    for (uint32_t w = 0; w < kWriters; ++w) {
        pids.push_back(StartChild([&, w] {
            ::close(fds[0]);
            for (uint32_t k = 0; k < kEach; ++k) {
                const uint32_t i = w * 1000 + k;
                const auto s = SecretOf(i);
                if (EncryptData(dir.path().c_str(), s.data(), static_cast<uint32_t>(s.size()),
                                FileOf(dir, i).c_str()) == 0 &&
                    ::write(fds[1], &i, sizeof i) != sizeof i) {
                    return 4;
                }
            }
            return 0;
        }));
    }
    ::close(fds[1]);
    for (pid_t pid : pids) {
        // The writers take turns under the keystore's lock, so on a loaded
        // machine the last one waits for every write of the others.
        const auto r = WaitChild(pid, std::chrono::seconds(240));
        EXPECT_EQ(r.ExitCode(), 0);
    }
    std::set<uint32_t> reported;
    uint32_t i = 0;
    while (::read(fds[0], &i, sizeof i) == sizeof i) {
        reported.insert(i);
    }
    ::close(fds[0]);
    EXPECT_EQ(reported.size(), kWriters * kEach);
    std::vector<uint8_t> plain;
    for (uint32_t r : reported) {
        SCOPED_TRACE(r);
        ASSERT_EQ(DecryptFile(dir, FileOf(dir, r), &plain), 0);
        EXPECT_EQ(plain, SecretOf(r));
    }
    OpenedKeystore ks{KsfPair(dir.path())};
    uint32_t maxId = 0;
    EXPECT_EQ(GetMaxKeyId(KESTREL_KEYMGMT_DATA_DOMAIN, &maxId), 0u);
    EXPECT_EQ(maxId, kWriters * kEach);
}

}  // namespace
