// Log files: file records of the three logs, the logging mutex over their
// live files, and the exported opening and path checks.
//
// The library is not fork-aware: a child forked while another thread of the
// parent holds the logging mutex must not log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/internal.h"
#include "sys/fd.h"
#include "log/live_log_file.h"
#include "platform/annexk/annexk.h"
#include "sys/path.h"

namespace kestrel::log {
namespace {

// The writers of the three logs; one mutex serialises every file record of
// the process (other processes are kept out by the file lock).
struct FileLogState {
    Mutex mutex;
    LiveLogFile files[3] GUARDED_BY(mutex);
    time_t stampSecond GUARDED_BY(mutex) = -1;                   // the second stamp was made for
    char stamp[KESTREL_LOG_RECORD_SIZE] GUARDED_BY(mutex) = {};  // its "%04u-%02u-...:%02u" text
};

// Never destroyed: a thread may still log while the process exits.
FileLogState &State()
{
    static FileLogState &state = *new FileLogState;
    return state;
}

void PrintNotAFile()
{
    sys::ConsolePrintf("Input path is not a file.\n");
    sys::ConsolePrintf("Input path's type is invalid, pathType should be a file.\n");
}

// Appends strings to a fixed, zeroed buffer and keeps room for the NUL; an
// append that does not fit fails and leaves the buffer cleared.
class RecordCursor {
public:
    RecordCursor(char *buf, size_t capacity) : buf_(buf), capacity_(capacity) {}
    [[nodiscard]] bool Append(const char *text)
    {
        const size_t n = std::strlen(text);
        if (memcpy_s(buf_ + len_, capacity_ - len_ - 1, text, n) != 0) {
            std::memset(buf_, 0, capacity_);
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

template <size_t N> void AppendText(LiveLogFile &file, const char (&text)[N])
{
    (void)file.Append(text, N - 1);
}

// Formats one record into the current, locked file. A step that fails
// writes a literal "[LOG] ..." text in place of the record.
void AppendFormattedRecord(FileLogState &state, LiveLogFile &file, const char *prefix, const char *typeName, int level,
                           const char *format, va_list args) REQUIRES(state.mutex)
{
    const time_t clock = time(nullptr);
    if (clock == static_cast<time_t>(-1)) {
        sys::ConsolePrintf("Failed to get the time.\n");
        return;
    }
    // The stamp of a second is made once; records of the same second reuse it.
    if (clock != state.stampSecond) {
        state.stampSecond = -1;
        struct tm now {};
        if (localtime_r(&clock, &now) == nullptr) {
            AppendText(file, "[LOG] Failed to localtime_r.");
            return;
        }
        if (sprintf_s(state.stamp, sizeof(state.stamp), "%04u-%02u-%02u-%02u:%02u:%02u",
                      static_cast<unsigned>(now.tm_year + 1900), static_cast<unsigned>(now.tm_mon + 1),
                      static_cast<unsigned>(now.tm_mday), static_cast<unsigned>(now.tm_hour),
                      static_cast<unsigned>(now.tm_min), static_cast<unsigned>(now.tm_sec)) < 0) {
            AppendText(file, "[LOG] Failed to add time.");
            return;
        }
        state.stampSecond = clock;
    }
    const char *stamp = state.stamp;
    const char *tag = LevelTag(level);
    if (tag == nullptr) {
        sys::ConsolePrintf("Unsupported log level.\n");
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
        AppendText(file, "[LOG] Failed to sprintf_s.\n");
        return;
    }
    const int body = vsprintf_s(record + head.size(), sizeof(record) - head.size(), format, args);
    if (body < 0) {
        AppendText(file, "[LOG] Failed to vsprintf_s.\n");
        return;
    }
    size_t len = head.size() + static_cast<size_t>(body);
    while (len > 0 && record[len - 1] == '\n') {
        record[--len] = '\0';
    }
    if (len + 2 > sizeof(record) - 1) {
        AppendText(file, "[LOG] Failed to add String: ']'.\n");
        return;
    }
    record[len++] = ']';
    record[len++] = '\n';
    (void)file.Append(record, len);
}

void WriteFileRecord(LogFileKind kind, const char *prefix, const char *typeName, int level, const char *format,
                     va_list args)
{
    if (typeName == nullptr || format == nullptr) {
        return;
    }
    FileLogState &state = State();
    MutexLock lock(state.mutex);
    LiveLogFile &file = state.files[static_cast<int>(kind)];
    if (file.Open() != kOk) {
        return;
    }
    AppendFormattedRecord(state, file, prefix, typeName, level, format, args);
    file.Close();
}

}  // namespace

void SetLogFilePath(LogFileKind kind, const char *path)
{
    FileLogState &state = State();
    MutexLock lock(state.mutex);
    state.files[static_cast<int>(kind)].Reset(path);
}

std::string LogFilePath(LogFileKind kind)
{
    FileLogState &state = State();
    MutexLock lock(state.mutex);
    return state.files[static_cast<int>(kind)].path();
}

}  // namespace kestrel::log

using namespace kestrel::log;
namespace sys = kestrel::sys;

extern "C" {

FILE *CreateLogFile(const char *path)
{
    kestrel::UniqueFd fd = LiveLogFile::OpenAppendFd(path);
    if (!fd) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        PrintNotAFile();
        sys::ConsolePrintf("The path does not exist or the soft link exists.\n");
        return nullptr;
    }
    FILE *fp = fdopen(fd.get(), "a+");
    if (fp == nullptr) {
        sys::ConsolePrintf("Fdopen file failed, errno = %d.\n", errno);
        return nullptr;
    }
    (void)fd.release();
    return fp;
}

FILE *LogFopenWrapper(const char *path, const char *mode)
{
    if (!sys::CheckPathLength(path, sys::StdoutSink)) {
        return nullptr;
    }
    if (mode == nullptr || mode[0] == '\0') {
        sys::ConsolePrintf("Failed to open file by invalid mode.\n");
        return nullptr;
    }
    struct stat st {};
    if (lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) {
        sys::ConsolePrintf("Failed to open file by invalid file path.\n");
        return nullptr;
    }
    // Read-only whatever the mode; O_NONBLOCK so that a FIFO cannot block.
    kestrel::UniqueFd fd(sys::MoveAboveStdio(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
    if (!fd) {
        sys::ConsolePrintf("Failed to open file, errno = %d.\n", errno);
        return nullptr;
    }
    FILE *fp = fdopen(fd.get(), mode);
    if (fp == nullptr) {
        sys::ConsolePrintf("Failed to fdopen file, errno = %d.\n", errno);
        return nullptr;
    }
    (void)fd.release();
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
            sys::ConsolePrintf("Get path link stat failed, errno = %d.\n", errno);
            return false;
        }
        missing = true;
    } else if (S_ISLNK(st.st_mode)) {
        const char *slash = std::strrchr(path, '/');
        sys::ConsolePrintf("\"%s\" is a symbolic link.\n", slash != nullptr ? slash + 1 : path);
        return false;
    }
    using sys::FileTarget;
    switch (sys::ExamineFileTarget(path, st, missing, sys::StdoutSink)) {
    case FileTarget::kRegular:
    case FileTarget::kMissing:
        return true;
    case FileTarget::kNotAFile:
        sys::ConsolePrintf("Input path's type is invalid, pathType should be a file.\n");
        return false;
    case FileTarget::kUnreachable:
        return false;
    }
    return false;
}

void KestrelRunFileLog(const char *typeName, int level, const char *format, va_list args)
{
    WriteFileRecord(LogFileKind::kRun, "", typeName, level, format, args);
}

void KestrelSecFileLog(const char *typeName, int level, const char *format, va_list args)
{
    WriteFileRecord(LogFileKind::kSecurity, "", typeName, level, format, args);
}

void KestrelOpFileLog(const char *typeName, int level, const char *format, va_list args)
{
    WriteFileRecord(LogFileKind::kOperation, GetOpLogId(), typeName, level, format, args);
}

}  // extern "C"
