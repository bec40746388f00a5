// LibraryLogs: how a tool takes the library's run, security and operation
// logs. Until a host calls InitLog the library writes its records to
// standard output, where a tool prints its own results; while a
// LibraryLogs lives, all three logs go to the tool's writer instead, at the
// level it chose, and what was there before comes back when it goes.
//
// The log dispatch record is process-wide and read without a lock, so a
// LibraryLogs is made and dropped while the tool runs one thread.
#ifndef KESTREL_TOOLS_LIBRARY_LOGS_H
#define KESTREL_TOOLS_LIBRARY_LOGS_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kestrel/log.h"

namespace kestrel::tools {

class LibraryLogs {
public:
    // Records of a level above maxLevel are dropped by the library itself.
    LibraryLogs(LogWriteFunc write, int32_t maxLevel) noexcept : saved_(g_logWrapper)
    {
        g_logWrapper.logLevel = maxLevel;
        g_logWrapper.runLogFunc = write;
        g_logWrapper.secLogFunc = write;
        g_logWrapper.opLogFunc = write;
    }
    ~LibraryLogs() { g_logWrapper = saved_; }
    LibraryLogs(const LibraryLogs &) = delete;
    LibraryLogs &operator=(const LibraryLogs &) = delete;

private:
    LogWrapper saved_;
};

// RecordText formats one record as the library's writers do (at most
// KESTREL_LOG_RECORD_SIZE - 1 characters), without trailing line feeds,
// carriage returns or spaces.
inline std::string RecordText(const char *format, va_list args)
{
    char buf[KESTREL_LOG_RECORD_SIZE];
    if (std::vsnprintf(buf, sizeof buf, format, args) < 0) {
        buf[0] = '\0';
    }
    std::string text = buf;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace kestrel::tools

#endif  // KESTREL_TOOLS_LIBRARY_LOGS_H
