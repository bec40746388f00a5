// The logging calls, the process-wide dispatch record and the console writers.
#include <cstdio>
#include <cstring>

#include "log/internal.h"
#include "sys/fd.h"
#include "log/sink.h"
#include "platform/annexk/annexk.h"

extern "C" {
LogWrapper g_logWrapper = {KESTREL_LOG_INFO, KESTREL_LOG_TYPE_DEFAULT, DefaultLogMsg, DefaultLogMsg, DefaultOpLogMsg};
uint64_t g_maxLogSize = 10485760;
uint64_t g_maxLogFileNum = 10;
}

namespace kestrel::log {

// Every lookup is bounds-checked: levels and types come from callers and
// from the exported g_logWrapper, so no value may index past a table.
const char *LevelName(int level)
{
    static constexpr const char *kNames[] = {"CRITICAL", "ERROR", "WARN", "INFO", "DEBUG"};
    if (level < KESTREL_LOG_CRITICAL || level > KESTREL_LOG_DEBUG) {
        return "UNKNOWN";
    }
    return kNames[level];
}

const char *LevelTag(int level)
{
    static constexpr const char *kTags[] = {"[CRITICAL]", "[ERROR]", "[WARN]", "[INFO]", "[DEBUG]"};
    if (level < KESTREL_LOG_CRITICAL || level > KESTREL_LOG_DEBUG) {
        return nullptr;
    }
    return kTags[level];
}

const char *TypeName(int32_t logType)
{
    static constexpr const char *kNames[] = {"KESTREL", "plover", "HERON", "WREN"};
    if (logType < KESTREL_LOG_TYPE_DEFAULT || logType > KESTREL_LOG_TYPE_WREN) {
        return kNames[0];
    }
    return kNames[logType];
}

namespace {

// Builds "[type] [LEVEL] prefix[message]" in one 512-byte buffer and prints
// it with a single call; any record that does not fit is dropped silently.
void WriteConsoleRecord(const char *typeName, int level, const char *prefix, const char *format, va_list args)
{
    if (typeName == nullptr || format == nullptr) {
        return;
    }
    char buf[KESTREL_LOG_RECORD_SIZE] = {};
    const int head = sprintf_s(buf, sizeof(buf), "[%s] [%s] %s[", typeName, LevelName(level), prefix);
    if (head < 1 || head > KESTREL_LOG_RECORD_SIZE - 1) {
        return;
    }
    const int body = vsprintf_s(buf + head, sizeof(buf) - static_cast<size_t>(head), format, args);
    if (body < 0) {
        return;
    }
    size_t total = static_cast<size_t>(head) + static_cast<size_t>(body);
    if (total < 1 || total > KESTREL_LOG_RECORD_SIZE - 1) {
        return;
    }
    if (buf[total - 1] == '\n') {
        buf[--total] = '\0';
    }
    if (total + 1 > KESTREL_LOG_RECORD_SIZE - 1) {
        return;
    }
    buf[total] = ']';
    buf[total + 1] = '\0';
    sys::ConsolePrintf("%s\n", buf);
}

// Hands a fixed format and its arguments to a writer that takes a va_list.
void CallWriter(LogWriteFunc writer, const char *typeName, int level, const char *format, ...) KESTREL_PRINTF(4, 5);
void CallWriter(LogWriteFunc writer, const char *typeName, int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    writer(typeName, level, format, args);
    va_end(args);
}

void Dispatch(LogWriteFunc writer, int level, const char *format, va_list args)
{
    if (level > g_logWrapper.logLevel || writer == nullptr || format == nullptr) {
        return;
    }
    writer(TypeName(g_logWrapper.logType), level, format, args);
}

}  // namespace

void RunLogErrorSink(const char *format, va_list args)
{
    Dispatch(g_logWrapper.runLogFunc, KESTREL_LOG_ERROR, format, args);
}

}  // namespace kestrel::log

using namespace kestrel::log;

extern "C" {

void DefaultLogMsg(const char *typeName, int level, const char *format, va_list args)
{
    WriteConsoleRecord(typeName, level, "", format, args);
}

void DefaultOpLogMsg(const char *typeName, int level, const char *format, va_list args)
{
    WriteConsoleRecord(typeName, level, GetOpLogId(), format, args);
}

void LogMsg(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Dispatch(g_logWrapper.runLogFunc, level, format, args);
    va_end(args);
}

void SecLogMsg(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Dispatch(g_logWrapper.secLogFunc, level, format, args);
    va_end(args);
}

void OpLogMsg(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Dispatch(g_logWrapper.opLogFunc, level, format, args);
    va_end(args);
}

void RecordLogString(int level, const char *text)
{
    LogWriteFunc writer = g_logWrapper.runLogFunc;
    if (text == nullptr || writer == nullptr || level > g_logWrapper.logLevel) {
        return;
    }
    // The text is an argument of "%s", never a format: its directives stay text.
    CallWriter(writer, TypeName(g_logWrapper.logType), level, "%s", text);
}

void TresorLogFunc(int level, const void * /*reserved1*/, const void * /*reserved2*/, int /*reserved3*/,
                   const char *text)
{
    constexpr int kComponentWarn = 1;
    constexpr int kComponentError = 2;
    if (text == nullptr) {
        return;
    }
    if (level == kComponentWarn) {
        LogMsg(KESTREL_LOG_WARN, "%s", text);
    } else if (level == kComponentError) {
        LogMsg(KESTREL_LOG_ERROR, "%s", text);
    }
}

}  // extern "C"
