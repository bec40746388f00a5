// The entropy pair: fresh bytes from the random device, refusals that leave
// nothing allocated, a short device read refused, and a descriptor that is
// not inherited across exec.

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/unique.h"
#include "keymgmt/entropy.h"
#include "kestrel/keymgmt.h"
#include "support/temp_dir.h"

namespace {

using kestrel::keymgmt::ReadEntropyFrom;
using kestrel::testing::TempDir;

TEST(EntropyCallback, HandsOutFreshBytesOfTheRequestedSize)
{
    uint8_t *a = nullptr;
    uint8_t *b = nullptr;
    ASSERT_TRUE(GetEntropyCallback(&a, 64));
    ASSERT_TRUE(GetEntropyCallback(&b, 64));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(0, std::memcmp(a, b, 64));
    CleanupEntropyCallback(a, 64);
    CleanupEntropyCallback(b, 64);
    CleanupEntropyCallback(nullptr, 64);  // ignored
}

TEST(EntropyCallback, RefusalsAllocateNothing)
{
    uint8_t *out = nullptr;
    EXPECT_FALSE(GetEntropyCallback(&out, 0));
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(GetEntropyCallback(nullptr, 16));

    uint8_t held = 7;
    uint8_t *occupied = &held;
    EXPECT_FALSE(GetEntropyCallback(&occupied, 16));
    EXPECT_EQ(occupied, &held);

    EXPECT_FALSE(ReadEntropyFrom("/nonexistent/random", &out, 16));
    EXPECT_EQ(out, nullptr);
}

TEST(EntropyCallback, ShortDeviceIsRefused)
{
    TempDir dir;
    const std::string path = dir / "short";
    std::ofstream(path) << "12345";
    uint8_t *out = nullptr;
    EXPECT_FALSE(ReadEntropyFrom(path.c_str(), &out, 10));
    EXPECT_EQ(out, nullptr);
    ASSERT_TRUE(ReadEntropyFrom(path.c_str(), &out, 5));
    EXPECT_EQ(0, std::memcmp(out, "12345", 5));
    CleanupEntropyCallback(out, 5);
}

// The device descriptor is looked at while the callback waits on a FIFO:
// its flags in /proc must carry close-on-exec, and the few bytes that then
// arrive are not enough.
TEST(EntropyCallback, DeviceIsOpenedCloseOnExecAndAShortReadFails)
{
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));

    // Declared before the writer's descriptor, so it is destroyed after it:
    // on every way out the writer closes first and the reader sees the end
    // of the FIFO, so waiting for it is bounded.
    std::future<bool> reader;
    // Held open read-write, the FIFO has a writer before the reader comes:
    // neither open blocks, and the reader waits in its read for our bytes.
    kestrel::UniqueFd w(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(w);
    reader = std::async(std::launch::async, [&] {
        uint8_t *out = nullptr;
        const bool ok = ReadEntropyFrom(fifo.c_str(), &out, 32);
        return ok || out != nullptr;
    });

    // Until the reader's descriptor appears (bounded; it may also have
    // failed without one).
    int readerFd = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readerFd < 0 && std::chrono::steady_clock::now() < deadline &&
           reader.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(entry.path(), ec);
            const int fd = std::stoi(entry.path().filename().string());
            if (!ec && target == fifo && fd != w.get()) {
                readerFd = fd;
            }
        }
    }
    ASSERT_GE(readerFd, 0) << "the reader's descriptor did not appear";
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(readerFd));
    std::string key;
    std::string flags;
    while (info >> key >> flags && key != "flags:") {
    }
    ASSERT_EQ(key, "flags:");
    EXPECT_NE(0, std::stoul(flags, nullptr, 8) & O_CLOEXEC) << "flags " << flags;

    ASSERT_EQ(5, ::write(w.get(), "abcde", 5));
    w.reset();  // the last writer: the reader reads the 5 bytes, then the end
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(reader.get());
}

}  // namespace
