// Opening, locking, appending to, rotating and pruning the live file of one
// log (see live_log_file.h for how processes sharing a directory agree).
#include "log/live_log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/internal.h"
#include "sys/fd.h"
#include "platform/annexk/annexk.h"
#include "sys/open.h"

namespace kestrel::log {
namespace {

constexpr int kErrLock = KESTREL_LOG_ERR_FILE_LOCK;
constexpr int kErrRotate = KESTREL_LOG_ERR_ROTATE;
constexpr const char kLogSuffix[] = ".log";
constexpr size_t kLogSuffixLen = sizeof(kLogSuffix) - 1;
// Rotations within one second get a counter: "<name>.<time>_0001.log" sorts
// after "<name>.<time>.log" and before the next second's name.
constexpr unsigned kMaxSameSecondRotations = 9999;

[[nodiscard]] int WriteAll(int fd, const char *data, size_t len) noexcept
{
    ssize_t n;
    do {
        n = write(fd, data, len);
    } while (n < 0 && errno == EINTR);
    return (n >= 0 && static_cast<size_t>(n) == len) ? kOk : kErrShortWrite;
}

[[nodiscard]] bool LocalNow(struct tm *out) noexcept
{
    const time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        sys::ConsolePrintf("Failed to get the time.\n");
        return false;
    }
    if (localtime_r(&now, out) == nullptr) {
        sys::ConsolePrintf("Failed to localtime_r.\n");
        return false;
    }
    return true;
}

// True when the locked current file (examined as held) may no longer be the
// live file. A rotation makes the file read-only before it releases the
// lock, and a removal leaves no link, so a file that is still writable and
// linked was not rotated by one of us while we waited; that check needs no
// path lookup.
[[nodiscard]] bool MayHaveBeenRotated(const struct stat &held) noexcept
{
    return (held.st_mode & S_IWUSR) == 0 || held.st_nlink == 0;
}

}  // namespace

void LiveLogFile::Reset(const char *path) noexcept
{
    Close();
    if (path == nullptr || !path_.Set(path)) {
        (void)path_.Set("");
    }
    split_ = !path_.empty() && sys::SplitPath(path_.c_str(), &dir_, &name_);
}

UniqueFd LiveLogFile::OpenAppendFd(const char *path) noexcept
{
    if (!sys::CheckPathLength(path, sys::StdoutSink)) {
        sys::ConsolePrintf("The path does not exist or the soft link exists.\n");
        return {};
    }
    // O_NONBLOCK: a FIFO swapped in for the log must not block the writer.
    // The open itself refuses a link anywhere, a directory and a name ending
    // in "/"; the path is examined only to explain a refusal, so a record
    // costs no path lookup beyond the open.
    // Above 2: a host started with standard output closed would otherwise
    // get its console records written into the log file.
    UniqueFd fd(sys::MoveAboveStdio(
        sys::OpenWithoutLinks(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLiveFileMode)));
    if (fd) {
        return fd;
    }
    const int openErrno = errno;
    if (!IsLogPathValid(path, KESTREL_LOG_PATH_MAY_BE_MISSING) || openErrno == ELOOP) {
        sys::ConsolePrintf("The path does not exist or the soft link exists.\n");
    } else {
        sys::ConsolePrintf("Open file failed, errno = %d.\n", openErrno);
    }
    return {};
}

void LiveLogFile::Close() noexcept
{
    // Closing the descriptor releases our lock on the file as well.
    locked_ = false;
    fd_.reset();
}

int LiveLogFile::Lock() noexcept
{
    if (!fd_) {
        sys::ConsolePrintf("Failed to get log file lock.\n");
        return kErrLock;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however far it grows
    int rc;
    do {
        rc = fcntl(fd_.get(), F_SETLKW, &lock);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        sys::ConsolePrintf("Failed to get log file lock.\n");
        return kErrLock;
    }
    locked_ = true;
    return kOk;
}

int LiveLogFile::Unlock() noexcept
{
    if (!fd_) {
        return kOk;
    }
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd_.get(), F_SETLK, &lock) != 0) {
        sys::ConsolePrintf("Failed to put log file lock.\n");
        return kFailed;
    }
    locked_ = false;
    return kOk;
}

bool LiveLogFile::StillLive(const struct stat &held) const noexcept
{
    struct stat now {};
    return lstat(path_.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

bool LiveLogFile::StillLive() const noexcept
{
    struct stat held {};
    return fstat(fd_.get(), &held) == 0 && StillLive(held);
}

int LiveLogFile::Open() noexcept
{
    // Each pass that ends in a reopen means another process rotated (or
    // replaced) the file we opened, so the processes together progress; the
    // record waits for its turn instead of being dropped.
    for (;;) {
        fd_ = OpenAppendFd(path_.c_str());
        if (!fd_) {
            return kErrOpen;
        }
        if (Lock() != kOk) {
            Close();
            return kErrLock;
        }
        // One look at the locked file gives its type, whether another
        // process rotated it while we waited, and its size.
        struct stat held {};
        if (fstat(fd_.get(), &held) != 0 || !S_ISREG(held.st_mode)) {
            sys::ConsolePrintf("Input path is not a file.\n");
            sys::ConsolePrintf("Input path's type is invalid, pathType should be a file.\n");
            sys::ConsolePrintf("The path does not exist or the soft link exists.\n");
            (void)Unlock();
            Close();
            return kErrOpen;
        }
        if (!MayHaveBeenRotated(held) || StillLive(held)) {
            size_ = held.st_size;
            return kOk;
        }
        (void)Unlock();
        Close();
    }
}

int LiveLogFile::Append(const char *record, size_t len) noexcept
{
    for (;;) {
        // Every writer appends only while it holds the lock, so the size
        // seen after locking is where this record starts (O_APPEND).
        const off_t pos = size_;
        if (pos < 0) {
            return kFailed;
        }
        // An empty file takes any record: rotating it would only make an
        // empty rotated file and push an older one out.
        if (pos == 0 || static_cast<uint64_t>(pos) + len <= g_maxLogSize) {
            const int written = WriteAll(fd_.get(), record, len);
            if (written == kOk) {
                size_ += static_cast<off_t>(len);
            }
            return written;
        }
        // Rename only the file the path still names; the cheap check after
        // locking cannot see every replacement (a rotation whose chmod
        // failed, a file moved by hand).
        if (!StillLive()) {
            (void)Unlock();
            Close();
            KESTREL_GUARD(Open());
            continue;
        }
        if (Rotate() != kOk) {
            sys::ConsolePrintf("Failed to change log name.\n");
            return kErrRotate;
        }
        KESTREL_GUARD(Prune());
        // The new live file may already hold records other processes wrote
        // between its creation and our lock: look at its size again.
    }
}

int LiveLogFile::Rotate() noexcept
{
    struct tm now {};
    if (!LocalNow(&now)) {
        return kFailed;
    }
    const size_t len = std::strlen(path_.c_str());
    sys::PathBuf rotated;
    if (len < kLogSuffixLen || !rotated.SetPrefix(path_.c_str(), len - kLogSuffixLen)) {
        sys::ConsolePrintf("Failed to copy.\n");
        return kErrStrcpy;
    }
    const size_t stemLen = len - kLogSuffixLen;
    if (sprintf_s(rotated.data() + stemLen, sys::kPathBufSize - stemLen, ".%04u-%02u-%02u-%02u-%02u-%02u.log",
                  static_cast<unsigned>(now.tm_year + 1900), static_cast<unsigned>(now.tm_mon + 1),
                  static_cast<unsigned>(now.tm_mday), static_cast<unsigned>(now.tm_hour),
                  static_cast<unsigned>(now.tm_min), static_cast<unsigned>(now.tm_sec)) < 0) {
        sys::ConsolePrintf("Failed to sprintf.\n");
        return kErrFormat;
    }
    if (!RenameNoReplace(&rotated)) {
        sys::ConsolePrintf("Failed to rename.\n");
        return kFailed;
    }
    // Read-only before the lock goes: a writer that opened the file before
    // the rename sees, once it gets the lock, that the path names another
    // file, and never appends here.
    if (fchmod(fd_.get(), kRotatedFileMode) != 0) {
        sys::ConsolePrintf("Failed to modify the file permission. errno = %d\n", errno);
        return kErrRotate;
    }
    if (Unlock() != kOk) {
        return kErrLock;
    }
    Close();
    const int opened = Open();
    if (opened == kErrOpen) {
        sys::ConsolePrintf("Create new log file failed.\n");
    }
    return opened;
}

unsigned LiveLogFile::NextSameSecondCounter(const char *rotatedName) const noexcept
{
    // The counter the next rotation within the second of rotatedName (the
    // "<stem>.<time>.log" name) takes: one above the highest in use, 0 (no
    // counter) when that second has no rotated file yet. Counting from the
    // highest keeps age order after pruning has removed the lower ones.
    const size_t prefixLen = std::strlen(rotatedName) - kLogSuffixLen;  // "<stem>.<time>"
    UniquePtr<DIR> dirStream(opendir(dir_.c_str()));
    if (dirStream == nullptr) {
        return 0;  // the no-replace rename still refuses to overwrite
    }
    long highest = -1;
    for (struct dirent *ent = readdir(dirStream.get()); ent != nullptr; ent = readdir(dirStream.get())) {
        const char *name = ent->d_name;
        if (std::strncmp(name, rotatedName, prefixLen) != 0) {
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

bool LiveLogFile::RenameNoReplace(sys::PathBuf *rotated) const noexcept
{
    // Adds "_NNNN" before ".log" for the second and later rotations within
    // one second ("<time>.log" < "<time>_0001.log" < the next second's
    // name, as byte strings); never replaces a rotated file.
    sys::PathBuf base;
    sys::PathBuf baseDir;
    sys::PathBuf baseName;
    if (!base.Set(rotated->c_str()) || !sys::SplitPath(base.c_str(), &baseDir, &baseName)) {
        return false;
    }
    const int keep = static_cast<int>(std::strlen(base.c_str()) - kLogSuffixLen);
    const char *live = path_.c_str();
    for (unsigned counter = NextSameSecondCounter(baseName.c_str()); counter <= kMaxSameSecondRotations; ++counter) {
        if (counter > 0 &&
            sprintf_s(rotated->data(), sys::kPathBufSize, "%.*s_%04u%s", keep, base.c_str(), counter, kLogSuffix) < 0) {
            return false;
        }
        if (renameat2(AT_FDCWD, live, AT_FDCWD, rotated->c_str(), RENAME_NOREPLACE) == 0) {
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
        if (lstat(rotated->c_str(), &st) == 0) {
            continue;
        }
        if (errno != ENOENT) {
            return false;
        }
        return rename(live, rotated->c_str()) == 0;
    }
    return false;
}

int LiveLogFile::Prune() noexcept
{
    // Removes the rotated files beyond g_maxLogFileNum.
    char resolved[PATH_MAX];
    if (!split_ || realpath(dir_.c_str(), resolved) == nullptr) {
        sys::ConsolePrintf("Failed to check expired Log.\n");
        return kErrRotate;
    }
    UniqueFd dirFd(open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
        sys::ConsolePrintf("Failed to opendir.\n");
        sys::ConsolePrintf("Failed to check expired Log.\n");
        return kErrRotate;
    }
    if (DeleteExpired(dirFd.get()) != kOk) {
        sys::ConsolePrintf("Failed to delete expired log.\n");
        sys::ConsolePrintf("Failed to check expired Log.\n");
        return kErrRotate;
    }
    return kOk;
}

namespace {

// The entries scandirat returns, each and the array from malloc.
class DirEntries {
public:
    DirEntries() noexcept = default;
    ~DirEntries()
    {
        for (int i = 0; i < count_; ++i) {
            std::free(list_[i]);
        }
        std::free(list_);
    }
    DirEntries(const DirEntries &) = delete;
    DirEntries &operator=(const DirEntries &) = delete;

    // Read reads the names of dirFd sorted as byte strings; false (errno
    // set) when the directory cannot be read or the memory is short.
    [[nodiscard]] bool Read(int dirFd) noexcept
    {
        count_ = scandirat(dirFd, ".", &list_, nullptr, [](const struct dirent **a, const struct dirent **b) {
            return std::strcmp((*a)->d_name, (*b)->d_name);
        });
        if (count_ < 0) {
            count_ = 0;
            list_ = nullptr;
            return false;
        }
        return true;
    }
    [[nodiscard]] int size() const noexcept { return count_; }
    [[nodiscard]] const char *name(int i) const noexcept { return list_[i]->d_name; }

private:
    struct dirent **list_ = nullptr;
    int count_ = 0;
};

}  // namespace

int LiveLogFile::DeleteExpired(int dirFd) noexcept
{
    const char *liveName = name_.c_str();
    const size_t liveLen = std::strlen(liveName);
    if (liveLen == 0 || std::strcmp(liveName, "/") == 0 || liveLen < kLogSuffixLen) {
        sys::ConsolePrintf("Failed to basename.\n");
        return kFailed;
    }
    // Rotated files of this log are "<stem>.<time>.log"; requiring the dot
    // keeps a log whose name merely starts with this stem out.
    const size_t stemLen = liveLen - kLogSuffixLen;
    const auto isRotated = [&](const char *name) {
        const size_t nameLen = std::strlen(name);
        return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && nameLen > stemLen + 1 &&
               nameLen >= kLogSuffixLen && std::strcmp(name + nameLen - kLogSuffixLen, kLogSuffix) == 0 &&
               std::strcmp(name, liveName) != 0 && std::strncmp(name, liveName, stemLen) == 0 && name[stemLen] == '.';
    };
    DirEntries entries;
    if (!entries.Read(dirFd)) {
        sys::ConsolePrintf("Failed to remove log file.\n");
        return errno == ENOMEM ? kErrAlloc : kFailed;
    }
    uint64_t rotated = 0;
    for (int i = 0; i < entries.size(); ++i) {
        rotated += isRotated(entries.name(i)) ? 1 : 0;
    }
    if (rotated <= g_maxLogFileNum) {
        return kOk;
    }
    // Oldest first: the names sort by age.
    uint64_t excess = rotated - g_maxLogFileNum;
    for (int i = 0; i < entries.size() && excess > 0; ++i) {
        if (!isRotated(entries.name(i))) {
            continue;
        }
        --excess;
        // Relative to the directory we read, so the names read are the names
        // removed.
        if (unlinkat(dirFd, entries.name(i), 0) != 0 && errno != ENOENT) {
            sys::ConsolePrintf("Failed to remove logfile, errno = %d.\n", errno);
            sys::ConsolePrintf("Failed to remove log file.\n");
            return kFailed;
        }
    }
    return kOk;
}

}  // namespace kestrel::log
