// What the files of the logging subsystem share: the names of levels and log
// types, the file modes and the paths of the three log files.
#ifndef KESTREL_SRC_LOG_INTERNAL_H
#define KESTREL_SRC_LOG_INTERNAL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "kestrel/log.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "kestrel/status.h"

namespace kestrel::log {

// Short names for the results of the steps below (kestrel/status.h and
// kestrel/log.h define the numbers).
constexpr int kOk = KESTREL_OK;
constexpr int kFailed = KESTREL_LOG_ERR_FAILED;
constexpr int kErrOpen = KESTREL_ERR_OPEN;
constexpr int kErrShortWrite = KESTREL_ERR_WRITE;
constexpr int kErrAlloc = KESTREL_ERR_ALLOC;
constexpr int kErrMemcpy = KESTREL_ERR_MEMCPY;
constexpr int kErrStrcpy = KESTREL_ERR_STRCPY;
constexpr int kErrFormat = KESTREL_ERR_FORMAT;
constexpr int kErrInvalid = KESTREL_ERR_INVALID;

constexpr mode_t kLiveFileMode = 0600;
constexpr mode_t kRotatedFileMode = 0400;
constexpr mode_t kDefaultDirMode = 0700;
constexpr size_t kPathMaxLen = 4096;

// Name of a level in console records, or "UNKNOWN" outside 0 to 4.
[[nodiscard]] const char *LevelName(int level);
// Tag of a level in file records, or nullptr outside 0 to 4.
[[nodiscard]] const char *LevelTag(int level);
// Name every record of logType carries; "KESTREL" outside 1 to 3.
[[nodiscard]] const char *TypeName(int32_t logType);

// The three log files of the process.
enum class LogFileKind { kRun = 0, kSecurity = 1, kOperation = 2 };

// SetLogFilePath makes path (already checked, or null/empty for none) the
// live file of a log; any thread, serialised with the writers.
void SetLogFilePath(LogFileKind kind, const char *path);
// LogFilePath returns the live file path of a log ("" before one is set).
[[nodiscard]] std::string LogFilePath(LogFileKind kind);

}  // namespace kestrel::log

#endif  // KESTREL_SRC_LOG_INTERNAL_H
