// Console records, level filtering, dispatch to the three writers, literal
// texts and the operation-log id.
#include <string>

#include "log_fixture.h"

#include <gtest/gtest.h>

namespace kestrel::log::test {
namespace {

// There is no SetUp here, so a test starts with the level, type and writers the process already
// has and sets just the fields it depends on. The guard undoes those changes afterwards.
class ConsoleRecordTest : public ::testing::Test {
protected:
    LogStateGuard guard_;
};

TEST_F(ConsoleRecordTest, RecordsHaveTypeLevelAndMessage)
{
    struct Case {
        const char *name;
        int32_t logType;
        int level;
        std::string message;
        std::string expected;
    };
    const std::string fits(492, 'x');  // "[KESTREL] [INFO] [" + 492 + "]" is 511 characters
    // A type outside the known ones falls back to the KESTREL name. A negative level is printed as
    // UNKNOWN and not dropped, since -3 is below the configured level. One trailing newline is
    // removed from the message, so "a\n\n" keeps the other. A record that is too long is dropped
    // whole, not shortened.
    const Case cases[] = {
        {"plover error", KESTREL_LOG_TYPE_PLOVER, KESTREL_LOG_ERROR, "Data repeated.",
         "[plover] [ERROR] [Data repeated.]\n"},
        {"default type", KESTREL_LOG_TYPE_DEFAULT, KESTREL_LOG_INFO, "x", "[KESTREL] [INFO] [x]\n"},
        {"heron warn", KESTREL_LOG_TYPE_HERON, KESTREL_LOG_WARN, "w", "[HERON] [WARN] [w]\n"},
        {"wren critical", KESTREL_LOG_TYPE_WREN, KESTREL_LOG_CRITICAL, "c", "[WREN] [CRITICAL] [c]\n"},
        {"one of two newlines is kept", KESTREL_LOG_TYPE_DEFAULT, KESTREL_LOG_INFO, "a\n\n",
         "[KESTREL] [INFO] [a\n]\n"},
        {"longest record that fits", KESTREL_LOG_TYPE_DEFAULT, KESTREL_LOG_INFO, fits,
         "[KESTREL] [INFO] [" + fits + "]\n"},
        {"one character more is dropped", KESTREL_LOG_TYPE_DEFAULT, KESTREL_LOG_INFO, fits + "x", ""},
        {"far too long is dropped", KESTREL_LOG_TYPE_DEFAULT, KESTREL_LOG_INFO, std::string(600, 'y'), ""},
        {"type above the table", 99, KESTREL_LOG_INFO, "t", "[KESTREL] [INFO] [t]\n"},
        {"negative type", -7, KESTREL_LOG_INFO, "t", "[KESTREL] [INFO] [t]\n"},
        {"negative level", KESTREL_LOG_TYPE_DEFAULT, -3, "n", "[KESTREL] [UNKNOWN] [n]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_logWrapper.logType = c.logType;
        StdoutCapture out;
        LogMsg(c.level, "%s", c.message.c_str());
        EXPECT_EQ(out.Stop(), c.expected);
    }
}

TEST_F(ConsoleRecordTest, LevelAboveConfiguredIsDropped)
{
    struct Case {
        int32_t logLevel;
        std::string expected;  // one letter per level 0..4 that was written
    };
    const Case cases[] = {
        {KESTREL_LOG_INFO, "CEWI"}, {KESTREL_LOG_CRITICAL, "C"}, {KESTREL_LOG_DEBUG, "CEWID"}, {-1, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logLevel);
        g_logWrapper.logLevel = c.logLevel;
        StdoutCapture out;
        // Indexed by level, so level 0 writes C and level 4 writes D. "CEWI" therefore means that
        // only level 4 was dropped.
        const char letters[] = "CEWID";
        for (int level = 0; level <= 4; ++level) {
            LogMsg(level, "%c", letters[level]);
        }
        std::string written;
        for (const std::string &line : Lines(out.Stop())) {
            // Lines has removed the newline, so a record ends in its letter and "]", as in "[I]".
            // The letter is the last character but one.
            written += line[line.size() - 2];
        }
        EXPECT_EQ(written, c.expected);
    }
}

// Records which writer got which record.
std::string g_seen;
// Appends one entry such as "run:HERON:1:r1;" to g_seen, so a single string shows the writer, the
// arguments and the order of the calls. The args list is used up by the one vsnprintf call, and
// messages longer than 63 characters would be cut.
void Recorder(const char *tag, const char *typeName, int level, const char *format, va_list args)
{
    char msg[64];
    (void)vsnprintf(msg, sizeof(msg), format, args);
    g_seen += std::string(tag) + ":" + typeName + ":" + std::to_string(level) + ":" + msg + ";";
}
// The writer type has no room for a tag, so each log gets its own small function that adds one and
// passes the rest on.
void RunRecorder(const char *t, int l, const char *f, va_list a)
{
    Recorder("run", t, l, f, a);
}
void SecRecorder(const char *t, int l, const char *f, va_list a)
{
    Recorder("sec", t, l, f, a);
}
void OpRecorder(const char *t, int l, const char *f, va_list a)
{
    Recorder("op", t, l, f, a);
}

TEST_F(ConsoleRecordTest, EachCallReachesItsOwnWriter)
{
    g_logWrapper = {KESTREL_LOG_INFO, KESTREL_LOG_TYPE_HERON, RunRecorder, SecRecorder, OpRecorder};
    // g_seen is global and would keep entries from an earlier run of this test in the same
    // process.
    g_seen.clear();
    LogMsg(KESTREL_LOG_ERROR, "r%d", 1);
    SecLogMsg(KESTREL_LOG_WARN, "s%d", 2);
    OpLogMsg(KESTREL_LOG_INFO, "o%d", 3);
    // Has no writer of its own: the expected string shows it arriving at the run writer, like
    // LogMsg.
    RecordLogString(KESTREL_LOG_INFO, "text");
    OpLogMsg(KESTREL_LOG_DEBUG, "dropped");
    EXPECT_EQ(g_seen, "run:HERON:1:r1;sec:HERON:2:s2;op:HERON:3:o3;run:HERON:3:text;");
}

TEST_F(ConsoleRecordTest, NullWriterOrFormatIsHarmless)
{
    g_logWrapper.runLogFunc = nullptr;
    StdoutCapture out;
    LogMsg(KESTREL_LOG_ERROR, "x");
    RecordLogString(KESTREL_LOG_ERROR, "x");
    // The writer is put back first, so that the null texts below are tested with a writer that
    // could print them.
    g_logWrapper.runLogFunc = DefaultLogMsg;
    RecordLogString(KESTREL_LOG_ERROR, nullptr);
    TresorLogFunc(2, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(out.Stop(), "");
}

TEST_F(ConsoleRecordTest, DirectivesInTextsAreWrittenLiterally)
{
    // Used as a format, this text would read arguments that were not passed. It must come out
    // unchanged, with even "%%" staying two characters.
    const char *text = "%n%s%d%x%%";
    StdoutCapture out;
    RecordLogString(KESTREL_LOG_ERROR, text);
    TresorLogFunc(2, nullptr, nullptr, 0, text);
    EXPECT_EQ(out.Stop(), "[KESTREL] [ERROR] [%n%s%d%x%%]\n[KESTREL] [ERROR] [%n%s%d%x%%]\n");
}

TEST_F(ConsoleRecordTest, ComponentLevelsMapToWarnAndError)
{
    struct Case {
        int componentLevel;
        std::string expected;
    };
    // Just 1 and 2 have a counterpart, WARN and ERROR. Values on either side of them, including
    // negative and very large ones, print nothing.
    const Case cases[] = {{0, ""},   {1, "[KESTREL] [WARN] [m]\n"}, {2, "[KESTREL] [ERROR] [m]\n"}, {3, ""}, {-1, ""},
                          {1000, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.componentLevel);
        StdoutCapture out;
        TresorLogFunc(c.componentLevel, nullptr, nullptr, 0, "m");
        EXPECT_EQ(out.Stop(), c.expected);
    }
}

TEST_F(ConsoleRecordTest, PercentNInFormatDropsRecordWithoutWriting)
{
    // The bounded formatter refuses %n; the record is dropped, nothing is
    // written through the pointer.
    int written = 12345;
    StdoutCapture out;
    // A valid pointer is passed, so a formatter that honoured %n would store 3, the length of
    // "abc", and the last check would catch it.
    LogMsg(KESTREL_LOG_ERROR, "abc%n", &written);
    EXPECT_EQ(out.Stop(), "");
    EXPECT_EQ(written, 12345);
}

TEST(OpLogId, HasUserHostAndTerminalAndNeverChanges)
{
    // Kept as a copy, so the comparison after the second InitOpLogId is against the earlier text
    // and not against a buffer that might have been rewritten.
    const std::string id = GetOpLogId();
    EXPECT_LE(id.size(), 127u);
    // The pattern requires a blank after the closing bracket, and the number in parentheses must
    // consist of digits.
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(\[[^@]+\([0-9]+\)@[^@]+@[^@]+\] )"))) << id;
    InitOpLogId();
    EXPECT_EQ(id, GetOpLogId());
}

TEST(OpLogId, OperationConsoleRecordCarriesIt)
{
    LogStateGuard guard;
    StdoutCapture out;
    OpLogMsg(KESTREL_LOG_INFO, "op");
    // The id stands between the level and the message. It already ends in a blank, so no separator
    // is added before "[op]".
    EXPECT_EQ(out.Stop(), std::string("[KESTREL] [INFO] ") + GetOpLogId() + "[op]\n");
}

}  // namespace
}  // namespace kestrel::log::test
