// Logging calls and the console writers.
#include <cstdio>

#include "kestrel/log.h"

extern "C" {

LogWrapper g_logWrapper = {KESTREL_LOG_INFO, KESTREL_LOG_TYPE_DEFAULT, DefaultLogMsg, DefaultLogMsg,
                           DefaultOpLogMsg};
uint64_t g_maxLogSize = 10485760;
uint64_t g_maxLogFileNum = 10;

void DefaultLogMsg(const char *typeName, int level, const char *format, va_list args)
{
    char msg[KESTREL_LOG_RECORD_SIZE] = {};
    (void)vsnprintf(msg, sizeof(msg), format, args);
    std::printf("[%s] [%d] [%s]\n", typeName, level, msg);
}

void DefaultOpLogMsg(const char *typeName, int level, const char *format, va_list args)
{
    DefaultLogMsg(typeName, level, format, args);
}

void LogMsg(int level, const char *format, ...)
{
    if (level > g_logWrapper.logLevel) {
        return;
    }
    va_list args;
    va_start(args, format);
    g_logWrapper.runLogFunc("KESTREL", level, format, args);
    va_end(args);
}

void SecLogMsg(int level, const char *format, ...)
{
    if (level > g_logWrapper.logLevel) {
        return;
    }
    va_list args;
    va_start(args, format);
    g_logWrapper.secLogFunc("KESTREL", level, format, args);
    va_end(args);
}

void OpLogMsg(int level, const char *format, ...)
{
    if (level > g_logWrapper.logLevel) {
        return;
    }
    va_list args;
    va_start(args, format);
    g_logWrapper.opLogFunc("KESTREL", level, format, args);
    va_end(args);
}

}  // extern "C"
