// What the files of the logging subsystem share: the names of levels and log
// types, the state of the file writers and the steps of writing, rotating and
// pruning a log file.
#ifndef KESTREL_SRC_LOG_INTERNAL_H
#define KESTREL_SRC_LOG_INTERNAL_H

#include <dirent.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "kestrel/log.h"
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

// State of the file writers. Every field except the paths is guarded by
// mutex; the paths are set by KestrelInitLog before other threads log and
// only read afterwards.
struct FileLogState {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    int fd = -1;              // GUARDED_BY(mutex): the current log file, open only while one record is written
    bool locked = false;      // GUARDED_BY(mutex): fd holds the whole-file lock
    off_t size = 0;           // GUARDED_BY(mutex): size of fd's file, seen under the lock
    time_t stampSecond = -1;  // GUARDED_BY(mutex): the second stamp was made for
    char stamp[KESTREL_LOG_RECORD_SIZE] = {};  // GUARDED_BY(mutex): its "%04u-%02u-...:%02u" text
    char runPath[KESTREL_LOG_PATH_BUF] = {};
    char secPath[KESTREL_LOG_PATH_BUF] = {};
    char opPath[KESTREL_LOG_PATH_BUF] = {};
};
FileLogState &State();

// The steps below run with State().mutex held.

// LockLogFile takes the blocking whole-file write lock on the current
// file; 0 or 403.
[[nodiscard]] int LockLogFile();
// UnlockLogFile releases it; 0 (also with no current file) or 1.
[[nodiscard]] int UnlockLogFile();
// OpenLiveLogFile makes the live file at path the current file and locks
// it, reopening when another process rotated the file between our open and
// our lock; 0, 11 (open failed) or 403.
[[nodiscard]] int OpenLiveLogFile(const char *path);
// AppendLogRecord appends len bytes to the current file, rotating and
// pruning first when the file would grow past g_maxLogSize; 0, 1, 11, 13,
// 403 or 404.
int AppendLogRecord(const char *path, const char *record, size_t len);
// RotateLogFile renames the full live file to its timestamped name, makes it
// read-only and opens a new live file; 0, 1, 11, 73, 74, 403 or 404.
[[nodiscard]] int RotateLogFile(const char *path);
// DeleteExpiredLogs removes the oldest rotated files of the log at path from
// dir until g_maxLogFileNum are left; 0, 1 or 73.
[[nodiscard]] int DeleteExpiredLogs(DIR *dir, const char *path);

// Writes one file record of typeName/level into the log file at path.
void WriteFileRecord(const char *path, const char *prefix, const char *typeName, int level, const char *format,
                     va_list args);

}  // namespace kestrel::log

#endif  // KESTREL_SRC_LOG_INTERNAL_H
