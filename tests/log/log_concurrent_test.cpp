// Several processes with several threads each share one log directory and
// rotate its files. Each writer process is this test binary started again
// with KESTREL_LOG_WRITER set; it writes its records and exits before main.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"
#include "support/child.h"

#include <gtest/gtest.h>

namespace kestrel::log::test {
namespace {

constexpr int kProcesses = 4;
constexpr int kThreads = 4;
constexpr int kRecords = 2000;  // per thread and log
constexpr uint64_t kMaxLogSize = 4096;
constexpr std::chrono::seconds kWritersTimeout{300};
const std::string kPad(60, 'x');

// What one run of writer processes does.
struct WriterPlan {
    int processes = kProcesses;
    int threads = kThreads;
    int records = kRecords;  // per thread and log
    uint64_t maxLogSize = kMaxLogSize;
    uint64_t maxLogFileNum = 1000000;
    bool bothLogs = false;
};

// ---- The writer process ----

// "dir proc maxLogFileNum bothLogs maxLogSize threads records"; standard
// output goes to "<dir>/out.<proc>" (outside the logs' names).
int RunWriterIfAsked()
{
    const char *spec = std::getenv("KESTREL_LOG_WRITER");
    if (spec == nullptr) {
        return 0;
    }
    char dir[4097] = {};
    int proc = 0;
    unsigned long long maxNum = 0;
    int bothLogs = 0;
    unsigned long long maxSize = 0;
    int threadCount = 0;
    int records = 0;
    if (std::sscanf(spec, "%4096s %d %llu %d %llu %d %d", dir, &proc, &maxNum, &bothLogs, &maxSize, &threadCount,
                    &records) != 7) {
        std::exit(2);
    }
    const std::string d = dir;
    if (KestrelInitLog("TEST", (d + "/t_run.log").c_str(), (d + "/t_security.log").c_str(),
                       (d + "/t_operation.log").c_str()) != 0) {
        std::exit(3);
    }
    g_logWrapper = {KESTREL_LOG_INFO, KESTREL_LOG_TYPE_PLOVER, KestrelRunFileLog, KestrelSecFileLog, KestrelOpFileLog};
    g_maxLogSize = maxSize;
    g_maxLogFileNum = maxNum;
    if (std::freopen((d + "/out." + std::to_string(proc)).c_str(), "w", stdout) == nullptr) {
        std::exit(4);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([=] {
            for (int n = 0; n < records; ++n) {
                LogMsg(KESTREL_LOG_INFO, "p%d t%d n%05d %s", proc, t, n, kPad.c_str());
                if (bothLogs != 0) {
                    SecLogMsg(KESTREL_LOG_INFO, "p%d t%d n%05d %s", proc, t, n, kPad.c_str());
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    // exit, not _exit: a sanitizer that found a fault turns the status nonzero at exit.
    std::exit(0);
}
const int g_writer = RunWriterIfAsked();

// ---- The checks ----

// Starts the writer processes and waits for all of them (bounded); returns
// what they printed.
std::string RunWriters(const std::string &dir, const WriterPlan &plan)
{
    std::vector<pid_t> children;
    for (int p = 0; p < plan.processes; ++p) {
        const std::string spec = dir + " " + std::to_string(p) + " " + std::to_string(plan.maxLogFileNum) + " " +
                                 (plan.bothLogs ? "1" : "0") + " " + std::to_string(plan.maxLogSize) + " " +
                                 std::to_string(plan.threads) + " " + std::to_string(plan.records);
        // A fresh image of this binary, so each writer starts with one thread.
        const pid_t pid = kestrel::testing::StartChild([&] {
            setenv("KESTREL_LOG_WRITER", spec.c_str(), 1);
            char self[] = "/proc/self/exe";
            char *argv[] = {self, nullptr};
            execv(self, argv);
            return 127;
        });
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        children.push_back(pid);
    }
    // One generous bound for the whole run: under a sanitizer on a loaded
    // 2-core machine the writers take tens of seconds.
    const auto deadline = std::chrono::steady_clock::now() + kWritersTimeout;
    std::string printed;
    for (size_t p = 0; p < children.size(); ++p) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const kestrel::testing::ChildResult r =
            kestrel::testing::WaitChild(children[p], std::max(left, std::chrono::milliseconds(1)));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.ExitCode(), 0) << "writer status " << r.rawStatus;
        const std::string out = dir + "/out." + std::to_string(p);
        printed += ReadFile(out);
        std::filesystem::remove(out);
    }
    return printed;
}

struct LogContents {
    std::vector<std::string> rotated;                 // names, oldest first
    std::map<int, std::vector<int>> numbersByWriter;  // proc * 10 + thread -> n in file order
    size_t records = 0;
};

// Reads every file of the log with the given stem, oldest first, and checks
// each line is one whole record; rotated files must be read-only and within
// the size limit (a file holds at least one record whatever the limit), the
// live file read-write.
LogContents ReadLog(const std::string &dir, const std::string &stem, uint64_t maxLogSize = kMaxLogSize)
{
    LogContents out;
    for (const std::string &name : ListDir(dir)) {
        if (name.rfind(stem + ".", 0) == 0 && name != stem + ".log") {
            out.rotated.push_back(name);
        }
    }
    std::vector<std::string> files = out.rotated;
    files.push_back(stem + ".log");
    const std::regex record(R"(\[\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\] \[INFO\] \[plover\] \[p(\d) t(\d) n(\d{5}) x{60}\])");
    for (const std::string &name : files) {
        const std::string path = dir + "/" + name;
        const std::string content = ReadFile(path);
        EXPECT_EQ(PermissionsOf(path), name == stem + ".log" ? 0600u : 0400u) << name;
        if (name != stem + ".log" && Lines(content).size() > 1) {
            EXPECT_LE(content.size(), maxLogSize) << name;
        }
        EXPECT_TRUE(content.empty() || content.back() == '\n') << name;
        for (const std::string &line : Lines(content)) {
            std::smatch m;
            if (!std::regex_match(line, m, record)) {
                ADD_FAILURE() << "corrupted record in " << name << ": " << line;
                continue;
            }
            out.numbersByWriter[std::stoi(m[1]) * 10 + std::stoi(m[2])].push_back(std::stoi(m[3]));
            ++out.records;
        }
    }
    return out;
}

void ExpectForeignFilesUntouched(const std::string &dir, const std::vector<std::string> &names)
{
    for (const std::string &name : names) {
        EXPECT_EQ(ReadFile(dir + "/" + name), "foreign\n") << name;
    }
}

std::vector<std::string> MakeForeignFiles(const std::string &dir)
{
    const std::vector<std::string> names = {"x_run.2000-01-01-00-00-00.log", "t_run_old.2000-01-01-00-00-00.log",
                                            "t_runner.log"};
    for (const std::string &name : names) {
        std::ofstream(dir + "/" + name) << "foreign\n";
    }
    return names;
}

TEST(ConcurrentLog, ProcessesAndThreadsLoseAndCorruptNoRecord)
{
    ASSERT_EQ(g_writer, 0);
    TempDir dir;
    const auto foreign = MakeForeignFiles(dir.path());
    EXPECT_EQ(RunWriters(dir.path(), WriterPlan{}), "");

    const LogContents log = ReadLog(dir.path(), "t_run");
    EXPECT_GT(log.rotated.size(), 100u);
    EXPECT_EQ(log.records, static_cast<size_t>(kProcesses * kThreads * kRecords));
    ASSERT_EQ(log.numbersByWriter.size(), static_cast<size_t>(kProcesses * kThreads));
    for (const auto &[writer, numbers] : log.numbersByWriter) {
        SCOPED_TRACE(writer);
        // Every record once, and in the order written: rotated names sort by age.
        ASSERT_EQ(numbers.size(), static_cast<size_t>(kRecords));
        for (int n = 0; n < kRecords; ++n) {
            ASSERT_EQ(numbers[static_cast<size_t>(n)], n);
        }
    }
    ExpectForeignFilesUntouched(dir.path(), foreign);
}

TEST(ConcurrentLog, PruningKeepsTheNewestFilesOfEachLog)
{
    ASSERT_EQ(g_writer, 0);
    constexpr uint64_t kKeep = 5;
    TempDir dir;
    const auto foreign = MakeForeignFiles(dir.path());
    WriterPlan plan;
    plan.maxLogFileNum = kKeep;
    plan.bothLogs = true;
    EXPECT_EQ(RunWriters(dir.path(), plan), "");

    for (const char *stem : {"t_run", "t_security"}) {
        SCOPED_TRACE(stem);
        const LogContents log = ReadLog(dir.path(), stem);
        EXPECT_LE(log.rotated.size(), kKeep);
        EXPECT_GE(log.rotated.size(), kKeep - 1);  // pruning ran
        for (const auto &[writer, numbers] : log.numbersByWriter) {
            SCOPED_TRACE(writer);
            // What survives of each writer is its newest records, in order:
            // only whole oldest files were removed.
            ASSERT_FALSE(numbers.empty());
            EXPECT_EQ(numbers.back(), kRecords - 1);
            for (size_t i = 1; i < numbers.size(); ++i) {
                ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
            }
        }
    }
    ExpectForeignFilesUntouched(dir.path(), foreign);
}

// With a limit that makes nearly every record rotate the file, a writer
// keeps losing the race for the live file to the others; it must follow the
// file until its record is written, never drop it or claim a lock failure.
TEST(ConcurrentLog, HeavyRotationLosesNoRecord)
{
    ASSERT_EQ(g_writer, 0);
    WriterPlan plan;
    plan.processes = 8;
    plan.threads = 2;
    plan.records = 150;
    plan.maxLogSize = 300;
    TempDir dir;
    const std::string printed = RunWriters(dir.path(), plan);
    EXPECT_EQ(printed.find("Failed to get log file lock."), std::string::npos) << printed.substr(0, 2000);

    const LogContents log = ReadLog(dir.path(), "t_run", plan.maxLogSize);
    EXPECT_EQ(log.records, static_cast<size_t>(plan.processes * plan.threads * plan.records));
    for (const auto &[writer, numbers] : log.numbersByWriter) {
        SCOPED_TRACE(writer);
        ASSERT_EQ(numbers.size(), static_cast<size_t>(plan.records));
        for (int n = 0; n < plan.records; ++n) {
            ASSERT_EQ(numbers[static_cast<size_t>(n)], n);
        }
    }
}

// True once /proc/locks shows process pid blocked in a wait for a lock on
// the file with inode ino; false if that has not happened by deadline. A
// waiting request is listed as "N: -> POSIX ADVISORY WRITE <pid> <maj:min:ino> ...".
bool WaitUntilBlockedOnLock(pid_t pid, ino_t ino, std::chrono::steady_clock::time_point deadline)
{
    const std::string owner = std::to_string(pid);
    const std::string inode = std::to_string(ino);
    // Backs off so that the polling leaves the CPU to the writer.
    return kestrel::testing::WaitUntil(
        [&] {
            std::ifstream locks("/proc/locks");
            for (std::string line; std::getline(locks, line);) {
                std::istringstream fields(line);
                std::string id, arrow, kind, advisory, type, who, file;
                if (fields >> id >> arrow >> kind >> advisory >> type >> who >> file && arrow == "->" && who == owner &&
                    file.substr(file.rfind(':') + 1) == inode) {
                    return true;
                }
            }
            return false;
        },
        deadline - std::chrono::steady_clock::now(), {std::chrono::microseconds(50), std::chrono::microseconds(5000)});
}

// Another process rotates the live file again and again, always locking the
// new file before it lets go of the old one, and only once the writer is
// seen waiting for the lock of the live file; so the writer finds the file
// rotated every time it gets the lock, kRotations times (far more often than
// any fixed number of retries), whatever the scheduling. Its record must land
// in the live file once the rotations stop.
TEST(ConcurrentLog, WriterFollowsTheLiveFileThroughEveryRotation)
{
    constexpr int kRotations = 150;
    LogStateGuard guard;
    TempDir dir;
    const std::string live = dir / "t_run.log";
    ASSERT_EQ(KestrelInitLog("TEST", live.c_str(), (dir / "t_security.log").c_str(), (dir / "t_operation.log").c_str()),
              0);
    g_logWrapper = {KESTREL_LOG_INFO, KESTREL_LOG_TYPE_PLOVER, KestrelRunFileLog, KestrelSecFileLog, KestrelOpFileLog};

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = getpid();
    // Exit codes of the rotator, named in the failure message.
    enum RotatorExit { kDone = 0, kCreateFailed = 2, kSignalFailed = 3, kRotateFailed = 4, kWriterNeverWaited = 5 };
    const pid_t rotator = kestrel::testing::StartChild([&] {
        close(ready[0]);
        const std::string next = dir / "next.tmp";
        auto createLocked = [&](const std::string &path) {
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || fchmod(fd, 0600) != 0 || fcntl(fd, F_SETLKW, &lock) != 0) {
                _exit(kCreateFailed);
            }
            return fd;
        };
        int fd = createLocked(live);
        if (write(ready[1], "r", 1) != 1) {
            return kSignalFailed;
        }
        close(ready[1]);
        for (int i = 0; i < kRotations; ++i) {
            struct stat held {};
            // Each wait is bounded, far beyond what a loaded machine needs.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            if (fstat(fd, &held) != 0 || !WaitUntilBlockedOnLock(writer, held.st_ino, deadline)) {
                return kWriterNeverWaited;
            }
            // The new live file is locked before it takes the live name (an
            // exchange of names), so the writer can only ever lock a file
            // that was rotated away in the meantime.
            const int nextFd = createLocked(next);
            const std::string rotated = dir / ("t_run.r" + std::to_string(1000 + i) + ".log");
            if (renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) != 0 ||
                fchmod(fd, 0400) != 0 || rename(next.c_str(), rotated.c_str()) != 0) {
                return kRotateFailed;
            }
            close(fd);  // lets the writer in, to find this file rotated
            fd = nextFd;
        }
        close(fd);
        return kDone;
    });
    close(ready[1]);
    ASSERT_GT(rotator, 0);
    // The rotator's life before it signals is bounded, and its end closes the
    // pipe, so this read cannot wait forever.
    char byte = 0;
    const ssize_t got = read(ready[0], &byte, 1);
    close(ready[0]);
    if (got != 1) {
        const kestrel::testing::ChildResult r = kestrel::testing::WaitChild(rotator, std::chrono::seconds(30));
        FAIL() << "the rotator did not start, exit code " << r.ExitCode();
    }

    StdoutCapture out;
    LogMsg(KESTREL_LOG_INFO, "after the rotations");
    const std::string printed = out.Stop();
    const kestrel::testing::ChildResult r = kestrel::testing::WaitChild(rotator, std::chrono::seconds(60));
    EXPECT_EQ(r.ExitCode(), kDone) << "rotator exit code (2 create, 3 signal, 4 rotate, 5 writer never waited)";

    EXPECT_EQ(printed, "");
    const std::string content = ReadFile(live);
    EXPECT_NE(content.find("[after the rotations]"), std::string::npos) << content;
    size_t rotatedFiles = 0;
    for (const std::string &name : ListDir(dir.path())) {
        if (name.rfind("t_run.r", 0) == 0) {
            EXPECT_EQ(ReadFile(dir / name), "") << name;
            ++rotatedFiles;
        }
    }
    EXPECT_EQ(rotatedFiles, static_cast<size_t>(kRotations));
}

}  // namespace
}  // namespace kestrel::log::test
