// The shared test support where a fault would hide others' faults: output
// past a pipe's capacity, standard output left redirected, records missed
// or matched wrongly, a child that never ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestrel/log.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace kestrel::testing {
namespace {

// Device and inode of what file descriptor 1 is now.
std::pair<dev_t, ino_t> StdoutIdentity()
{
    struct stat st {};
    EXPECT_EQ(::fstat(STDOUT_FILENO, &st), 0);
    // Device and inode name the open file itself, so a descriptor restored with dup2 compares
    // equal to the one saved.
    return {st.st_dev, st.st_ino};
}

TEST(StdoutCaptureSupport, KeepsEverythingPastAPipesCapacity)
{
    // With the newline each line is 1024 bytes, so 1024 lines make exactly 1048576.
    const std::string line(1023, 'x');
    StdoutCapture out;
    for (int i = 0; i < 1024; ++i) {  // 1 MiB, sixteen times a default pipe
        std::printf("%s\n", line.c_str());
    }
    const std::string got = out.Stop();
    EXPECT_EQ(got.size(), size_t{1024} * 1024);
    // The tail may still sit in stdio's buffer when Stop is called; it is there only if Stop
    // flushes before reading.
    EXPECT_EQ(got.substr(got.size() - 2), "x\n");
}

TEST(StdoutCaptureSupport, DestructorRestoresStdoutWithoutStop)
{
    const auto before = StdoutIdentity();
    {
        StdoutCapture out;
        // Without this the final comparison would also pass if the capture had redirected nothing.
        EXPECT_NE(StdoutIdentity(), before);
        std::printf("dropped\n");
    }
    EXPECT_EQ(StdoutIdentity(), before);
}

TEST(LogCaptureSupport, ExactAndSubstringMatchesByLevelAndLog)
{
    TempDir dir("log_capture");
    const std::string mirror = dir / "mirror.log";
    LogCapture all(LogCapture::Logs::kAll, mirror);
    // The same text goes out at two levels, so a count without a level gives 2 and one for the
    // error level gives 1.
    LogMsg(KESTREL_LOG_ERROR, "Open %s failed, ret = %d.", "a.ks", 5);
    LogMsg(KESTREL_LOG_INFO, "Open %s failed, ret = %d.", "a.ks", 5);
    SecLogMsg(KESTREL_LOG_WARN, "Connect server failed.");
    // The capture measures the text with a first vsnprintf and then allocates, so all 3000
    // characters must arrive.
    OpLogMsg(KESTREL_LOG_INFO, "%s", std::string(3000, 'y').c_str());  // past any fixed buffer

    EXPECT_EQ(all.Count("Open a.ks failed, ret = 5."), 2u);
    EXPECT_EQ(all.Count("Open a.ks failed, ret = 5.", KESTREL_LOG_ERROR), 1u);
    EXPECT_FALSE(all.Has("Open a.ks failed"));  // exact: a part is not the record
    EXPECT_EQ(all.CountSubstring("a.ks failed"), 2u);
    EXPECT_TRUE(all.HasSubstring("Connect", KESTREL_LOG_WARN, 's'));
    // Level -1 matches any level, so it is the kind alone that rules out the security record.
    EXPECT_FALSE(all.HasSubstring("Connect", -1, 'r'));
    EXPECT_EQ(all.Records().back().text.size(), 3000u);

    // Readable while the capture is alive, because it opens, appends and closes the mirror file
    // for each record.
    std::ifstream in(mirror);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("s " + std::to_string(KESTREL_LOG_WARN) + " Connect server failed.\n"),
              std::string::npos);
    all.Clear();
    EXPECT_TRUE(all.All().empty());
}

// The inner capture replaces only the run handler, so the outer one's security handler stays
// installed and skips the inner capture, which asked for the run log. Its destructor puts back the
// wrapper it saved, which is why the third record still reaches the outer one.
TEST(LogCaptureSupport, NestedCapturesEachSeeTheirLifetime)
{
    LogCapture outer(LogCapture::Logs::kAll);
    LogMsg(KESTREL_LOG_ERROR, "first");
    {
        LogCapture inner;  // the run log only
        LogMsg(KESTREL_LOG_ERROR, "second");
        SecLogMsg(KESTREL_LOG_ERROR, "security");
        EXPECT_EQ(inner.All(), std::vector<std::string>{"second"});
    }
    LogMsg(KESTREL_LOG_ERROR, "third");
    EXPECT_EQ(outer.All(), (std::vector<std::string>{"first", "second", "security", "third"}));
}

TEST(LogCaptureSupport, RecordsFromOtherThreads)
{
    // Declared before the threads and read after both joins, so it outlives the writers and the
    // counts are final. A full 100 from each shows that no record is lost when two threads append
    // at once.
    LogCapture log;
    std::thread a([] {
        for (int i = 0; i < 100; ++i) {
            LogMsg(KESTREL_LOG_INFO, "from a");
        }
    });
    std::thread b([] {
        for (int i = 0; i < 100; ++i) {
            LogMsg(KESTREL_LOG_INFO, "from b");
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(log.Count("from a"), 100u);
    EXPECT_EQ(log.Count("from b"), 100u);
}

TEST(ChildSupport, RunProgramFeedsStdinCapturesStdoutAndPassesTheEnvironment)
{
    TempDir dir("child");
    const std::string input = dir.write("in.txt", "fed through stdin\n");
    ProgramOptions fed;
    fed.stdinFile = input;
    fed.env.push_back("KESTREL_CHILD_TEST=seen");
    // One command checks three things: cat copies stdin until its end, echo shows the added
    // variable, and the status 3 has to come through unchanged.
    const ProgramResult r = RunProgram({"/bin/sh", "-c", "cat; echo $KESTREL_CHILD_TEST; exit 3"}, fed);
    EXPECT_EQ(r.ExitCode(), 3);
    EXPECT_EQ(r.out, "fed through stdin\nseen\n");

    // More than a pipe holds, and the child is not blocked on a reader.
    const ProgramResult big = RunProgram({"/bin/sh", "-c", "head -c 1048576 /dev/zero"});
    EXPECT_EQ(big.ExitCode(), 0);
    EXPECT_EQ(big.out.size(), 1048576u);

    ProgramOptions toFile;
    toFile.stdoutFile = dir / "out.txt";
    EXPECT_EQ(RunProgram({"/bin/echo", "to a file"}, toFile).ExitCode(), 0);
    std::ifstream in(toFile.stdoutFile);
    std::string line;
    EXPECT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "to a file");

    // RunProgram reports a program that cannot be started as -1, unlike ForkProgram below, whose
    // child exits with 127.
    EXPECT_EQ(RunProgram({dir / "missing"}).ExitCode(), -1);
}

TEST(ChildSupport, ForkProgramRunsItsSetUpInTheChild)
{
    TempDir dir("child");
    const std::string outPath = dir / "out.txt";
    const std::string where = dir.path();
    // Sets a known mask and keeps the old one; the set-up function then picks a different mask, so
    // a leak into this process would show.
    const mode_t before = ::umask(022);
    const pid_t pid =
        ForkProgram({"/bin/sh", "-c", "umask; pwd; echo $KESTREL_CHILD_TEST"}, {"KESTREL_CHILD_TEST=seen"}, [&] {
            ::umask(077);
            const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The result decides whether the program runs: true goes on to it, false ends the
            // child with 126, as checked below.
            return fd >= 0 && ::dup2(fd, STDOUT_FILENO) >= 0 && ::chdir(where.c_str()) == 0;
        });
    EXPECT_EQ(WaitChild(pid, std::chrono::seconds(30)).ExitCode(), 0);
    // The test's own umask is untouched.
    EXPECT_EQ(::umask(before), 022);
    std::ifstream in(outPath);
    std::stringstream text;
    text << in.rdbuf();
    // The three lines show that the mask, the working directory and the environment set for the
    // child all reached the program.
    EXPECT_EQ(text.str(), "0077\n" + where + "\nseen\n");

    EXPECT_EQ(WaitChild(ForkProgram({"/bin/true"}, {}, [] { return false; })).ExitCode(), 126);
    EXPECT_EQ(WaitChild(ForkProgram({dir / "missing"}, {}, {})).ExitCode(), 127);
}

TEST(ChildSupport, ProgramPastItsTimeoutIsKilled)
{
    ProgramOptions brief;
    brief.timeout = std::chrono::milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = RunProgram({"/bin/sleep", "30"}, brief);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.ExitCode(), -1);
    // Far below the 30 seconds of the sleep, so passing means the program was killed and not
    // waited for, with ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // A program still running when its owner goes is killed and reaped.
    pid_t pid = -1;
    {
        Program running({"/bin/sleep", "30"});
        pid = running.pid();
        // Has to stop the test on failure: kill with -1 addresses every process it may signal, so
        // the last check would say nothing about this child.
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(running.Ended());
    }
    // Signal 0 sends nothing and only asks whether the pid exists. A killed but unreaped child
    // still exists, so failure here proves the reaping as well.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildSupport, WaitUntilStopsAtTheConditionOrTheDeadline)
{
    std::atomic<bool> set{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        set = true;
    });
    // The flag is set after about 20 ms, so a true result comes from the condition, long before
    // the deadline.
    EXPECT_TRUE(WaitUntil([&] { return set.load(); }, std::chrono::seconds(30)));
    setter.join();

    int asked = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitUntil(
        [&] {
            ++asked;
            return false;
        },
        std::chrono::milliseconds(100)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // More than two calls show that the condition is polled throughout the wait, not just at its
    // start and end.
    EXPECT_GT(asked, 2);
}

}  // namespace
}  // namespace kestrel::testing
