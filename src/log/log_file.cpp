// Log files: safe opening, the whole-file lock, file records, rotation to
// read-only timestamped files and pruning of old rotated files.
//
// Several processes may share one log directory. Every record takes the
// whole-file write lock of the live file before it looks at the size, and a
// process that rotates holds that lock from the size check to the rename, so
// rotations and prunings of one log never overlap. A process that opened the
// live file just before another rotated it notices after taking the lock
// (the file it holds has turned read-only and the path names another file)
// and reopens, so no record lands in a rotated file.
//
// The library is not fork-aware: a child forked while another thread of the
// parent holds the logging mutex must not log.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "log/internal.h"
#include "sys/open.h"
#include "sys/path.h"
#include "platform/annexk/annexk.h"

namespace kestrel::log {
namespace {

constinit FileLogState g_state;

constexpr int kErrLock = KESTREL_LOG_ERR_FILE_LOCK;
constexpr int kErrRotate = KESTREL_LOG_ERR_ROTATE;
constexpr const char kLogSuffix[] = ".log";
constexpr size_t kLogSuffixLen = sizeof(kLogSuffix) - 1;
// A process keeps losing the race for the live file only if others rotate
// it continuously; give up on the record rather than spin.
constexpr int kMaxReopen = 64;
// Rotations one record may cause: the new live file can already hold records
// that other processes wrote between its creation and our lock.
constexpr int kMaxRotationsPerRecord = 4;
// Rotations within one second get a counter: "<name>.<time>_0001.log" sorts
// after "<name>.<time>.log" and before the next second's name.
constexpr unsigned kMaxSameSecondRotations = 9999;

// Owns the logging mutex for one scope.
class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t &mutex) : mutex_(mutex), locked_(pthread_mutex_lock(&mutex) == 0) {}
    ~MutexGuard()
    {
        if (locked_) {
            (void)pthread_mutex_unlock(&mutex_);
        }
    }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;
    [[nodiscard]] bool locked() const { return locked_; }

private:
    pthread_mutex_t &mutex_;
    bool locked_;
};

// Owns a directory stream.
class DirGuard {
public:
    explicit DirGuard(DIR *dir) : dir_(dir) {}
    ~DirGuard()
    {
        if (dir_ != nullptr) {
            (void)closedir(dir_);
        }
    }
    DirGuard(const DirGuard &) = delete;
    DirGuard &operator=(const DirGuard &) = delete;
    [[nodiscard]] DIR *get() const { return dir_; }

private:
    DIR *dir_;
};

void PrintNotAFile()
{
    std::printf("Input path is not a file.\n");
    std::printf("Input path's type is invalid, pathType should be a file.\n");
}

// Opens the live log file for appending, created 0600 if missing, and
// returns the descriptor or -1.
//
// The open itself refuses what IsLogPathValid refuses (a symbolic link
// anywhere, a directory, a name ending in "/"); the caller refuses any other
// file that is not regular once it has examined the descriptor. The path is
// examined only to explain a refusal, so a record costs no path lookup
// beyond the open.
int OpenLogFd(const char *path)
{
    if (!sys::CheckPathLength(path, sys::StdoutSink)) {
        std::printf("The path does not exist or the soft link exists.\n");
        return -1;
    }
    // O_NONBLOCK: a FIFO swapped in for the log must not block the writer.
    const int fd =
        sys::OpenWithoutLinks(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLiveFileMode);
    if (fd >= 0) {
        return fd;
    }
    const int openErrno = errno;
    if (!IsLogPathValid(path, KESTREL_LOG_PATH_MAY_BE_MISSING) || openErrno == ELOOP) {
        std::printf("The path does not exist or the soft link exists.\n");
    } else {
        std::printf("Open file failed, errno = %d.\n", openErrno);
    }
    return -1;
}

void CloseCurrentFile()
{
    g_state.locked = false;
    if (g_state.fd >= 0) {
        (void)close(g_state.fd);
        g_state.fd = -1;
    }
}

[[nodiscard]] int WriteAll(int fd, const char *data, size_t len)
{
    ssize_t n;
    do {
        n = write(fd, data, len);
    } while (n < 0 && errno == EINTR);
    return (n >= 0 && static_cast<size_t>(n) == len) ? kOk : kErrShortWrite;
}

[[nodiscard]] bool LocalNow(struct tm *out)
{
    const time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        std::printf("Failed to get the time.\n");
        return false;
    }
    if (localtime_r(&now, out) == nullptr) {
        std::printf("Failed to localtime_r.\n");
        return false;
    }
    return true;
}

// The counter the next rotation within the second of rotated (the full
// "<dir>/<stem>.<time>.log") takes: one above the highest in use, 0 (no
// counter) when that second has no rotated file yet. Counting from the
// highest keeps age order after pruning has removed the lower ones.
[[nodiscard]] unsigned NextSameSecondCounter(const char *rotated)
{
    sys::PathBuf dir;
    sys::PathBuf baseBuf;
    if (!sys::SplitPath(rotated, &dir, &baseBuf)) {
        return 0;
    }
    const char *base = baseBuf.c_str();
    const size_t prefixLen = std::strlen(base) - kLogSuffixLen;  // "<stem>.<time>"
    DirGuard dirStream(opendir(dir.c_str()));
    if (dirStream.get() == nullptr) {
        return 0;  // the no-replace rename still refuses to overwrite
    }
    long highest = -1;
    for (struct dirent *ent = readdir(dirStream.get()); ent != nullptr; ent = readdir(dirStream.get())) {
        const char *name = ent->d_name;
        if (std::strncmp(name, base, prefixLen) != 0) {
            continue;
        }
        const char *rest = name + prefixLen;
        if (std::strcmp(rest, kLogSuffix) == 0) {
            highest = std::max(highest, 0L);
            continue;
        }
        // "_NNNN.log"
        if (rest[0] != '_' || std::strlen(rest) != 5 + kLogSuffixLen || std::strcmp(rest + 5, kLogSuffix) != 0) {
            continue;
        }
        long counter = 0;
        bool digits = true;
        for (int i = 1; i <= 4; ++i) {
            digits = digits && rest[i] >= '0' && rest[i] <= '9';
            counter = counter * 10 + (rest[i] - '0');
        }
        if (digits) {
            highest = std::max(highest, counter);
        }
    }
    return static_cast<unsigned>(highest + 1);
}

// Renames live to rotated, adding "_NNNN" before ".log" for the second and
// later rotations within one second ("<time>.log" < "<time>_0001.log" <
// the next second's name, as byte strings); never replaces a rotated file.
[[nodiscard]] bool RenameNoReplace(const char *live, char *rotated)
{
    char base[KESTREL_LOG_PATH_BUF];
    if (strncpy_s(base, sizeof(base), rotated, std::strlen(rotated)) != 0) {
        return false;
    }
    const int keep = static_cast<int>(std::strlen(base) - kLogSuffixLen);
    for (unsigned counter = NextSameSecondCounter(base); counter <= kMaxSameSecondRotations; ++counter) {
        if (counter > 0 &&
            sprintf_s(rotated, KESTREL_LOG_PATH_BUF, "%.*s_%04u%s", keep, base, counter, kLogSuffix) < 0) {
            return false;
        }
        if (renameat2(AT_FDCWD, live, AT_FDCWD, rotated, RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return false;
        }
        // The file system cannot refuse a replacement itself. Rotations of
        // one log are serialised by the lock we hold, so look, then rename.
        struct stat st {};
        if (lstat(rotated, &st) == 0) {
            continue;
        }
        if (errno != ENOENT) {
            return false;
        }
        return rename(live, rotated) == 0;
    }
    return false;
}

// Removes the rotated files beyond g_maxLogFileNum and reports as the
// pruning step of AppendLogRecord does.
[[nodiscard]] int PruneAfterRotation(const char *path)
{
    sys::PathBuf dir;
    sys::PathBuf base;
    if (!sys::SplitPath(path, &dir, &base)) {
        std::printf("Failed to check expired Log.\n");
        return kErrRotate;
    }
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) {
        std::printf("Failed to check expired Log.\n");
        return kErrRotate;
    }
    DirGuard dirStream(opendir(resolved));
    if (dirStream.get() == nullptr) {
        std::printf("Failed to opendir.\n");
        std::printf("Failed to check expired Log.\n");
        return kErrRotate;
    }
    if (DeleteExpiredLogs(dirStream.get(), path) != kOk) {
        std::printf("Failed to delete expired log.\n");
        std::printf("Failed to check expired Log.\n");
        return kErrRotate;
    }
    return kOk;
}

// True when the locked current file (examined as held) may no longer be the
// live file. A rotation makes the file read-only before it releases the
// lock, and a removal leaves no link, so a file that is still writable and
// linked was not rotated by one of us while we waited; that check needs no
// path lookup.
[[nodiscard]] bool MayHaveBeenRotated(const struct stat &held)
{
    return (held.st_mode & S_IWUSR) == 0 || held.st_nlink == 0;
}

// True when path still names the file examined as held (device and inode).
[[nodiscard]] bool StillLiveFile(const char *path, const struct stat &held)
{
    struct stat now {};
    return lstat(path, &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

[[nodiscard]] bool StillLiveFile(const char *path)
{
    struct stat held {};
    return fstat(g_state.fd, &held) == 0 && StillLiveFile(path, held);
}

}  // namespace

FileLogState &State()
{
    return g_state;
}

int LockLogFile()
{
    if (g_state.fd < 0) {
        std::printf("Failed to get log file lock.\n");
        return kErrLock;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however far it grows
    int rc;
    do {
        rc = fcntl(g_state.fd, F_SETLKW, &lock);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        std::printf("Failed to get log file lock.\n");
        return kErrLock;
    }
    g_state.locked = true;
    return kOk;
}

int UnlockLogFile()
{
    if (g_state.fd < 0) {
        return kOk;
    }
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(g_state.fd, F_SETLK, &lock) != 0) {
        std::printf("Failed to put log file lock.\n");
        return kFailed;
    }
    g_state.locked = false;
    return kOk;
}

int OpenLiveLogFile(const char *path)
{
    for (int attempt = 0; attempt < kMaxReopen; ++attempt) {
        g_state.fd = OpenLogFd(path);
        if (g_state.fd < 0) {
            return kErrOpen;
        }
        if (LockLogFile() != kOk) {
            CloseCurrentFile();
            return kErrLock;
        }
        // One look at the locked file gives its type, whether another
        // process rotated it while we waited, and its size.
        struct stat held {};
        if (fstat(g_state.fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            PrintNotAFile();
            std::printf("The path does not exist or the soft link exists.\n");
            (void)UnlockLogFile();
            CloseCurrentFile();
            return kErrOpen;
        }
        if (!MayHaveBeenRotated(held) || StillLiveFile(path, held)) {
            g_state.size = held.st_size;
            return kOk;
        }
        (void)UnlockLogFile();
        CloseCurrentFile();
    }
    std::printf("Failed to get log file lock.\n");
    return kErrLock;
}

int AppendLogRecord(const char *path, const char *record, size_t len)
{
    for (int rotations = 0;; ++rotations) {
        const int fd = g_state.fd;
        // Every writer appends only while it holds the lock, so the size
        // seen after locking is where this record starts (O_APPEND).
        const off_t pos = g_state.size;
        if (pos < 0) {
            return kFailed;
        }
        // An empty file takes any record: rotating it would only make an
        // empty rotated file and push an older one out.
        if (pos == 0 || static_cast<uint64_t>(pos) + len <= g_maxLogSize || rotations == kMaxRotationsPerRecord) {
            const int written = WriteAll(fd, record, len);
            if (written == kOk) {
                g_state.size += static_cast<off_t>(len);
            }
            return written;
        }
        // Rename only the file the path still names; the cheap check after
        // locking cannot see every replacement (a rotation whose chmod
        // failed, a file moved by hand).
        if (!StillLiveFile(path)) {
            (void)UnlockLogFile();
            CloseCurrentFile();
            const int reopened = OpenLiveLogFile(path);
            if (reopened != kOk) {
                return reopened;
            }
            continue;
        }
        if (RotateLogFile(path) != kOk) {
            std::printf("Failed to change log name.\n");
            return kErrRotate;
        }
        const int pruned = PruneAfterRotation(path);
        if (pruned != kOk) {
            return pruned;
        }
    }
}

int RotateLogFile(const char *path)
{
    struct tm now {};
    if (!LocalNow(&now)) {
        return kFailed;
    }
    const size_t len = std::strlen(path);
    char rotated[KESTREL_LOG_PATH_BUF] = {};
    if (len < kLogSuffixLen || strncpy_s(rotated, sizeof(rotated), path, len - kLogSuffixLen) != 0) {
        std::printf("Failed to copy.\n");
        return kErrStrcpy;
    }
    const size_t stemLen = len - kLogSuffixLen;
    if (sprintf_s(rotated + stemLen, sizeof(rotated) - stemLen, ".%04u-%02u-%02u-%02u-%02u-%02u.log",
                  static_cast<unsigned>(now.tm_year + 1900), static_cast<unsigned>(now.tm_mon + 1),
                  static_cast<unsigned>(now.tm_mday), static_cast<unsigned>(now.tm_hour),
                  static_cast<unsigned>(now.tm_min), static_cast<unsigned>(now.tm_sec)) < 0) {
        std::printf("Failed to sprintf.\n");
        return kErrFormat;
    }
    if (!RenameNoReplace(path, rotated)) {
        std::printf("Failed to rename.\n");
        return kFailed;
    }
    // Read-only before the lock goes: a writer that opened the file before
    // the rename sees, once it gets the lock, that the path names another
    // file, and never appends here.
    if (fchmod(g_state.fd, kRotatedFileMode) != 0) {
        std::printf("Failed to modify the file permission. errno = %d\n", errno);
        return kErrRotate;
    }
    if (UnlockLogFile() != kOk) {
        return kErrLock;
    }
    CloseCurrentFile();
    const int opened = OpenLiveLogFile(path);
    if (opened == kErrOpen) {
        std::printf("Create new log file failed.\n");
    }
    return opened;
}

int DeleteExpiredLogs(DIR *dir, const char *path)
{
    if (dir == nullptr || path == nullptr) {
        return kFailed;
    }
    char copy[kPathMaxLen];
    if (strncpy_s(copy, sizeof(copy), path, std::strlen(path)) != 0) {
        std::printf("Failed to strcpy.\n");
        return kErrStrcpy;
    }
    sys::PathBuf dirPart;
    sys::PathBuf liveBuf;
    const char *liveName = liveBuf.c_str();
    if (!sys::SplitPath(copy, &dirPart, &liveBuf) || liveName[0] == '\0' || std::strcmp(liveName, "/") == 0) {
        std::printf("Failed to basename.\n");
        return kFailed;
    }
    const size_t liveLen = std::strlen(liveName);
    if (liveLen < kLogSuffixLen) {
        std::printf("Failed to basename.\n");
        return kFailed;
    }
    // Rotated files of this log are "<stem>.<time>.log"; requiring the dot
    // keeps a log whose name merely starts with this stem out.
    const size_t stemLen = liveLen - kLogSuffixLen;
    try {
        std::vector<std::string> rotated;
        rewinddir(dir);
        for (struct dirent *ent = readdir(dir); ent != nullptr; ent = readdir(dir)) {
            const char *name = ent->d_name;
            const size_t nameLen = std::strlen(name);
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || nameLen <= stemLen + 1 ||
                nameLen < kLogSuffixLen || std::strcmp(name + nameLen - kLogSuffixLen, kLogSuffix) != 0 ||
                std::strcmp(name, liveName) == 0 || std::strncmp(name, liveName, stemLen) != 0 ||
                name[stemLen] != '.') {
                continue;
            }
            rotated.emplace_back(name, nameLen);
        }
        std::sort(rotated.begin(), rotated.end());
        if (rotated.size() <= g_maxLogFileNum) {
            return kOk;
        }
        const size_t excess = rotated.size() - static_cast<size_t>(g_maxLogFileNum);
        for (size_t i = 0; i < excess; ++i) {
            // Relative to the directory we opened, so the names read are
            // the names removed.
            if (unlinkat(dirfd(dir), rotated[i].c_str(), 0) != 0 && errno != ENOENT) {
                std::printf("Failed to remove logfile, errno = %d.\n", errno);
                std::printf("Failed to remove log file.\n");
                return kFailed;
            }
        }
    } catch (const std::bad_alloc &) {
        std::printf("Failed to remove log file.\n");
        return kErrAlloc;
    }
    return kOk;
}

namespace {

// Appends strings to a fixed, zeroed buffer and keeps room for the NUL; an
// append that does not fit fails and leaves the buffer cleared.
class RecordCursor {
public:
    RecordCursor(char *buf, size_t capacity) : buf_(buf), capacity_(capacity) {}
    [[nodiscard]] bool Append(const char *text)
    {
        const size_t n = std::strlen(text);
        if (memcpy_s(buf_ + len_, capacity_ - len_ - 1, text, n) != 0) {
            (void)memset_s(buf_, capacity_, 0, capacity_);
            len_ = 0;
            return false;
        }
        len_ += n;
        return true;
    }
    [[nodiscard]] size_t size() const { return len_; }

private:
    char *buf_;
    size_t capacity_;  // at least 2
    size_t len_ = 0;
};

template <size_t N> void AppendText(const char *path, const char (&text)[N])
{
    (void)AppendLogRecord(path, text, N - 1);
}

// Formats one record into the current, locked file. A step that fails
// writes a literal "[LOG] ..." text in place of the record.
void AppendFormattedRecord(const char *path, const char *prefix, const char *typeName, int level, const char *format,
                           va_list args)
{
    const time_t clock = time(nullptr);
    if (clock == static_cast<time_t>(-1)) {
        std::printf("Failed to get the time.\n");
        return;
    }
    // The stamp of a second is made once; records of the same second reuse it.
    if (clock != g_state.stampSecond) {
        g_state.stampSecond = -1;
        struct tm now {};
        if (localtime_r(&clock, &now) == nullptr) {
            AppendText(path, "[LOG] Failed to localtime_r.");
            return;
        }
        if (sprintf_s(g_state.stamp, sizeof(g_state.stamp), "%04u-%02u-%02u-%02u:%02u:%02u",
                      static_cast<unsigned>(now.tm_year + 1900), static_cast<unsigned>(now.tm_mon + 1),
                      static_cast<unsigned>(now.tm_mday), static_cast<unsigned>(now.tm_hour),
                      static_cast<unsigned>(now.tm_min), static_cast<unsigned>(now.tm_sec)) < 0) {
            AppendText(path, "[LOG] Failed to add time.");
            return;
        }
        g_state.stampSecond = clock;
    }
    const char *stamp = g_state.stamp;
    const char *tag = LevelTag(level);
    if (tag == nullptr) {
        std::printf("Unsupported log level.\n");
        tag = "[UNKNOWN]";
    }
    char record[KESTREL_LOG_RECORD_SIZE] = {};
    // The head "[%s] %s %s[%s] [" put together piece by piece: the same
    // text without a pass of the formatter over fixed strings.
    RecordCursor head(record, sizeof(record));
    const bool headFits = head.Append("[") && head.Append(stamp) && head.Append("] ") && head.Append(tag) &&
                          head.Append(" ") && head.Append(prefix) && head.Append("[") && head.Append(typeName) &&
                          head.Append("] [");
    if (!headFits) {
        AppendText(path, "[LOG] Failed to sprintf_s.\n");
        return;
    }
    const int body = vsprintf_s(record + head.size(), sizeof(record) - head.size(), format, args);
    if (body < 0) {
        AppendText(path, "[LOG] Failed to vsprintf_s.\n");
        return;
    }
    size_t len = head.size() + static_cast<size_t>(body);
    while (len > 0 && record[len - 1] == '\n') {
        record[--len] = '\0';
    }
    if (len + 2 > sizeof(record) - 1) {
        AppendText(path, "[LOG] Failed to add String: ']'.\n");
        return;
    }
    record[len++] = ']';
    record[len++] = '\n';
    (void)AppendLogRecord(path, record, len);
}

}  // namespace

void WriteFileRecord(const char *path, const char *prefix, const char *typeName, int level, const char *format,
                     va_list args)
{
    if (typeName == nullptr || format == nullptr) {
        return;
    }
    MutexGuard guard(g_state.mutex);
    if (!guard.locked()) {
        return;
    }
    if (OpenLiveLogFile(path) != kOk) {
        return;
    }
    AppendFormattedRecord(path, prefix, typeName, level, format, args);
    // Rotation may have failed after closing the file it rotated.
    if (g_state.fd >= 0) {
        (void)UnlockLogFile();
        CloseCurrentFile();
    }
}

}  // namespace kestrel::log

using namespace kestrel::log;
namespace sys = kestrel::sys;

extern "C" {

FILE *CreateLogFile(const char *path)
{
    const int fd = OpenLogFd(path);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        PrintNotAFile();
        std::printf("The path does not exist or the soft link exists.\n");
        (void)close(fd);
        return nullptr;
    }
    FILE *fp = fdopen(fd, "a+");
    if (fp == nullptr) {
        std::printf("Fdopen file failed, errno = %d.\n", errno);
        (void)close(fd);
        return nullptr;
    }
    return fp;
}

FILE *LogFopenWrapper(const char *path, const char *mode)
{
    if (!sys::CheckPathLength(path, sys::StdoutSink)) {
        return nullptr;
    }
    if (mode == nullptr || mode[0] == '\0') {
        std::printf("Failed to open file by invalid mode.\n");
        return nullptr;
    }
    struct stat st {};
    if (lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) {
        std::printf("Failed to open file by invalid file path.\n");
        return nullptr;
    }
    // Read-only whatever the mode; O_NONBLOCK so that a FIFO cannot block.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::printf("Failed to open file, errno = %d.\n", errno);
        return nullptr;
    }
    FILE *fp = fdopen(fd, mode);
    if (fp == nullptr) {
        std::printf("Failed to fdopen file, errno = %d.\n", errno);
        (void)close(fd);
        return nullptr;
    }
    return fp;
}

void CloseLogFile(FILE **fp)
{
    if (fp == nullptr || *fp == nullptr) {
        return;
    }
    (void)fclose(*fp);
    *fp = nullptr;
}

bool IsLogPathValid(const char *path, int linkMode)
{
    if (!sys::CheckPathLength(path, sys::StdoutSink)) {
        return false;
    }
    struct stat st {};
    bool missing = false;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT || linkMode != KESTREL_LOG_PATH_MAY_BE_MISSING) {
            std::printf("Get path link stat failed, errno = %d.\n", errno);
            return false;
        }
        missing = true;
    } else if (S_ISLNK(st.st_mode)) {
        const char *slash = std::strrchr(path, '/');
        std::printf("\"%s\" is a symbolic link.\n", slash != nullptr ? slash + 1 : path);
        return false;
    }
    using sys::FileTarget;
    switch (sys::ExamineFileTarget(path, st, missing, sys::StdoutSink)) {
    case FileTarget::kRegular:
    case FileTarget::kMissing:
        return true;
    case FileTarget::kNotAFile:
        std::printf("Input path's type is invalid, pathType should be a file.\n");
        return false;
    case FileTarget::kUnreachable:
        return false;
    }
    return false;
}

void KestrelRunFileLog(const char *typeName, int level, const char *format, va_list args)
{
    WriteFileRecord(State().runPath, "", typeName, level, format, args);
}

void KestrelSecFileLog(const char *typeName, int level, const char *format, va_list args)
{
    WriteFileRecord(State().secPath, "", typeName, level, format, args);
}

void KestrelOpFileLog(const char *typeName, int level, const char *format, va_list args)
{
    WriteFileRecord(State().opPath, GetOpLogId(), typeName, level, format, args);
}

}  // extern "C"
