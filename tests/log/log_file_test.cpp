// File records, rotation, pruning and the refusals of the log-file
// operations, on real files in a temporary directory.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "log_fixture.h"

#include <gtest/gtest.h>

namespace kestrel::log::test {
namespace {

// Drives the logging calls and then reads back what they left: file contents, names, permissions
// and the text printed on standard output. One fixture initialises the library on three log files
// and selects the file-backed functions; the tests then shrink the global size and count limits,
// log a few records and compare the directory with the expected files. The other fixture needs
// only a directory, because it calls the path check and the open wrapper directly. Standard output
// is captured around a call and stopped before the comparison, since refusals are reported there.
const char kStamp[] = R"(\[\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\] )";

// Each test gets a new directory and a newly initialised log. The size and count limits are
// globals, so a test that needs small ones sets them itself before the records that should rotate.
class FileLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so no test logs through a library
        // that did not initialise.
        ASSERT_EQ(KestrelInitLog("TEST", run_.c_str(), sec_.c_str(), op_.c_str()), 0);
        g_logWrapper = {KESTREL_LOG_INFO, KESTREL_LOG_TYPE_PLOVER, KestrelRunFileLog, KestrelSecFileLog,
                        KestrelOpFileLog};
    }

    // Matches the prefix "t_run." with its dot, so "t_run_extra..." is left out while
    // "t_run.keep.txt" is counted. Callers index the result as oldest first, which relies on
    // ListDir returning sorted names and on timestamps that sort by age.
    std::vector<std::string> RotatedRunFiles() const
    {
        std::vector<std::string> out;
        for (const std::string &name : ListDir(dir_.path())) {
            if (name.rfind("t_run.", 0) == 0 && name != "t_run.log") {
                out.push_back(name);
            }
        }
        return out;
    }

    // Members are built in this order and destroyed in reverse: the guard outlives the directory,
    // and dir_ must come before the three paths because their initialisers use it.
    LogStateGuard guard_;
    TempDir dir_;
    std::string run_ = dir_ / "t_run.log";
    std::string sec_ = dir_ / "t_security.log";
    std::string op_ = dir_ / "t_operation.log";
};

TEST_F(FileLogTest, RecordsHaveTimestampLevelTypeAndMessage)
{
    struct Case {
        const char *name;
        std::function<void()> log;
        const std::string *file;
        std::string pattern;  // of the whole file
        std::string console;
    };
    // The id is text taken at run time, so its regex metacharacters are escaped before it joins a
    // pattern: "[" becomes "\[". The pattern adds nothing between the id and "[plover]", so any
    // separator has to come from the id itself.
    const std::string opId = std::regex_replace(GetOpLogId(), std::regex(R"([\[\]().@])"), R"(\$&)");
    const std::string stamp = kStamp;
    // The last two cases are failures that still leave a line in the file. An unknown level is
    // written as UNKNOWN and also reported on the console; a 600-character message is replaced by
    // a failure text that has no timestamp, level or type.
    const Case cases[] = {
        {"run log", [] { LogMsg(KESTREL_LOG_ERROR, "Data %s.", "repeated"); }, &run_,
         stamp + R"(\[ERROR\] \[plover\] \[Data repeated\.\]\n)", ""},
        {"every trailing newline removed", [] { LogMsg(KESTREL_LOG_INFO, "a\n\n\n"); }, &run_,
         stamp + R"(\[INFO\] \[plover\] \[a\]\n)", ""},
        {"security log", [] { SecLogMsg(KESTREL_LOG_WARN, "s"); }, &sec_, stamp + R"(\[WARN\] \[plover\] \[s\]\n)", ""},
        {"operation log carries the id", [] { OpLogMsg(KESTREL_LOG_CRITICAL, "o"); }, &op_,
         stamp + R"(\[CRITICAL\] )" + opId + R"(\[plover\] \[o\]\n)", ""},
        {"literal text", [] { RecordLogString(KESTREL_LOG_ERROR, "%n%s%p"); }, &run_,
         stamp + R"(\[ERROR\] \[plover\] \[%n%s%p\]\n)", ""},
        {"level outside the table", [] { LogMsg(-2, "u"); }, &run_, stamp + R"(\[UNKNOWN\] \[plover\] \[u\]\n)",
         "Unsupported log level.\n"},
        {"message too long", [] { LogMsg(KESTREL_LOG_ERROR, "%s", std::string(600, 'z').c_str()); }, &run_,
         R"(\[LOG\] Failed to vsprintf_s\.\n)", ""},
    };
    for (const Case &c : cases) {
        // The pattern must match the whole file, so the records of earlier cases are removed
        // first. The result is ignored because the file need not exist yet.
        SCOPED_TRACE(c.name);
        (void)unlink(c.file->c_str());
        StdoutCapture out;
        c.log();
        EXPECT_EQ(out.Stop(), c.console);
        const std::string content = ReadFile(*c.file);
        EXPECT_TRUE(std::regex_match(content, std::regex(c.pattern))) << content;
        EXPECT_EQ(PermissionsOf(*c.file), 0600u);
    }
}

// Finds the longest message by measuring, then steps over the limit one byte at a time to tell the
// two failures apart: no room for the closing "]\n", and no room for the message itself.
TEST_F(FileLogTest, RecordsLongerThan511BytesAreReplacedByTheirFailureText)
{
    LogMsg(KESTREL_LOG_INFO, "x");
    // What remains is the fixed part before the message. "[" plus 19 timestamp characters plus "]
    // " is 22, "[INFO] " is 7, "[plover] " is 9 and the opening "[" is 1, so head is 39.
    const size_t head = ReadFile(run_).size() - std::strlen("x]\n");
    const size_t longest = KESTREL_LOG_RECORD_SIZE - 1 - head - 2;  // room for "]\n" and the NUL
    struct Case {
        size_t messageLen;
        std::string expected;  // empty: the whole record
    };
    // At longest + 1 and longest + 2 the message and its NUL still fit but "]\n" does not, so the
    // closing step fails. At longest + 3 the message would leave no byte for the NUL, so
    // formatting fails earlier with the other text.
    const Case cases[] = {
        {longest, ""},
        {longest + 1, "[LOG] Failed to add String: ']'.\n"},
        {longest + 2, "[LOG] Failed to add String: ']'.\n"},
        {longest + 3, "[LOG] Failed to vsprintf_s.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.messageLen);
        // Here the file must exist, since the previous record created it; removing it leaves
        // exactly one record to measure.
        ASSERT_EQ(unlink(run_.c_str()), 0);
        const std::string message(c.messageLen, 'm');
        LogMsg(KESTREL_LOG_INFO, "%s", message.c_str());
        const std::string content = ReadFile(run_);
        if (c.expected.empty()) {
            EXPECT_EQ(content.size(), static_cast<size_t>(KESTREL_LOG_RECORD_SIZE - 1));
            EXPECT_TRUE(content.ends_with(message + "]\n"));
        } else {
            EXPECT_EQ(content, c.expected);
        }
    }
}

TEST_F(FileLogTest, RecordThatReachesTheLimitIsAppendedOneByteMoreRotates)
{
    LogMsg(KESTREL_LOG_INFO, "record 1");
    const uint64_t len = ReadFile(run_).size();
    // The three messages have equal length and the timestamp has a fixed width, so each record
    // takes len bytes. With len 49 the limit is 98: the second record brings the file to 98 and
    // stays, the third would make 147 and rotates.
    g_maxLogSize = 2 * len;
    LogMsg(KESTREL_LOG_INFO, "record 2");  // exactly at the limit
    EXPECT_EQ(ReadFile(run_).size(), 2 * len);
    EXPECT_TRUE(RotatedRunFiles().empty());

    LogMsg(KESTREL_LOG_INFO, "record 3");
    const std::vector<std::string> rotated = RotatedRunFiles();
    // Fatal, because the lines below index rotated[0].
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_TRUE(std::regex_match(rotated[0], std::regex(R"(t_run\.\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.log)")))
        << rotated[0];
    const std::string old = ReadFile(dir_ / rotated[0]);
    EXPECT_NE(old.find("[record 1]"), std::string::npos);
    EXPECT_NE(old.find("[record 2]"), std::string::npos);
    // Rotation turns the old file read-only, while the new live file is created with mode 0600.
    EXPECT_EQ(PermissionsOf(dir_ / rotated[0]), 0400u);
    EXPECT_EQ(Lines(ReadFile(run_)).size(), 1u);
    EXPECT_NE(ReadFile(run_).find("[record 3]"), std::string::npos);
    EXPECT_EQ(PermissionsOf(run_), 0600u);
}

TEST_F(FileLogTest, RotationsWithinOneSecondLoseNothing)
{
    g_maxLogSize = 1;  // every record rotates the file before it
    // Far above the 39 rotations made here, so pruning cannot remove a record and be mistaken for
    // a loss.
    g_maxLogFileNum = 1000;
    constexpr int kRecords = 40;
    for (int i = 0; i < kRecords; ++i) {
        LogMsg(KESTREL_LOG_INFO, "n=%d", i);
    }
    // A multiset, so that a record written twice gives a count of 2 and fails, just as a lost one
    // gives 0.
    std::multiset<std::string> seen;
    std::vector<std::string> files = RotatedRunFiles();
    files.push_back("t_run.log");
    for (const std::string &name : files) {
        for (const std::string &line : Lines(ReadFile(dir_ / name))) {
            // The message is the last bracketed field, so cutting at the last "[" leaves for
            // example "[n=7]" without the timestamp.
            seen.insert(line.substr(line.rfind('[')));
        }
    }
    // 40 records make 39 rotated files and the live one. If two rotations within a second took the
    // same name, one file would replace the other and the count would fall short.
    EXPECT_EQ(files.size(), static_cast<size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) {
        EXPECT_EQ(seen.count("[n=" + std::to_string(i) + "]"), 1u) << i;
    }
}

TEST_F(FileLogTest, PruningRemovesOldestRotatedFilesOfThisLogOnly)
{
    // 30 old rotated files of this log: more than any fixed collection would hold.
    for (int i = 0; i < 30; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "t_run.2001-01-01-00-00-%02d.log", i);
        std::ofstream(dir_ / name) << "old " << i << "\n";
    }
    // Each name misses the log's own pattern in one way: another log's stem, another prefix, a
    // longer stem, or an ending other than a timestamp and ".log".
    const std::vector<std::string> foreign = {"t_security.2000-01-01-00-00-00.log", "other_run.2000-01-01-00-00-00.log",
                                              "t_run_extra.2000-01-01-00-00-00.log", "t_run.keep.txt"};
    for (const std::string &name : foreign) {
        std::ofstream(dir_ / name) << "foreign\n";
    }
    g_maxLogSize = 1;
    // The second record makes 31 rotated files, 30 old ones and "first". Keeping three removes
    // seconds 00 to 27 and leaves 28, 29 and "first".
    g_maxLogFileNum = 3;
    LogMsg(KESTREL_LOG_INFO, "first");   // into the new, empty live file
    LogMsg(KESTREL_LOG_INFO, "second");  // rotates "first" out, then prunes

    const std::vector<std::string> rotated = RotatedRunFiles();
    ASSERT_EQ(rotated.size(), 4u);  // three rotated logs and t_run.keep.txt
    EXPECT_EQ(rotated[0], "t_run.2001-01-01-00-00-28.log");
    EXPECT_EQ(rotated[1], "t_run.2001-01-01-00-00-29.log");
    EXPECT_NE(ReadFile(dir_ / rotated[2]).find("[first]"), std::string::npos);
    // Sorts last because "k" comes after the digits that begin a timestamp.
    EXPECT_EQ(rotated[3], "t_run.keep.txt");
    for (const std::string &name : foreign) {
        EXPECT_EQ(ReadFile(dir_ / name), "foreign\n") << name;
    }
}

TEST_F(FileLogTest, PruningKeepsTheNewestWhenRotationsShareASecond)
{
    // Many rotations in one second: once pruning has removed the first
    // names of that second, a later rotation must not take one of them
    // again, or it would sort as the oldest and be pruned next.
    g_maxLogSize = 1;
    g_maxLogFileNum = 2;
    for (int i = 0; i < 12; ++i) {
        LogMsg(KESTREL_LOG_INFO, "n=%d", i);
    }
    const std::vector<std::string> rotated = RotatedRunFiles();
    // Twelve records cause eleven rotations, n=0 to n=10. With a limit of two, n=9 and n=10 remain
    // as rotated files and n=11 is in the live file.
    ASSERT_EQ(rotated.size(), 2u);
    EXPECT_NE(ReadFile(dir_ / rotated[0]).find("[n=9]"), std::string::npos) << rotated[0];
    EXPECT_NE(ReadFile(dir_ / rotated[1]).find("[n=10]"), std::string::npos) << rotated[1];
    EXPECT_NE(ReadFile(run_).find("[n=11]"), std::string::npos);
}

TEST_F(FileLogTest, MissingLiveFileIsCreatedByTheNextRecord)
{
    LogMsg(KESTREL_LOG_INFO, "one");
    ASSERT_EQ(unlink(run_.c_str()), 0);
    LogMsg(KESTREL_LOG_INFO, "two");
    EXPECT_NE(ReadFile(run_).find("[two]"), std::string::npos);
    EXPECT_EQ(PermissionsOf(run_), 0600u);
}

// Puts something other than a regular file at the live path and checks that both the logging call
// and CreateLogFile refuse it with the same console text, leaving whatever a link points to
// unchanged.
TEST_F(FileLogTest, LiveFileReplacedByNonRegularFileIsNeverWritten)
{
    const std::string target = dir_ / "target";
    const std::string link = "\"t_run.log\" is a symbolic link.\n";
    const std::string notAFile =
        "Input path is not a file.\nInput path's type is invalid, pathType should be a file.\n";
    const std::string refused = "The path does not exist or the soft link exists.\n";
    struct Case {
        const char *name;
        std::function<int(const std::string &)> make;
        std::string console;  // every record is refused with the checks' own reasons first
    };
    const Case cases[] = {
        {"symbolic link to a file", [&](const std::string &p) { return symlink(target.c_str(), p.c_str()); },
         link + refused},
        {"dangling symbolic link", [&](const std::string &p) { return symlink((dir_ / "nowhere").c_str(), p.c_str()); },
         link + refused},
        {"directory", [](const std::string &p) { return mkdir(p.c_str(), 0700); }, notAFile + refused},
        {"FIFO", [](const std::string &p) { return mkfifo(p.c_str(), 0600); }, notAFile + refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(target, std::ios::trunc) << "target\n";
        // Clears what the previous case made, which may be a directory. For a symbolic link this
        // removes the link and not its target.
        std::filesystem::remove_all(run_);
        ASSERT_EQ(c.make(run_), 0);
        StdoutCapture out;
        LogMsg(KESTREL_LOG_ERROR, "must not be written");
        EXPECT_EQ(out.Stop(), c.console);
        {
            StdoutCapture direct;
            EXPECT_EQ(CreateLogFile(run_.c_str()), nullptr);
            EXPECT_EQ(direct.Stop(), c.console);
        }
        EXPECT_EQ(ReadFile(target), "target\n");
        // Opening a dangling link with creation allowed would make the file it names, so its
        // absence shows the link was not followed.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
    }
    std::filesystem::remove_all(run_);
}

TEST_F(FileLogTest, LinkAmongTheAncestorsIsRefused)
{
    const std::string real = dir_ / "real";
    const std::string link = dir_ / "link";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    const std::string viaLink = link + "/t_run.log";
    // Stored as it is, past the checks of KestrelInitLog, which would resolve it.
    SetLogFilePath(LogFileKind::kRun, viaLink.c_str());

    StdoutCapture out;
    LogMsg(KESTREL_LOG_ERROR, "must not be written");
    // A second name under the linked directory shows that the refusal also covers a direct open,
    // not just the stored live path.
    FILE *fp = CreateLogFile((link + "/other.log").c_str());
    EXPECT_EQ(fp, nullptr);
    CloseLogFile(&fp);
    // Searches instead of comparing, because both refused calls print into the same capture.
    EXPECT_NE(out.Stop().find("The path does not exist or the soft link exists.\n"), std::string::npos);
    // The link resolves to this directory, so a file created through it would show up here.
    EXPECT_TRUE(ListDir(real).empty());
}

// ---- Path checks and opening ----

class LogPathTest : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(LogPathTest, IsLogPathValidAcceptsOnlyRegularFilesOrMissingOnes)
{
    const std::string file = dir_ / "file.log";
    const std::string subdir = dir_ / "sub";
    const std::string link = dir_ / "link.log";
    const std::string fifo = dir_ / "fifo.log";
    std::ofstream(file) << "x";
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // One character more than Linux's PATH_MAX of 4096.
    const std::string tooLong(4097, 'a');
    const std::string notAFile =
        "Input path is not a file.\nInput path's type is invalid, pathType should be a file.\n";

    struct Case {
        const char *name;
        std::optional<std::string> path;  // nullopt: a null path
        int linkMode;
        bool valid;
        std::string console;
    };
    // The mode only excuses a missing last component: "new.log" may be absent, but with
    // "no/new.log" the directory itself is missing and the path is refused. Errno 2 is ENOENT. The
    // empty string is a present path and differs from nullopt, so it gets the length message and
    // not the null one.
    const Case cases[] = {
        {"regular file", file, KESTREL_LOG_PATH_MUST_EXIST, true, ""},
        {"missing file, may be missing", dir_ / "new.log", KESTREL_LOG_PATH_MAY_BE_MISSING, true, ""},
        {"missing file, must exist", dir_ / "new.log", KESTREL_LOG_PATH_MUST_EXIST, false,
         "Get path link stat failed, errno = 2.\n"},
        {"missing directory", dir_ / "no/new.log", KESTREL_LOG_PATH_MAY_BE_MISSING, false,
         "The directory in the path is unreachable.\n"},
        {"symbolic link", link, KESTREL_LOG_PATH_MAY_BE_MISSING, false, "\"link.log\" is a symbolic link.\n"},
        {"directory", subdir, KESTREL_LOG_PATH_MAY_BE_MISSING, false, notAFile},
        {"trailing slash", subdir + "/", KESTREL_LOG_PATH_MAY_BE_MISSING, false, notAFile},
        {"FIFO", fifo, KESTREL_LOG_PATH_MAY_BE_MISSING, false, notAFile},
        {"null", std::nullopt, KESTREL_LOG_PATH_MAY_BE_MISSING, false, "Input path is null.\n"},
        {"empty", "", KESTREL_LOG_PATH_MAY_BE_MISSING, false, "Input path length is invalid.\n"},
        {"4097 characters", tooLong, KESTREL_LOG_PATH_MAY_BE_MISSING, false, "Input path length is invalid.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StdoutCapture out;
        EXPECT_EQ(IsLogPathValid(c.path ? c.path->c_str() : nullptr, c.linkMode), c.valid);
        EXPECT_EQ(out.Stop(), c.console);
    }
}

TEST_F(LogPathTest, LogFopenWrapperOpensExistingRegularFilesReadOnly)
{
    const std::string file = dir_ / "conf";
    const std::string link = dir_ / "link";
    std::ofstream(file) << "[PLOVER_LOG]\n";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    // Reads a line back to show that the stream is usable, then closes it through its address,
    // which also sets the caller's pointer to null.
    FILE *fp = LogFopenWrapper(file.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char line[32] = {};
    EXPECT_NE(std::fgets(line, sizeof(line), fp), nullptr);
    EXPECT_STREQ(line, "[PLOVER_LOG]\n");
    CloseLogFile(&fp);
    EXPECT_EQ(fp, nullptr);
    CloseLogFile(&fp);  // twice is harmless
    CloseLogFile(nullptr);

    struct Case {
        const char *name;
        std::optional<std::string> path;
        const char *mode;
        std::string console;
    };
    // The two bad modes are paired with a valid file, so their message can only come from the
    // mode. "w" passes the path check but conflicts with the read-only descriptor, and fdopen
    // fails with errno 22, EINVAL.
    const Case cases[] = {
        {"null mode", file, nullptr, "Failed to open file by invalid mode.\n"},
        {"empty mode", file, "", "Failed to open file by invalid mode.\n"},
        {"symbolic link", link, "r", "Failed to open file by invalid file path.\n"},
        {"missing", dir_ / "missing", "r", "Failed to open file by invalid file path.\n"},
        {"null path", std::nullopt, "r", "Input path is null.\n"},
        {"write mode on a read-only descriptor", file, "w", "Failed to fdopen file, errno = 22.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StdoutCapture out;
        FILE *bad = LogFopenWrapper(c.path ? c.path->c_str() : nullptr, c.mode);
        EXPECT_EQ(bad, nullptr);
        // Closing through a pointer that holds null must be accepted and print nothing, because
        // the capture is still running and the text is compared exactly.
        CloseLogFile(&bad);
        EXPECT_EQ(out.Stop(), c.console);
    }
}

}  // namespace
}  // namespace kestrel::log::test
