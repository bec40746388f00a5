// Several processes with several threads each share one log directory and
// rotate its files. Each writer process is this test binary started again
// with KESTREL_LOG_WRITER set; it writes its records and exits before main.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"

#include <gtest/gtest.h>

namespace kestrel::log::test {
namespace {

constexpr int kProcesses = 4;
constexpr int kThreads = 4;
constexpr int kRecords = 2000;  // per thread and log
constexpr uint64_t kMaxLogSize = 4096;
const std::string kPad(60, 'x');

// ---- The writer process ----

// "dir proc maxLogFileNum bothLogs"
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
    if (std::sscanf(spec, "%4096s %d %llu %d", dir, &proc, &maxNum, &bothLogs) != 4) {
        std::exit(2);
    }
    const std::string d = dir;
    if (KestrelInitLog("TEST", (d + "/t_run.log").c_str(), (d + "/t_security.log").c_str(),
                       (d + "/t_operation.log").c_str()) != 0) {
        std::exit(3);
    }
    g_logWrapper = {KESTREL_LOG_INFO, KESTREL_LOG_TYPE_PLOVER, KestrelRunFileLog, KestrelSecFileLog, KestrelOpFileLog};
    g_maxLogSize = kMaxLogSize;
    g_maxLogFileNum = maxNum;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([=] {
            for (int n = 0; n < kRecords; ++n) {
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

// Starts the writer processes and waits for all of them.
void RunWriters(const std::string &dir, uint64_t maxNum, bool bothLogs)
{
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const std::string spec =
            dir + " " + std::to_string(p) + " " + std::to_string(maxNum) + " " + (bothLogs ? "1" : "0");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("KESTREL_LOG_WRITER", spec.c_str(), 1);
            char self[] = "/proc/self/exe";
            char *argv[] = {self, nullptr};
            execv(self, argv);
            _exit(127);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }
}

struct LogContents {
    std::vector<std::string> rotated;                 // names, oldest first
    std::map<int, std::vector<int>> numbersByWriter;  // proc * 10 + thread -> n in file order
    size_t records = 0;
};

// Reads every file of the log with the given stem, oldest first, and checks
// each line is one whole record; rotated files must be read-only and within
// the size limit, the live file read-write.
LogContents ReadLog(const std::string &dir, const std::string &stem)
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
        if (name != stem + ".log") {
            EXPECT_LE(content.size(), kMaxLogSize) << name;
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
    RunWriters(dir.path(), 1000000, false);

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
    RunWriters(dir.path(), kKeep, true);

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

}  // namespace
}  // namespace kestrel::log::test
