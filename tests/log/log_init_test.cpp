// Log initialisation: argument refusals, the default directory under HOME,
// the configuration file of the plover host and the log-path checks.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "log_fixture.h"

namespace kestrel::log::test {
namespace {

// Sets HOME for one test and restores it.
class HomeGuard {
public:
    // A null value removes HOME, while "" sets it to an empty string. The HOME tests need these as
    // two separate cases.
    explicit HomeGuard(const char *value)
    {
        // The old value is copied into a string at once, because the pointer from getenv may stop
        // being valid after the setenv or unsetenv below.
        if (const char *old = std::getenv("HOME")) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv("HOME", value, 1);
        } else {
            unsetenv("HOME");
        }
    }
    ~HomeGuard()
    {
        // An unset HOME is restored by removing the variable again, not by setting it to "", so
        // later tests see the same environment as before.
        if (old_) {
            setenv("HOME", old_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }
    HomeGuard(const HomeGuard &) = delete;
    HomeGuard &operator=(const HomeGuard &) = delete;

private:
    // Holds no value when HOME was unset at construction; an empty string here means HOME was set
    // but empty.
    std::optional<std::string> old_;
};

// Compares the three writer pointers in g_logWrapper with the file writers. One pointer that was
// not switched makes the result false, so a partly finished installation does not pass.
bool FileWritersInstalled()
{
    return g_logWrapper.runLogFunc == KestrelRunFileLog && g_logWrapper.secLogFunc == KestrelSecFileLog &&
           g_logWrapper.opLogFunc == KestrelOpFileLog;
}

// The counterpart for the state that SetUp installs. The operation log has its own default writer,
// so it is compared with DefaultOpLogMsg, not with DefaultLogMsg.
bool ConsoleWritersInstalled()
{
    return g_logWrapper.runLogFunc == DefaultLogMsg && g_logWrapper.secLogFunc == DefaultLogMsg &&
           g_logWrapper.opLogFunc == DefaultOpLogMsg;
}

class InitLogTest : public ::testing::Test {
protected:
    // Runs after the members are constructed, so guard_ has already saved the earlier logging
    // state when these lines overwrite it.
    void SetUp() override
    {
        // The values are positional: level, type, then the run, security and operation writers.
        g_logWrapper = {KESTREL_LOG_INFO, KESTREL_LOG_TYPE_DEFAULT, DefaultLogMsg, DefaultLogMsg, DefaultOpLogMsg};
        // 10 * 1024 * 1024 bytes, the same limit that the configuration tests expect when
        // MaxLogSize is not usable.
        g_maxLogSize = 10485760;
        g_maxLogFileNum = 10;
    }

    // Writes body to the same file on each call, replacing what was there. The temporary stream is
    // destroyed at the end of its statement, so the text is flushed and the file closed before the
    // path is returned to the caller.
    std::string WriteConf(const std::string &body)
    {
        const std::string path = home_ / "plover.conf";
        std::ofstream(path, std::ios::trunc) << body;
        return path;
    }

    // The order of these members matters. homeGuard_ and defaultDir_ are built from home_, so
    // home_ must come before them. Destruction runs backwards: HOME is restored before the
    // temporary directory object goes away, and the logging state is restored last.
    LogStateGuard guard_;
    TempDir home_;
    HomeGuard homeGuard_{home_.path().c_str()};
    std::string defaultDir_ = home_ / ".plover_log";
};

TEST_F(InitLogTest, RefusedLevelsAndTypes)
{
    struct Case {
        int type;
        int level;
        std::string console;
        int32_t recordedType;  // what g_logWrapper holds afterwards
        int32_t recordedLevel;
    };
    // Refusals differ in what they print and what they leave behind. A level of 5 and a type of 4
    // are refused silently with the level still INFO. The default type prints a message, yet its
    // level ERROR is stored. Negative types print the same message but store nothing. The last
    // type is the smallest int, written as a subtraction because 2147483648 does not fit in an int
    // literal.
    const Case cases[] = {
        {KESTREL_LOG_TYPE_HERON, 5, "", KESTREL_LOG_TYPE_DEFAULT, KESTREL_LOG_INFO},
        {4, KESTREL_LOG_ERROR, "", KESTREL_LOG_TYPE_DEFAULT, KESTREL_LOG_INFO},
        {KESTREL_LOG_TYPE_DEFAULT, KESTREL_LOG_ERROR, "Init log failed: unsupported log type.\n",
         KESTREL_LOG_TYPE_DEFAULT, KESTREL_LOG_ERROR},
        {-1, KESTREL_LOG_ERROR, "Init log failed: unsupported log type.\n", KESTREL_LOG_TYPE_DEFAULT, KESTREL_LOG_INFO},
        {-2147483647 - 1, KESTREL_LOG_ERROR, "Init log failed: unsupported log type.\n", KESTREL_LOG_TYPE_DEFAULT,
         KESTREL_LOG_INFO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " level " << c.level);
        // The default-type case leaves ERROR behind, so without this reset the cases after it
        // would not find the INFO they expect.
        g_logWrapper.logLevel = KESTREL_LOG_INFO;
        StdoutCapture out;
        EXPECT_EQ(InitLog(c.type, c.level, home_.path().c_str()), -1);
        EXPECT_EQ(out.Stop(), c.console);
        EXPECT_EQ(g_logWrapper.logType, c.recordedType);
        EXPECT_EQ(g_logWrapper.logLevel, c.recordedLevel);
        EXPECT_TRUE(ConsoleWritersInstalled());
    }
}

TEST_F(InitLogTest, PloverWithoutConfigurationUsesDefaultDirectory)
{
    // The directory must be absent first; otherwise the permission check below would not show that
    // InitLog created it with mode 0700.
    ASSERT_FALSE(std::filesystem::exists(defaultDir_));
    ASSERT_EQ(InitLog(KESTREL_LOG_TYPE_PLOVER, KESTREL_LOG_WARN, nullptr), 0);
    EXPECT_EQ(PermissionsOf(defaultDir_), 0700u);
    EXPECT_TRUE(FileWritersInstalled());
    EXPECT_EQ(LogFilePath(LogFileKind::kRun), (defaultDir_ + "/plover_run.log"));
    EXPECT_EQ(LogFilePath(LogFileKind::kSecurity), (defaultDir_ + "/plover_security.log"));
    EXPECT_EQ(LogFilePath(LogFileKind::kOperation), (defaultDir_ + "/plover_operation.log"));

    // With WARN configured, ERROR (1) is not above WARN (2) and is written, while INFO (3) is
    // above it and is dropped.
    LogMsg(KESTREL_LOG_ERROR, "kept");
    LogMsg(KESTREL_LOG_INFO, "dropped");
    const std::string content = ReadFile(defaultDir_ + "/plover_run.log");
    EXPECT_NE(content.find("[ERROR] [plover] [kept]"), std::string::npos) << content;
    EXPECT_EQ(content.find("dropped"), std::string::npos);
}

TEST_F(InitLogTest, DirectoryTypesUseTheirFileNames)
{
    struct Case {
        int type;
        bool emptyDir;  // empty string: the default directory
        const char *runName;
        const char *typeName;
    };
    const Case cases[] = {{KESTREL_LOG_TYPE_HERON, true, "heron_run.log", "HERON"},
                          {KESTREL_LOG_TYPE_WREN, false, "wren_run.log", "WREN"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typeName);
        // A new directory for each case, so a file left by one type cannot satisfy the check for
        // the next.
        TempDir logDir;
        // This is the directory expected in the stored path. It is not always the argument: the
        // HERON case passes "" to InitLog and still expects the files under HOME.
        const std::string dir = c.emptyDir ? defaultDir_ : logDir.path();
        ASSERT_EQ(InitLog(c.type, KESTREL_LOG_INFO, c.emptyDir ? "" : dir.c_str()), 0);
        EXPECT_EQ(LogFilePath(LogFileKind::kRun), (dir + "/" + c.runName));
        // Sent through the security writer and read back from the stored security path, so this
        // checks the type name in the record as well as the second of the three files.
        SecLogMsg(KESTREL_LOG_INFO, "sec");
        EXPECT_NE(ReadFile(LogFilePath(LogFileKind::kSecurity)).find(std::string("[") + c.typeName + "] [sec]"),
                  std::string::npos);
    }
}

TEST_F(InitLogTest, NegativeLevelIsAcceptedAndSilencesEverything)
{
    // Only a level that is too high is refused, as with 5 in RefusedLevelsAndTypes. At -1 even
    // CRITICAL, which is 0, lies above the configured level and is dropped. That the file does not
    // exist also shows that a successful InitLog does not create it; writing a record does.
    ASSERT_EQ(InitLog(KESTREL_LOG_TYPE_WREN, -1, home_.path().c_str()), 0);
    LogMsg(KESTREL_LOG_CRITICAL, "x");
    EXPECT_FALSE(std::filesystem::exists(home_ / "wren_run.log"));
}

TEST_F(InitLogTest, ConfigurationSetsLimitsAndDirectories)
{
    TempDir runDir;
    struct Case {
        const char *name;
        std::string body;
        uint64_t maxSize;
        uint64_t maxNum;
        std::string console;
        std::string runDirectory;
    };
    // One line for each limit whose value is missing or not positive. Cases with usable values
    // print nothing.
    const std::string defaults = "[PLOVER_LOG] LogSize will use default parameter.\n"
                                 "[PLOVER_LOG] LogNum will use default parameter.\n";
    // In "bounds" the size 0x2000000 is read as hexadecimal 33554432 and lowered to 20971520 (20 *
    // 1024 * 1024), and 50 files are lowered to 20, both without a message. Zero, negative and
    // missing values, or values in another section, give the defaults with a message. An empty or
    // oversized file is not parsed: the oversized one contains MaxLogSize=4096, but the limit
    // stays at 10485760. InitLog returns 0 in each case.
    const Case cases[] = {
        {"values and a run directory",
         "# comment\n[PLOVER_LOG]\nMaxLogSize = 4096\nMaxLogFileNum=5\nRunLogPath=" + runDir.path() + "\n", 4096, 5, "",
         runDir.path()},
        {"bounds", "[PLOVER_LOG]\nMaxLogSize=0x2000000\nMaxLogFileNum=50\n", 20971520, 20, "", defaultDir_},
        {"zero", "[PLOVER_LOG]\nMaxLogSize=0\nMaxLogFileNum=0\n", 10485760, 10, defaults, defaultDir_},
        {"negative", "[PLOVER_LOG]\nMaxLogSize=-5\nMaxLogFileNum=-5\n", 10485760, 10, defaults, defaultDir_},
        {"missing keys", "[PLOVER_LOG]\nOther=1\n", 10485760, 10, defaults, defaultDir_},
        {"other section only", "[OTHER]\nMaxLogSize=4096\n", 10485760, 10, defaults, defaultDir_},
        {"empty file", "", 10485760, 10, "The length of conf file is 0 or exceeds the maximum value.", defaultDir_},
        {"file above 1 MiB", "[PLOVER_LOG]\nMaxLogSize=4096\n#" + std::string(1048576, 'x') + "\n", 10485760, 10,
         "The length of conf file is 0 or exceeds the maximum value.", defaultDir_},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves 4096 and 5 in these globals. The reset keeps those values from
        // reaching cases such as "empty file", where the limits are expected to stay as they were.
        g_maxLogSize = 10485760;
        g_maxLogFileNum = 10;
        const std::string conf = WriteConf(c.body);
        StdoutCapture out;
        EXPECT_EQ(InitLog(KESTREL_LOG_TYPE_PLOVER, KESTREL_LOG_INFO, conf.c_str()), 0);
        EXPECT_EQ(out.Stop(), c.console);
        EXPECT_EQ(g_maxLogSize, c.maxSize);
        EXPECT_EQ(g_maxLogFileNum, c.maxNum);
        EXPECT_EQ(LogFilePath(LogFileKind::kRun), (c.runDirectory + "/plover_run.log"));
        // No case sets a path for the security log, so it must stay in the default directory even
        // when RunLogPath moves the run log.
        EXPECT_EQ(LogFilePath(LogFileKind::kSecurity), (defaultDir_ + "/plover_security.log"));
    }
}

TEST_F(InitLogTest, UnusableConfigurationFileIsIgnored)
{
    const std::string conf = WriteConf("[PLOVER_LOG]\nMaxLogSize=4096\n");
    const std::string link = home_ / "link.conf";
    // The link leads to a valid file with MaxLogSize=4096. If it were followed, the limit would
    // change and the check at the end of the loop would fail.
    ASSERT_EQ(symlink(conf.c_str(), link.c_str()), 0);
    const std::string fifo = home_ / "fifo.conf";
    // Nobody opens the other end of this FIFO. An ordinary blocking open for reading would wait
    // for a writer and hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string console;
    };
    const Case cases[] = {
        {link, "Failed to open file by invalid file path.\nFailed to open conf file when parse conf params.\n"},
        {home_ / "missing.conf",
         "Failed to open file by invalid file path.\nFailed to open conf file when parse conf params.\n"},
        {fifo, "The length of conf file is 0 or exceeds the maximum value."},  // and it does not block
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        StdoutCapture out;
        EXPECT_EQ(InitLog(KESTREL_LOG_TYPE_PLOVER, KESTREL_LOG_INFO, c.path.c_str()), 0);
        EXPECT_EQ(out.Stop(), c.console);
        EXPECT_EQ(g_maxLogSize, 10485760u);
    }
}

// ---- Refused log paths ----

TEST_F(InitLogTest, RefusedPathsKeepConsoleWriters)
{
    TempDir blank;
    // The directory is really created, so the refusal comes from the blank in its name and not
    // from a missing directory.
    const std::string withBlank = blank / "a b";
    ASSERT_EQ(mkdir(withBlank.c_str(), 0700), 0);
    TempDir linkDir;
    // The link has the name that the WREN type gives its run log, so the check of that path meets
    // the link itself.
    ASSERT_EQ(symlink("/etc/passwd", (linkDir / "wren_run.log").c_str()), 0);
    TempDir deep;
    std::string longDir = deep.path();
    // Stops at the first length above 3200. The directories are not created, since the length is
    // refused with 111 before their absence could matter.
    while (longDir.size() <= 3200) {
        longDir += "/ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd";
    }

    struct Case {
        const char *name;
        int type;
        std::optional<std::string> dir;
        int result;
        std::string consoleTail;  // the last line printed
    };
    // The two longest cases mark the edge of the copy. 4096 characters and the terminator need
    // 4097 bytes and still fit, so the failure comes later, from the length limit, with 111. With
    // 4097 characters the copy itself fails with 72. A null directory is an error (405), unlike
    // the empty string, which selects the default directory.
    const Case cases[] = {
        {"null directory", KESTREL_LOG_TYPE_HERON, std::nullopt, 405, "Init log: [HERON_LOG] log dir is null.\n"},
        {"blank in directory", KESTREL_LOG_TYPE_WREN, withBlank, 1, "Init log: [WREN_LOG] init log fail, ret = 1\n"},
        {"configured directory is not created", KESTREL_LOG_TYPE_WREN, home_ / "absent", 401,
         "Init log: [WREN_LOG] init log fail, ret = 401\n"},
        {"log file is a symbolic link", KESTREL_LOG_TYPE_WREN, linkDir.path(), 401,
         "Init log: [WREN_LOG] init log fail, ret = 401\n"},
        {"directory longer than 3200", KESTREL_LOG_TYPE_HERON, longDir, 111,
         "Init log: [HERON_LOG] set Run log name fail. ret = 111\n"},
        {"directory of 4096 characters fits its buffer but is too long", KESTREL_LOG_TYPE_HERON, std::string(4096, 'd'),
         111, "Init log: [HERON_LOG] set Run log name fail. ret = 111\n"},
        {"directory of 4097 characters does not fit", KESTREL_LOG_TYPE_HERON, std::string(4097, 'd'), 72,
         "[HERON_LOG] Init log failed, memcpy error.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StdoutCapture out;
        EXPECT_EQ(InitLog(c.type, KESTREL_LOG_INFO, c.dir ? c.dir->c_str() : nullptr), c.result);
        const std::string console = out.Stop();
        // Only the end of the output is compared, because the checks may print lines of their own
        // before the final message.
        EXPECT_TRUE(console.ends_with(c.consoleTail)) << console;
        EXPECT_TRUE(ConsoleWritersInstalled());
    }
    // A configured directory that is missing is an error and must not be created as a side effect,
    // in contrast to the default directory under HOME.
    EXPECT_FALSE(std::filesystem::exists(home_ / "absent"));
    EXPECT_FALSE(std::filesystem::exists(blank / "a b/wren_run.log"));
}

TEST_F(InitLogTest, HomeProblemsGive409OrPathRefusal)
{
    TempDir blankParent;
    const std::string blankHome = blankParent / "my home";
    ASSERT_EQ(mkdir(blankHome.c_str(), 0700), 0);
    struct Case {
        const char *name;
        std::optional<std::string> home;
        int result;
        std::string console;
    };
    // Unset and empty HOME give the same result, 409. The last HOME is an existing directory, so
    // its result 1 comes from the blank in the path.
    const Case cases[] = {
        {"no HOME", std::nullopt, 409,
         "Failed to get home path.\nInit log: [PLOVER_LOG] set Run log name fail. ret = 409\n"},
        {"empty HOME", "", 409, "Failed to get home path.\nInit log: [PLOVER_LOG] set Run log name fail. ret = 409\n"},
        {"blank in HOME", blankHome, 1, "[PLOVER_LOG] Run logPath is invalid.\n[PLOVER_LOG] Init log fail, ret = 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Nested inside the fixture's own guard: it saves the fixture's HOME and puts it back at
        // the end of each round.
        HomeGuard home(c.home ? c.home->c_str() : nullptr);
        StdoutCapture out;
        EXPECT_EQ(InitLog(KESTREL_LOG_TYPE_PLOVER, KESTREL_LOG_INFO, nullptr), c.result);
        EXPECT_EQ(out.Stop(), c.console);
        EXPECT_TRUE(ConsoleWritersInstalled());
    }
}

TEST_F(InitLogTest, LogFileOfAnotherOwnerIsRefused)
{
    // Changing the owner of a file to another user normally needs root, so without it the test is
    // skipped rather than failed.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    TempDir dir;
    // The security log is checked after the run log. Using its name lets the run log pass first,
    // which the check of the stored path below depends on.
    const std::string file = dir / "heron_security.log";
    std::ofstream(file) << "x";
    ASSERT_EQ(chown(file.c_str(), 12345, 12345), 0);
    StdoutCapture out;
    EXPECT_EQ(InitLog(KESTREL_LOG_TYPE_HERON, KESTREL_LOG_INFO, dir.path().c_str()), 408);
    EXPECT_EQ(out.Stop(),
              "Please check the folder owner!\nCheck Legality failed.\n[HERON_LOG] Security logPath is invalid.\n"
              "Init log: [HERON_LOG] init log fail, ret = 408\n");
    // The run log checked before it stays stored; the failed one is not.
    EXPECT_EQ(LogFilePath(LogFileKind::kRun), (dir / "heron_run.log"));
    EXPECT_EQ(CheckLogLegality(file.c_str(), file.size()), -1);
}

TEST_F(InitLogTest, DirectoryWithoutPermissionIsRefused)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "root passes every permission check";
    }
    TempDir dir;
    // Takes away write permission but keeps read and search, so the directory can be found and
    // entered but not written to. Root would pass this check, hence the skip above.
    ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    StdoutCapture out;
    EXPECT_EQ(InitLog(KESTREL_LOG_TYPE_HERON, KESTREL_LOG_INFO, dir.path().c_str()), 407);
    EXPECT_TRUE(out.Stop().ends_with("Init log: [HERON_LOG] init log fail, ret = 407\n"));
}

// ---- The helpers on their own ----

TEST(LogPathHelpers, KestrelPathCheckAllowsOnlyThePortableSet)
{
    struct Case {
        const char *path;
        int result;
    };
    // 0 accepts and 1 refuses. The empty string is accepted, since it holds no forbidden
    // character, so a caller that needs a real path has to test for emptiness itself. The \xc3\xa9
    // case shows that bytes outside ASCII are refused, and "~" is refused rather than expanded.
    const Case cases[] = {{"/var/log/a-b_c.1/x.log", 0},
                          {"", 0},
                          {"/a b", 1},
                          {"/a\tb", 1},
                          {"/a$b", 1},
                          {"/a\xc3\xa9", 1},
                          {"~/x", 1},
                          {nullptr, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "null");
        EXPECT_EQ(KestrelPathCheck(c.path), c.result);
    }
}

TEST(LogPathHelpers, KestrelGetRealPathResolvesTheDirectoryOnly)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (dir / "sub/file.log").c_str()), 0);
    struct Case {
        std::string path;
        uint32_t outSize;
        int result;
        std::string expected;
    };
    // The directory part has to exist, but the last component need not: a.log is never created. In
    // the case whose size equals the length of the path, there is no room for the terminating
    // null, so the call fails instead of cutting the path short.
    const Case cases[] = {
        {dir / "sub/./../sub/a.log", 4097, 0, dir / "sub/a.log"},
        {dir / "link/a.log", 4097, 0, dir / "sub/a.log"},
        {dir / "sub/file.log", 4097, 0, dir / "sub/file.log"},  // the last component is not followed
        {"/x.log", 4097, 0, "/x.log"},
        {dir / "missing/a.log", 4097, 1, ""},
        {dir / "sub/a.log", static_cast<uint32_t>((dir / "sub/a.log").size()), 1, ""},
        {"", 4097, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char out[KESTREL_LOG_PATH_BUF] = {};
        EXPECT_EQ(KestrelGetRealPath(c.path.c_str(), out, c.outSize), c.result);
        // The buffer is compared only after success; its content after a failure is not part of
        // what this test fixes.
        if (c.result == 0) {
            EXPECT_EQ(std::string(out), c.expected);
        }
    }
    EXPECT_EQ(KestrelGetRealPath(nullptr, nullptr, 10), 1);
}

TEST(LogPathHelpers, CheckLogLegalityGivesMissingOwnedOrRefused)
{
    TempDir dir;
    const std::string own = dir / "own.log";
    std::ofstream(own) << "x";
    const std::string missing = dir / "missing.log";
    // A missing file gives 0, separate from the 1 for an owned file, because a log file need not
    // exist yet when its path is checked.
    EXPECT_EQ(CheckLogLegality(missing.c_str(), missing.size()), 0);
    EXPECT_EQ(CheckLogLegality(own.c_str(), own.size()), 1);
    EXPECT_EQ(CheckLogLegality(nullptr, 0), -1);
}

TEST(LogPathHelpers, ConfigurationGettersRefuseMissingArguments)
{
    TempDir dir;
    const std::string conf = dir / "c.conf";
    std::ofstream(conf) << "[S]\nK=/tmp\nE=\n";
    FILE *fp = LogFopenWrapper(conf.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char out[64] = {};
    // Two kinds of failure are kept apart: 111 for a null or empty argument, and 1 when the
    // arguments are usable but the key is absent or, like E, has an empty value.
    EXPECT_EQ(ConfGetLogSizeInfo(nullptr, "S", "K"), 111);
    EXPECT_EQ(ConfGetLogSizeInfo(fp, "", "K"), 111);
    EXPECT_EQ(ConfGetLogNumInfo(fp, "S", ""), 111);
    EXPECT_EQ(ConfGetLogNumInfo(fp, nullptr, "K"), 111);
    EXPECT_EQ(GetLogPathFromConfFile(fp, "S", "K", nullptr, 64), 111);
    EXPECT_EQ(GetLogPathFromConfFile(fp, "S", "K", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/tmp");
    EXPECT_EQ(GetLogPathFromConfFile(fp, "S", "E", out, sizeof(out)), 1);
    EXPECT_EQ(GetLogPathFromConfFile(fp, "S", "Missing", out, sizeof(out)), 1);
    CloseLogFile(&fp);
    StdoutCapture out2;
    // A null type gives 111 and a null file path gives 401. The output check shows that each
    // failure prints one line, the second with the type name in brackets.
    EXPECT_EQ(KestrelInitLog(nullptr, "a", "b", "c"), 111);
    EXPECT_EQ(KestrelInitLog("M", "a", nullptr, "c"), 401);
    EXPECT_EQ(out2.Stop(), "Log type is null.\n[M] log file path is invalid.\n");
}

}  // namespace
}  // namespace kestrel::log::test
