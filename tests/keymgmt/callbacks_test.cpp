// The single-instance callbacks: what the file-open callback refuses and
// how it creates, flushes that must reach the disk, block reads, the
// null-argument results, the mutex callbacks, the clock and the log.

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "keymgmt/keymgmt_fixture.h"
#include "support/log_capture.h"

namespace {

using kestrel::keymgmt::test::ModeOf;
using kestrel::keymgmt::test::ReadAll;
using kestrel::keymgmt::test::WriteAll;
using kestrel::testing::LogCapture;
using kestrel::testing::TempDir;

TEST(FopenCallback, RefusesWhatIsNotARegularFileOfTheUser)
{
    TempDir dir;
    WriteAll(dir / "file", {1, 2, 3});
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ::mkdir((dir / "dir").c_str(), 0700);
    struct Case {
        const char *name;
        std::string path;
        int mode;
        bool logged;
    };
    const Case cases[] = {
        {"mode 3", dir / "file", 3, false},
        {"empty path", "", 0, false},
        {"symbolic link", dir / "link", 0, true},
        {"symbolic link for writing", dir / "link", 1, true},
        {"fifo for reading (must not block)", dir / "fifo", 0, true},
        {"fifo for writing (must not block)", dir / "fifo", 1, true},
        {"directory", dir / "dir", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(FopenCallback(c.path.c_str(), c.mode), nullptr);
        EXPECT_EQ(!log.Text().empty(), c.logged) << log.Text();
    }
    EXPECT_EQ(FopenCallback(nullptr, 0), nullptr);
    EXPECT_EQ(ReadAll(dir / "file"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(FopenCallback, RefusesAFileOfAnotherUserWithoutTruncatingIt)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs to hand a file to another user";
    }
    TempDir dir;
    WriteAll(dir / "theirs", {7, 7});
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    LogCapture log;
    EXPECT_EQ(FopenCallback((dir / "theirs").c_str(), 1), nullptr);
    EXPECT_TRUE(log.HasSubstring("Ksf file is not a regular file of the user."));
    EXPECT_EQ(ReadAll(dir / "theirs"), (std::vector<uint8_t>{7, 7}));
}

TEST(FopenCallback, CreatesExactly0600CloseOnExecAndTruncatesOnlyInMode1)
{
    TempDir dir;
    const std::string path = dir / "ks";
    // With a umask of 0 the process removes no mode bits, so 0600 has to come from the callback
    // itself.
    const mode_t old = ::umask(0);
    FILE *f = FopenCallback(path.c_str(), 1);
    ::umask(old);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ModeOf(path), 0600u);
    const int flags = ::fcntl(::fileno(f), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    // Opening a FIFO must not block, but the stream handed back must not stay non-blocking.
    EXPECT_EQ(::fcntl(::fileno(f), F_GETFL) & O_NONBLOCK, 0);
    // Reads and writes count whole blocks, so five bytes written as one block give 1.
    ASSERT_EQ(FwriteCallback("hello", 5, f), 1);
    ASSERT_EQ(FflushCallback(f), 0);
    ASSERT_EQ(FcloseCallback(f), 0);
    // Update mode keeps the bytes; write mode truncates them.
    f = FopenCallback(path.c_str(), 2);
    ASSERT_NE(f, nullptr);
    char buf[5];
    EXPECT_EQ(FreadCallback(buf, 5, f), 1);
    EXPECT_EQ(FcloseCallback(f), 0);
    f = FopenCallback(path.c_str(), 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(FcloseCallback(f), 0);
    EXPECT_TRUE(ReadAll(path).empty());
}

TEST(FileCallbacks, BlockReadsFlushesAndNullArguments)
{
    TempDir dir;
    WriteAll(dir / "five", {1, 2, 3, 4, 5});
    FILE *f = FopenCallback((dir / "five").c_str(), 0);
    ASSERT_NE(f, nullptr);
    uint8_t buf[10];
    EXPECT_EQ(FreadCallback(buf, 10, f), 0);  // 5 left: not a whole block
    int eof = 0;
    EXPECT_EQ(FeofCallback(f, &eof), 0);
    EXPECT_EQ(eof, 1);
    // The short read consumed all five bytes and set the end-of-file flag; seeking back clears it
    // and lets the block be read again.
    EXPECT_EQ(FseekCallback(f, 0, SEEK_SET), 0);
    EXPECT_EQ(FreadCallback(buf, 5, f), 1);
    EXPECT_EQ(FtellCallback(f), 5);
    EXPECT_EQ(FerrnoCallback(f), 0);
    EXPECT_EQ(FeofCallback(f, nullptr), -1);
    EXPECT_EQ(FcloseCallback(f), 0);

    EXPECT_EQ(FeofCallback(nullptr, &eof), -1);
    EXPECT_EQ(FerrnoCallback(nullptr), -1);
    EXPECT_EQ(FtellCallback(nullptr), -1);
    EXPECT_EQ(FseekCallback(nullptr, 0, SEEK_SET), -1);
    // The C library's fflush takes null as a request to flush every output stream; the callback
    // treats it as an error.
    EXPECT_EQ(FflushCallback(nullptr), EOF);
    EXPECT_EQ(FremoveCallback(nullptr), -1);
    EXPECT_FALSE(FexistCallback(nullptr));
    EXPECT_TRUE(FexistCallback((dir / "five").c_str()));
    EXPECT_EQ(FremoveCallback((dir / "five").c_str()), 0);
    EXPECT_FALSE(FexistCallback((dir / "five").c_str()));
}

// A flush that reached only the kernel would report success here; the
// callback also syncs, and a pipe cannot be synced.
TEST(FileCallbacks, FlushFailsWhenTheDataCannotReachTheDisk)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FILE *w = ::fdopen(fds[1], "wb");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(FwriteCallback("x", 1, w), 1);
    EXPECT_EQ(FflushCallback(w), EOF);
    std::fclose(w);
    ::close(fds[0]);
}

TEST(LockCallbacks, MutexesAndNullHandles)
{
    struct Set {
        bool (*create)(void **);
        void (*destroy)(void *);
        int (*lock)(void *);
        int (*unlock)(void *);
    };
    for (const Set &s : {Set{CreateLockCallback, DestroyLockCallback, LockCallback, UnlockCallback},
                         Set{CreateProcLockCallback, DestroyProcLockCallback, ProcLockCallback, ProcUnlockCallback}}) {
        auto [create, destroy, lock, unlock] = s;
        // A handle that already holds a value is no reason to refuse: create must replace it.
        void *h = reinterpret_cast<void *>(0x1);
        ASSERT_TRUE(create(&h));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(lock(h), 0);
        EXPECT_EQ(unlock(h), 0);
        destroy(h);
        destroy(nullptr);
        EXPECT_FALSE(create(nullptr));
        EXPECT_EQ(lock(nullptr), EINVAL);
        EXPECT_EQ(unlock(nullptr), EINVAL);
    }
}

TEST(OtherCallbacks, ClockLogAndNoOps)
{
    const time_t t = 86400 * 365;
    struct tm out {};
    EXPECT_TRUE(GmTimeSafeCallback(&t, &out));
    EXPECT_EQ(out.tm_year, 71);
    EXPECT_FALSE(GmTimeSafeCallback(nullptr, &out));
    EXPECT_FALSE(GmTimeSafeCallback(&t, nullptr));
    RecvNotify();
    DoEvents();
    LogCapture log;
    WriteLogCallback(nullptr, 2, nullptr, nullptr, 0, "component says %s");
    EXPECT_TRUE(log.HasSubstring("component says %s"));
    EXPECT_EQ(RegFunCallback(), 0u);
}

}  // namespace
