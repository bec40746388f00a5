// Secure erase on real files in a per-test directory. A hard link made
// before the erase keeps the inode alive, so the test can read what the
// passes left on the blocks after the name is gone.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/util.h"
#include "seedclient/internal.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "sys/exists.h"

namespace {

namespace fs = std::filesystem;
using kestrel::testing::LogCapture;
using kestrel::testing::TempDir;

// The content depends only on n, so a test can call this again to get the expected bytes. The
// letters repeat every 26 bytes (v[25] is 'Z', v[26] is 'A' again), and neither 0x00 nor 0xFF
// occurs among them, so untouched content cannot be mistaken for a fixed overwrite pass.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>('A' + i % 26);
    }
    return v;
}

void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller links or erases the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool AllEqual(const std::vector<uint8_t> &v, size_t from, size_t to, uint8_t b)
{
    for (size_t i = from; i < to; ++i) {
        if (v[i] != b) {
            return false;
        }
    }
    return true;
}

TEST(SecureEraseFile, OverwritesThePrefixWithRandomBytesAndRemovesTheName)
{
    // An erase length of 0 means the whole file, and one past the end is cut to the file size:
    // 1000 on 100 bytes overwrites 100. With 4097 of 5000, the erase runs one byte past 4096 and
    // must leave the last 903 bytes alone.
    const struct {
        size_t size;
        uint64_t eraseLen;
        size_t overwritten;
    } cases[] = {
        {100, 10, 10},      {100, 0, 100},   {100, 100, 100}, {100, 1000, 100},
        {5000, 4097, 4097}, {9000, 0, 9000}, {1, 0, 1},       {0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes, erase length " << c.eraseLen);
        TempDir dir("erase");
        const std::string path = dir / "key.bin";
        const std::string view = dir / "view";
        const auto original = Pattern(c.size);
        WriteBytes(path, original);
        ASSERT_EQ(::link(path.c_str(), view.c_str()), 0);

        ASSERT_EQ(SecureEraseFile(path.c_str(), c.eraseLen), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        const auto after = ReadBytes(view);
        ASSERT_EQ(after.size(), c.size) << "the erase must not change the length";
        // For the empty file there are no bytes to compare: both heads would be equal and AllEqual
        // would return true, failing the checks below.
        if (c.overwritten > 0) {
            const std::vector<uint8_t> head(after.begin(), after.begin() + static_cast<long>(c.overwritten));
            EXPECT_NE(head,
                      std::vector<uint8_t>(original.begin(), original.begin() + static_cast<long>(c.overwritten)));
            // The last pass is random, not one of the fixed patterns.
            EXPECT_FALSE(AllEqual(after, 0, c.overwritten, 0x00));
            EXPECT_FALSE(AllEqual(after, 0, c.overwritten, 0xFF));
        }
        // Bytes after the erased prefix keep their old values, for {100, 10} those from 10 to 99.
        // When the whole file is overwritten, both ranges are empty and this holds trivially.
        EXPECT_TRUE(std::equal(after.begin() + static_cast<long>(c.overwritten), after.end(),
                               original.begin() + static_cast<long>(c.overwritten)));
    }
}

// Error paths: nothing that is not the named regular file is written or
// removed, and nothing blocks.
TEST(SecureEraseFile, RefusesWhatIsNotARegularFileReachedWithoutLinks)
{
    TempDir dir("erase");
    const std::string target = dir / "target";
    WriteBytes(target, Pattern(64));
    const std::string link = dir / "link";
    fs::create_symlink(target, link);
    fs::create_directory(dir / "real");
    WriteBytes(dir / "real/inner", Pattern(64));
    // inner is a regular file, so only the link in the middle of its path can cause the refusal.
    fs::create_directory_symlink(dir / "real", dir / "linked");
    const std::string fifo = dir / "fifo";
    // Opening a FIFO for writing blocks until a reader comes, so an erase that opened it in
    // blocking mode would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "subdir");

    const struct {
        const char *name;
        std::string path;
        int32_t code;
    } cases[] = {
        {"final symbolic link", link, KESTREL_UTIL_ERR_OPEN},
        {"link among the parents", dir / "linked/inner", KESTREL_UTIL_ERR_OPEN},
        {"missing file", dir / "missing", KESTREL_UTIL_ERR_OPEN},
        {"FIFO without a reader", fifo, KESTREL_UTIL_ERR_OPEN},
        {"directory", dir / "subdir", KESTREL_UTIL_ERR_OPEN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SecureEraseFile(c.path.c_str(), 0), c.code);
        // The name itself must survive; following the link would only show that its target exists.
        EXPECT_TRUE(fs::exists(fs::symlink_status(c.path)) || c.path == dir / "missing");
    }
    EXPECT_EQ(ReadBytes(target), Pattern(64));
    EXPECT_EQ(ReadBytes(dir / "real/inner"), Pattern(64));
    EXPECT_EQ(SecureEraseFile(nullptr, 0), KESTREL_UTIL_ERR_INVALID);
}

// Bytes another writer appends while the passes run were never
// overwritten: the whole-file erase covers them in a second round, and a
// file that keeps growing keeps its name and fails the erase.
int g_growPasses = 0;  // passes after which the file grows
size_t g_grownBy = 0;

void GrowDuringErase(int fd)
{
    if (g_growPasses <= 0) {
        return;
    }
    --g_growPasses;
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::vector<uint8_t> tail(1000, 'T');
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), st.st_size), static_cast<ssize_t>(tail.size()));
    g_grownBy += tail.size();
}

TEST(SecureEraseFile, BytesAppendedDuringThePassesAreOverwrittenToo)
{
    namespace sc = kestrel::seedclient;
    sc::g_afterErasePassForTest = GrowDuringErase;
    const struct {
        const char *name;
        int grows;
        uint64_t eraseLen;
        int32_t code;
    } cases[] = {
        {"grows once during the whole-file erase", 1, 0, 0},
        {"keeps growing", 100, 0, KESTREL_ERR_WRITE},
        {"a prefix erase only erases the prefix", 1, 50, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("erase");
        const std::string path = dir / "key.bin";
        const std::string view = dir / "view";
        WriteBytes(path, Pattern(300));
        ASSERT_EQ(::link(path.c_str(), view.c_str()), 0);
        g_growPasses = c.grows;
        g_grownBy = 0;
        EXPECT_EQ(SecureEraseFile(path.c_str(), c.eraseLen), c.code);
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.code != 0);
        const auto after = ReadBytes(view);
        ASSERT_EQ(after.size(), 300 + g_grownBy);
        if (c.code == 0 && c.eraseLen == 0) {
            // Every byte of the grown file went through the random passes.
            EXPECT_FALSE(AllEqual(after, 300, after.size(), 'T'));
            size_t plain = 0;
            for (size_t i = 300; i < after.size(); ++i) {
                plain += after[i] == 'T' ? 1 : 0;
            }
            EXPECT_LT(plain, g_grownBy / 16);
        }
    }
    sc::g_afterErasePassForTest = nullptr;
}

// A new fixture object is built for each test, so neither path exists until the test creates it.
class SecureEraseKsf : public ::testing::Test {
protected:
    std::string Main() const { return dir_ / "cfs.ks"; }
    std::string Backup() const { return dir_ / "cfs_backup.ks"; }
    TempDir dir_{"ksf"};
};

TEST_F(SecureEraseKsf, ErasesWhicheverCopiesExist)
{
    // All four combinations share one directory; each must end with both names gone, which is also
    // what the next one starts from. With neither file present the erase still succeeds.
    const struct {
        bool main;
        bool backup;
    } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "main " << c.main << " backup " << c.backup);
        if (c.main) {
            WriteBytes(Main(), Pattern(300));
        }
        if (c.backup) {
            WriteBytes(Backup(), Pattern(300));
        }
        EXPECT_EQ(SecureEraseKsfFile(Main().c_str(), Backup().c_str()), 0);
        EXPECT_FALSE(fs::exists(Main()));
        EXPECT_FALSE(fs::exists(Backup()));
    }
}

// A keystore of many keys is larger than any fixed prefix: all of it goes.
TEST_F(SecureEraseKsf, ErasesKeystoresBeyondTwoMebibytesWhole)
{
    // That is 3145728 bytes. Only the last 4096 are compared, from 3141632 on, since they lie
    // beyond 2 MiB and would still hold the pattern if the erase stopped at that prefix.
    const size_t size = 3u << 20;
    WriteBytes(Main(), Pattern(size));
    const std::string view = dir_ / "view";
    ASSERT_EQ(::link(Main().c_str(), view.c_str()), 0);
    EXPECT_EQ(SecureEraseKsfFile(Main().c_str(), Backup().c_str()), 0);
    const auto after = ReadBytes(view);
    ASSERT_EQ(after.size(), size);
    const auto original = Pattern(size);
    const size_t tail = size - 4096;
    EXPECT_FALSE(
        std::equal(after.begin() + static_cast<long>(tail), after.end(), original.begin() + static_cast<long>(tail)));
}

// The backup holds the same keys as the main copy: it is erased even when
// the main copy cannot be, and the failure is still reported.
TEST_F(SecureEraseKsf, MainThatCannotBeErasedStillLetsTheBackupGo)
{
    const std::string elsewhere = dir_ / "elsewhere";
    WriteBytes(elsewhere, Pattern(40));
    // The link makes the main erase fail, while the file behind it shows whether anything was
    // written through the link.
    fs::create_symlink(elsewhere, Main());
    WriteBytes(Backup(), Pattern(40));
    LogCapture log;
    EXPECT_EQ(SecureEraseKsfFile(Main().c_str(), Backup().c_str()), KESTREL_UTIL_ERR_KSF_ERASE);
    EXPECT_TRUE(log.Has("Secure erase main ksf failed, ret = 11."));
    EXPECT_FALSE(fs::exists(Backup()));
    EXPECT_TRUE(fs::is_symlink(Main()));
    EXPECT_EQ(ReadBytes(elsewhere), Pattern(40));
    EXPECT_EQ(SecureEraseKsfFile(nullptr, Backup().c_str()), KESTREL_UTIL_ERR_INVALID);
}

int LstatFailsWithEio(const char * /*path*/, struct stat * /*st*/)
{
    errno = EIO;
    return -1;
}

// Only "no such file" lets a name be passed over: a copy whose lstat fails
// otherwise may still hold key material, so the erase reports failure.
TEST_F(SecureEraseKsf, ACopyThatCannotBeExaminedIsAFailureNotAbsent)
{
    WriteBytes(Main(), Pattern(300));
    kestrel::sys::g_lstatForTest = LstatFailsWithEio;
    LogCapture log;
    const int32_t r = SecureEraseKsfFile(Main().c_str(), Backup().c_str());
    kestrel::sys::g_lstatForTest = nullptr;
    EXPECT_EQ(r, KESTREL_UTIL_ERR_KSF_ERASE);
    EXPECT_TRUE(log.Has("Secure erase: the file cannot be examined, errno = 5."));
    EXPECT_TRUE(fs::exists(Main()));
}

}  // namespace
