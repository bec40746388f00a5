// The live file of one log: where it is (path, directory, name and stem,
// worked out once when the log is set up) and, while one record is being
// written, its descriptor and whole-file lock.
//
// Several processes may share one log directory. Every record takes the
// whole-file write lock of the live file before it looks at the size, and a
// process that rotates holds that lock from the size check to the rename, so
// rotations and prunings of one log never overlap. A process that opened the
// live file just before another rotated it notices after taking the lock
// (the file it holds has turned read-only and the path names another file)
// and follows the path to the new live file, as often as it takes: a record
// is never dropped for losing that race.
#ifndef KESTREL_SRC_LOG_LIVE_LOG_FILE_H
#define KESTREL_SRC_LOG_LIVE_LOG_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "base/unique.h"
#include "kestrel/log.h"
#include "sys/path.h"

namespace kestrel::log {

// One log's live file. Not thread-safe: the owner serialises every call
// (the logging mutex); other processes are excluded by the file lock.
class LiveLogFile {
public:
    // Reset makes path (already checked) the live file's path and works out
    // its directory and name; the descriptor, if any, is closed. An empty or
    // null path makes the log unusable until the next Reset.
    void Reset(const char *path) noexcept;
    [[nodiscard]] const char *path() const noexcept { return path_.c_str(); }

    // Open makes the live file the current, locked file, following the path
    // to a new live file for as long as other processes rotate the one it
    // opened; 0, 11 (open failed or not a regular file) or 403.
    [[nodiscard]] int Open() noexcept;
    // Append writes len bytes to the current file, rotating and pruning
    // first when the file would grow past g_maxLogSize; 0, 1, 11, 13, 73,
    // 74, 403 or 404. The current file may be closed afterwards.
    [[nodiscard]] int Append(const char *record, size_t len) noexcept;
    // Close releases the lock and the descriptor (nothing if not open).
    void Close() noexcept;

    // OpenAppendFd opens path for appending, created 0600 if missing, and
    // refuses what IsLogPathValid refuses (a link anywhere, a directory, a
    // name ending in "/"); returns the descriptor or -1 after printing why.
    [[nodiscard]] static UniqueFd OpenAppendFd(const char *path) noexcept;

private:
    [[nodiscard]] int Lock() noexcept;
    [[nodiscard]] int Unlock() noexcept;
    [[nodiscard]] bool StillLive(const struct stat &held) const noexcept;
    [[nodiscard]] bool StillLive() const noexcept;
    [[nodiscard]] int Rotate() noexcept;
    [[nodiscard]] int Prune() noexcept;
    [[nodiscard]] int DeleteExpired(int dirFd) noexcept;
    [[nodiscard]] unsigned NextSameSecondCounter(const char *rotatedName) const noexcept;
    [[nodiscard]] bool RenameNoReplace(sys::PathBuf *rotated) const noexcept;

    sys::PathBuf path_;   // as given (canonical when it came from KestrelInitLog)
    sys::PathBuf dir_;    // its directory
    sys::PathBuf name_;   // its last component, "<stem>.log"
    bool split_ = false;  // path_ could be split into dir_ and name_
    UniqueFd fd_;         // the current file, open only while one record is written
    bool locked_ = false;
    off_t size_ = 0;  // of fd_'s file, seen under the lock
};

}  // namespace kestrel::log

#endif  // KESTREL_SRC_LOG_LIVE_LOG_FILE_H
