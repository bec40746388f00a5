// Private instances used from several threads at once, each on its own
// keystore, while another thread uses the process-wide instance: no
// operation may run on another thread's instance. Run under the thread
// sanitizer (label concurrent).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/keymgmt.h"
#include "kestrel/util.h"
#include "support/temp_dir.h"

namespace {

using kestrel::testing::TempDir;

// Counts only the threads with a private instance. One more thread uses the process-wide instance,
// with the directory at index kThreads.
constexpr int kThreads = 4;
constexpr int kRounds = 6;

// Looks up the semaphore set whose key is derived from a thread id and removes it. Without
// IPC_CREAT, semget never creates a set, so a thread that left none is skipped.
void RemoveSetOf(long tid)
{
    const int id = ::semget(static_cast<key_t>(static_cast<uint32_t>(tid) + KESTREL_KEYMGMT_INSTANCE_ID_BASE), 0, 0);
    if (id >= 0) {
        (void)::semctl(id, 0, IPC_RMID);
    }
}

// One thread's work on an instance of its own; returns the failures seen.
int UsePrivateInstance(const std::string &dir, int seed)
{
    const std::string mainKsf = dir + "/data.ks";
    const std::string backupKsf = dir + "/data_back.ks";
    // The record only points into the two strings above, which outlive the instance closed at the
    // end of this function.
    const KsfNameRecord names{mainKsf.c_str(), backupKsf.c_str(), nullptr};
    void *h = nullptr;
    if (InitTresorMul(&h, &names) != 0) {
        return 1;
    }
    int failures = AddDomainMul(h, 10, 0, 112, 1048576) == 0 ? 0 : 1;
    // A failure ends the loop instead of returning, so UnInitTresorMul below still runs.
    for (int r = 0; r < kRounds && failures == 0; ++r) {
        uint32_t keyId = 0;
        // A new keystore hands out ids 1 to 6 in step with the rounds. A key that another thread
        // added to this instance by mistake would shift them.
        failures += CreateMkWrapperMul(h, 10, &keyId) == 0 && keyId == static_cast<uint32_t>(r + 1) ? 0 : 1;
        // The fill byte differs for each thread and round: thread 2 in round 3 uses 35. Plain text
        // from another thread's instance would therefore not compare equal.
        std::vector<uint8_t> secret(24, static_cast<uint8_t>(seed * 16 + r));
        const ByteBuf plain{secret.data(), static_cast<uint32_t>(secret.size())};
        ByteBuf cipher{};
        failures += TresorEncryptDataMul(h, 10, 9, &plain, &cipher) == 0 ? 0 : 1;
        uint8_t out[64] = {};
        uint32_t outLen = sizeof out;
        failures += TresorDecryptDataMul(h, 10, cipher.data, cipher.len, out, &outLen) == 0 &&
                            outLen == secret.size() && std::equal(secret.begin(), secret.end(), out)
                        ? 0
                        : 1;
        SecureFreeBytes(&cipher);
    }
    failures += DomainIsExistMul(h, 10) ? 0 : 1;
    UnInitTresorMul(h);
    return failures;
}

TEST(PrivateInstances, ThreadsEachOnTheirOwnKeystoreBesideTheProcessWideOne)
{
    std::vector<std::unique_ptr<TempDir>> dirs;
    for (int t = 0; t < kThreads + 1; ++t) {
        dirs.push_back(std::make_unique<TempDir>("threads_mul"));
    }
    // The threads only count their failures, and the main thread makes the single check after
    // joining them.
    std::atomic<int> failures{0};
    std::mutex tidsMu;
    std::vector<long> tids;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            {
                std::lock_guard<std::mutex> l(tidsMu);
                // This is the kernel's thread id, which RemoveSetOf needs, not the value of
                // std::thread::get_id.
                tids.push_back(::syscall(SYS_gettid));
            }
            failures += UsePrivateInstance(dirs[t]->path(), t);
        });
    }
    // Encrypts and decrypts through the calls without a handle while the private instances are
    // busy.
    threads.emplace_back([&] {
        const std::string dir = dirs[kThreads]->path();
        for (int r = 0; r < kRounds; ++r) {
            const uint8_t secret[8] = {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(r)};
            const std::string file = dir + "/single" + std::to_string(r);
            failures += EncryptData(dir.c_str(), secret, sizeof secret, file.c_str()) == 0 ? 0 : 1;
            uint8_t out[16] = {};
            uint32_t len = sizeof out;
            failures += DecryptData(dir.c_str(), file.c_str(), out, &len) == 0 && len == sizeof secret ? 0 : 1;
        }
    });
    for (auto &th : threads) {
        th.join();
    }
    // Runs after every join, so no set is removed under a running thread and tids can be read
    // without its mutex.
    for (long tid : tids) {
        RemoveSetOf(tid);
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
