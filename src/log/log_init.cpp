// Log initialisation: where the three log files go, the optional
// configuration file of the plover host and the checks every log path passes.
// InitLog runs once before the host starts other threads; nothing here locks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/unique.h"
#include "log/internal.h"
#include "sys/fd.h"
#include "platform/annexk/annexk.h"
#include "sys/config.h"
#include "sys/path.h"

namespace kestrel::log {
namespace {

constexpr int kUnsupported = -1;
constexpr int kErrPath = KESTREL_LOG_ERR_PATH_INVALID;
constexpr int kErrDirNull = KESTREL_LOG_ERR_DIR_NULL;
constexpr int kErrDirPermission = KESTREL_LOG_ERR_DIR_PERMISSION;
constexpr int kErrLegality = KESTREL_LOG_ERR_LEGALITY;
constexpr int kErrHome = KESTREL_LOG_ERR_HOME;

// Well below the 4096-byte buffers, because a file name is still to be appended: 3200 characters
// plus "/plover_operation.log" (21) make 3221.
constexpr size_t kMaxLogDirLen = 3200;
constexpr int32_t kMaxLogSizeBound = 20971520;  // 20 MiB
constexpr int32_t kMaxLogFileNumBound = 20;
constexpr off_t kMaxConfFileSize = 1048576;
constexpr const char kDefaultDirName[] = ".plover_log";
constexpr const char kConfSection[] = "PLOVER_LOG";
// Indexed by the same 0 to 2 as LogFileKind, the directory buffers and LogTypeInfo::fileNames; the
// order must stay the same in all of them.
constexpr const char *kLabels[3] = {"Run", "Security", "Operation"};

struct LogTypeInfo {
    const char *module;
    const char *fileNames[3];  // run, security, operation
};

// Only for types 1 to 3; callers check the range first.
const LogTypeInfo &TypeInfo(int logType)
{
    static constexpr LogTypeInfo kInfo[3] = {
        {"PLOVER_LOG", {"plover_run.log", "plover_security.log", "plover_operation.log"}},
        {"HERON_LOG", {"heron_run.log", "heron_security.log", "heron_operation.log"}},
        {"WREN_LOG", {"wren_run.log", "wren_security.log", "wren_operation.log"}},
    };
    // Type 2 (heron) gives index 1; type 0 would index before the table.
    return kInfo[logType - KESTREL_LOG_TYPE_PLOVER];
}

// The three 4096-byte directory buffers, zeroed, in one block.
using DirBlock = char[3][KESTREL_LOG_DIR_BUF];
using DirBlockPtr = MallocPtr<DirBlock>;

DirBlockPtr AllocateDirBlock()
{
    // The zeroing matters: an empty buffer is how SetOneLogFileName recognises that the default
    // directory is wanted, and it terminates a shorter name copied in later.
    return DirBlockPtr(static_cast<DirBlock *>(std::calloc(1, sizeof(DirBlock))));
}

// Readable, writable and searchable for the effective user.
[[nodiscard]] bool DirAccessible(const char *dir)
{
    // AT_EACCESS tests the effective IDs, the ones later opens are judged by; without it the real
    // IDs would be used.
    return faccessat(AT_FDCWD, dir, R_OK | W_OK | X_OK, AT_EACCESS) == 0;
}

// Fills an empty directory buffer with $HOME/.plover_log, creating the
// directory 0700 if it is missing.
[[nodiscard]] int UseDefaultDir(char *dir)
{
    // secure_getenv returns null in a set-user-ID or similar privileged process, so there the
    // default directory is refused with kErrHome even if HOME is set.
    const char *home = secure_getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        sys::ConsolePrintf("Failed to get home path.\n");
        return kErrHome;
    }
    if (sprintf_s(dir, KESTREL_LOG_DIR_BUF, "%s/%s", home, kDefaultDirName) < 0) {
        sys::ConsolePrintf("Init log: sprintf_s fail.\n");
        return kErrHome;
    }
    if (std::strlen(dir) > kMaxLogDirLen) {
        sys::ConsolePrintf("Init log: failed to init, log path too long.\n");
        return kErrHome;
    }
    if (faccessat(AT_FDCWD, dir, R_OK | W_OK, AT_EACCESS) == 0) {
        return kOk;
    }
    // Only a missing directory is created; one that exists but cannot be read or written ends the
    // initialisation.
    if (errno != ENOENT) {
        sys::ConsolePrintf("No permission to perform operations on the home directory, errno = %d.\n", errno);
        return kErrHome;
    }
    // mkdir makes the last component only, so a HOME that does not exist fails here. Of three logs
    // using the default, the first creates the directory and the others find it above.
    if (mkdir(dir, kDefaultDirMode) != 0) {
        sys::ConsolePrintf("Failed to create log dir, errno = %d.\n", errno);
        return kErrHome;
    }
    return kOk;
}

// Turns a directory buffer into a file path in place: "/var/log" becomes
// "/var/log/plover_run.log". An empty buffer is first filled with the default directory.
[[nodiscard]] int SetOneLogFileName(char *dir, const char *fileName)
{
    if (dir[0] == '\0') {
        const int ret = UseDefaultDir(dir);
        if (ret != kOk) {
            return ret;
        }
    }
    // The bounded length copes with a buffer that has no NUL: it yields 4096, which the check
    // below refuses before anything is written at dir + len.
    const size_t len = strnlen(dir, KESTREL_LOG_DIR_BUF);
    if (len > kMaxLogDirLen) {
        sys::ConsolePrintf("Init log: failed to init, log path too long.\n");
        return kErrInvalid;
    }
    if (sprintf_s(dir + len, KESTREL_LOG_DIR_BUF - len, "/%s", fileName) < 0) {
        sys::ConsolePrintf("Init log: sprintf fail.\n");
        return kErrFormat;
    }
    return kOk;
}

// Called only after KestrelInitLog has given all three logs a path, since these writers open the
// live file anew for each record.
void InstallFileWriters()
{
    g_logWrapper.runLogFunc = KestrelRunFileLog;
    g_logWrapper.secLogFunc = KestrelSecFileLog;
    g_logWrapper.opLogFunc = KestrelOpFileLog;
}

// Reads the limits and directories of section "PLOVER_LOG"; a file that
// cannot be opened or has the wrong size leaves the defaults.
void ReadPloverConf(const char *module, const char *confPath, DirBlock &dirs)
{
    // LogFopenWrapper refuses a symbolic link as the last component, but not other file types; the
    // S_ISREG test below does that.
    UniquePtr<FILE> conf(LogFopenWrapper(confPath, "r"));
    FILE *fp = conf.get();
    if (fp == nullptr) {
        sys::ConsolePrintf("Failed to open conf file when parse conf params.\n");
        return;
    }
    struct stat st {};
    // Examines the open descriptor rather than the path, so the file checked is the one that is
    // read.
    if (fstat(fileno(fp), &st) != 0) {
        sys::ConsolePrintf("Failed to stat file, errno = %d.", errno);
    } else if (!S_ISREG(st.st_mode) || st.st_size == 0 || st.st_size > kMaxConfFileSize) {
        sys::ConsolePrintf("The length of conf file is 0 or exceeds the maximum value.");
    } else {
        // The section and keys are non-empty constants and fp is not null, so kErrInvalid cannot
        // come back and kFailed is the one failure to report. A limit that is found takes effect
        // at once, even if a later step of the initialisation fails.
        if (ConfGetLogSizeInfo(fp, kConfSection, "MaxLogSize") == kFailed) {
            sys::ConsolePrintf("[%s] LogSize will use default parameter.\n", module);
        }
        if (ConfGetLogNumInfo(fp, kConfSection, "MaxLogFileNum") == kFailed) {
            sys::ConsolePrintf("[%s] LogNum will use default parameter.\n", module);
        }
        static constexpr const char *kKeys[3] = {"RunLogPath", "SecLogPath", "OpLogPath"};
        for (int i = 0; i < 3; ++i) {
            if (GetLogPathFromConfFile(fp, kConfSection, kKeys[i], dirs[i], KESTREL_LOG_DIR_BUF) != kOk) {
                dirs[i][0] = '\0';  // a missing or unusable key means the default directory
            }
        }
    }
}

// Here the caller's path names a configuration file, not a directory. Without one the three
// buffers stay empty and every log goes to the default directory. Problems with the file only cost
// its settings; the initialisation fails only on memory, names or path checks.
[[nodiscard]] int InitPloverLog(const char *confPath)
{
    const LogTypeInfo &info = TypeInfo(KESTREL_LOG_TYPE_PLOVER);
    DirBlockPtr dirs = AllocateDirBlock();
    if (dirs == nullptr) {
        sys::ConsolePrintf("Init log: [%s] Failed allocate memory for logPaths, errno = %d\n", info.module, errno);
        return kErrAlloc;
    }
    if (confPath != nullptr) {
        ReadPloverConf(info.module, confPath, *dirs);
    }
    // Must come before KestrelInitLog, which expects complete file paths: afterwards the buffers
    // hold files, not directories.
    int ret = SetLogFileNames(info.module, *dirs, info.fileNames);
    if (ret != kOk) {
        return ret;
    }
    ret = KestrelInitLog(info.module, (*dirs)[0], (*dirs)[1], (*dirs)[2]);
    if (ret != kOk) {
        sys::ConsolePrintf("[%s] Init log fail, ret = %d\n", info.module, ret);
        return ret;
    }
    return kOk;
}

// Puts all three logs of a type into one directory given by the caller. An empty string leaves the
// buffers empty, so SetOneLogFileName falls back to $HOME/.plover_log; a null pointer is an error.
[[nodiscard]] int InitLogFromDir(int logType, const char *dir)
{
    const LogTypeInfo &info = TypeInfo(logType);
    if (dir == nullptr) {
        sys::ConsolePrintf("Init log: [%s] log dir is null.\n", info.module);
        return kErrDirNull;
    }
    DirBlockPtr dirs = AllocateDirBlock();
    if (dirs == nullptr) {
        sys::ConsolePrintf("Init log: [%s] Failed to allocate memory for logPath.\n", info.module);
        return kErrAlloc;
    }
    // A directory of exactly 4096 characters fills its buffer without a NUL;
    // it is refused as too long by SetLogFileNames, which reads the buffers
    // with a bound. Only a longer one does not fit.
    const size_t dirLen = strnlen(dir, KESTREL_LOG_DIR_BUF + 1);
    for (auto &buf : *dirs) {
        // The length was counted up to 4097 at most. A directory of 5000 characters thus counts as
        // 4097 and gives kErrMemcpy here, while one of 3300 is copied and then refused by
        // SetLogFileNames with kErrInvalid.
        if (dirLen > sizeof(buf) || memcpy_s(buf, sizeof(buf), dir, dirLen) != 0) {
            sys::ConsolePrintf("[%s] Init log failed, memcpy error.\n", info.module);
            return kErrMemcpy;
        }
    }
    int ret = SetLogFileNames(info.module, *dirs, info.fileNames);
    if (ret != kOk) {
        return ret;
    }
    ret = KestrelInitLog(info.module, (*dirs)[0], (*dirs)[1], (*dirs)[2]);
    if (ret != kOk) {
        sys::ConsolePrintf("Init log: [%s] init log fail, ret = %d\n", info.module, ret);
        return ret;
    }
    return kOk;
}

}  // namespace
}  // namespace kestrel::log

using namespace kestrel::log;
namespace sys = kestrel::sys;

extern "C" {

// The meaning of path depends on logType: a configuration file, which may be null, for plover, and
// the log directory for heron and wren. Level and type are recorded before the paths are checked,
// so they stay set when a later step fails.
int InitLog(int logType, int logLevel, const char *path)
{
    if (logLevel > KESTREL_LOG_DEBUG || logType > KESTREL_LOG_TYPE_WREN) {
        return kUnsupported;
    }
    // A negative type would slip past the bound above; refuse it before it
    // is recorded, so g_logWrapper never holds a type outside 0 to 3.
    if (logType < KESTREL_LOG_TYPE_DEFAULT) {
        sys::ConsolePrintf("Init log failed: unsupported log type.\n");
        return kUnsupported;
    }
    // Comes before the writers are installed, because KestrelOpFileLog puts this ID into every
    // operation record.
    InitOpLogId();
    g_logWrapper.logLevel = logLevel;
    g_logWrapper.logType = logType;
    int ret;
    switch (logType) {
    case KESTREL_LOG_TYPE_PLOVER:
        ret = InitPloverLog(path);
        break;
    case KESTREL_LOG_TYPE_HERON:
    case KESTREL_LOG_TYPE_WREN:
        ret = InitLogFromDir(logType, path);
        break;
    // Only type 0 gets here: the checks above refuse what lies outside 0 to 3, and the cases take
    // 1 to 3.
    default:
        sys::ConsolePrintf("Init log failed: unsupported log type.\n");
        return kUnsupported;
    }
    if (ret == kOk) {
        // After a failure the wrapper keeps the functions it already had.
        InstallFileWriters();
    }
    return ret;
}

// Checks and switches the logs one at a time, in the order run, security, operation. If the
// security path fails, the run log already uses its new path while the other two keep their old
// ones.
int KestrelInitLog(const char *moduleName, const char *runLogPath, const char *secLogPath, const char *opLogPath)
{
    if (moduleName == nullptr) {
        sys::ConsolePrintf("Log type is null.\n");
        return kErrInvalid;
    }
    if (runLogPath == nullptr || secLogPath == nullptr || opLogPath == nullptr) {
        sys::ConsolePrintf("[%s] log file path is invalid.\n", moduleName);
        return kErrPath;
    }
    const char *paths[3] = {runLogPath, secLogPath, opLogPath};
    constexpr LogFileKind kKinds[3] = {LogFileKind::kRun, LogFileKind::kSecurity, LogFileKind::kOperation};
    for (int i = 0; i < 3; ++i) {
        // Each step runs only if the one before succeeded: characters first, without touching the
        // file system, then type, permission and owner, then resolution. So resolved is read only
        // once it has been filled.
        int ret = KestrelPathCheck(paths[i]) != 0 ? kFailed : kOk;
        if (ret == kOk) {
            ret = CheckLogFilePath(paths[i]);
        }
        // Resolved into a scratch buffer first: a failure leaves the path a
        // log already uses in place.
        char resolved[KESTREL_LOG_PATH_BUF];
        if (ret == kOk && KestrelGetRealPath(paths[i], resolved, sizeof(resolved)) != 0) {
            ret = kFailed;
        }
        if (ret == kOk) {
            SetLogFilePath(kKinds[i], resolved);
        }
        if (ret != kOk) {
            sys::ConsolePrintf("[%s] %s logPath is invalid.\n", moduleName, kLabels[i]);
            return ret;
        }
    }
    return kOk;
}

// Accepts ASCII letters, digits and "-", ".", "/", "_"; "/var/log/a b.log" fails at the space. The
// explicit ranges do not depend on the locale. An empty string passes here and is refused by
// KestrelGetRealPath, as is one whose directory does not exist.
int KestrelPathCheck(const char *path)
{
    if (path == nullptr) {
        return kFailed;
    }
    for (const char *c = path; *c != '\0'; ++c) {
        const bool allowed = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                             *c == '-' || *c == '.' || *c == '/' || *c == '_';
        if (!allowed) {
            return kFailed;
        }
    }
    return kOk;
}

// Resolves the directory only and puts the last component back unchanged, because realpath fails
// on a missing file and a log may not exist yet. If no links are involved, "/var/../tmp/a.log"
// becomes "/tmp/a.log". The failures before the final formatting leave out untouched.
int KestrelGetRealPath(const char *path, char *out, uint32_t outSize)
{
    if (path == nullptr || path[0] == '\0' || out == nullptr || outSize == 0) {
        return kFailed;
    }
    const size_t len = strnlen(path, KESTREL_LOG_PATH_BUF);
    if (len >= outSize || len >= KESTREL_LOG_PATH_BUF) {
        return kFailed;
    }
    sys::PathBuf dir;
    sys::PathBuf base;
    if (!sys::SplitPath(path, &dir, &base)) {
        return kFailed;
    }
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) {
        return kFailed;
    }
    // The root directory needs no separator of its own.
    const char *sep = std::strcmp(resolved, "/") == 0 ? "" : "/";
    // Checked again because resolving links can make the directory longer than the input was.
    if (std::strlen(resolved) + std::strlen(sep) + std::strlen(base.c_str()) > kPathMaxLen) {
        return kFailed;
    }
    if (memset_s(out, outSize, 0, outSize) != 0 || sprintf_s(out, outSize, "%s%s%s", resolved, sep, base.c_str()) < 0) {
        return kFailed;
    }
    return kOk;
}

// Returns 1 if root or the effective user owns the file, 0 if it does not exist and -1 otherwise.
// For a process with effective user 1000, owners 0 and 1000 give 1 and owner 1001 gives -1. At
// most pathLen characters of path are looked at.
int CheckLogLegality(const char *path, size_t pathLen)
{
    char buf[kPathMaxLen];
    if (path == nullptr || strncpy_s(buf, sizeof(buf), path, pathLen) != 0) {
        return -1;
    }
    struct stat st {};
    // stat follows links; CheckLogFilePath has already had IsLogPathValid refuse a link before it
    // calls this.
    if (stat(buf, &st) != 0) {
        if (errno == ENOENT) {
            return 0;
        }
        sys::ConsolePrintf("failed to get file information!\n");
        return -1;
    }
    if (st.st_uid == 0 || st.st_uid == geteuid()) {
        return 1;
    }
    sys::ConsolePrintf("Please check the folder owner!\n");
    return -1;
}

int ConfGetLogSizeInfo(FILE *fp, const char *section, const char *key)
{
    if (fp == nullptr || section == nullptr || key == nullptr || section[0] == '\0' || key[0] == '\0') {
        return kErrInvalid;
    }
    int32_t value = 0;
    if (sys::GetConfigInteger(section, key, fp, &value) != sys::ConfigLookup::kFound || value <= 0) {
        return kFailed;
    }
    // Larger values are cut, not refused: 30000000 becomes 20971520. The value is positive here,
    // so the cast cannot wrap. Append compares each record with this limit before writing.
    g_maxLogSize = static_cast<uint64_t>(value > kMaxLogSizeBound ? kMaxLogSizeBound : value);
    return kOk;
}

// Works like ConfGetLogSizeInfo. The number counts rotated files only, as DeleteExpired leaves the
// live file out: a configured 50 becomes 20, which allows 20 rotated files beside the live one.
int ConfGetLogNumInfo(FILE *fp, const char *section, const char *key)
{
    if (fp == nullptr || section == nullptr || key == nullptr || section[0] == '\0' || key[0] == '\0') {
        return kErrInvalid;
    }
    int32_t value = 0;
    if (sys::GetConfigInteger(section, key, fp, &value) != sys::ConfigLookup::kFound || value <= 0) {
        return kFailed;
    }
    g_maxLogFileNum = static_cast<uint64_t>(value > kMaxLogFileNumBound ? kMaxLogFileNumBound : value);
    return kOk;
}

int GetLogPathFromConfFile(FILE *fp, const char *section, const char *key, char *out, int outSize)
{
    if (fp == nullptr || section == nullptr || key == nullptr || out == nullptr || section[0] == '\0' ||
        key[0] == '\0') {
        return kErrInvalid;
    }
    // A key that is present but empty counts as a failure too. The directory itself is not checked
    // until the file name has been added.
    if (sys::GetConfigString(section, key, fp, out, outSize) != sys::ConfigLookup::kFound || out[0] == '\0') {
        return kFailed;
    }
    return kOk;
}

// Expects directories and replaces them with file paths, so call it once per set of buffers: a
// second call would append another name. It stops at the first failure, with earlier buffers
// already extended.
int SetLogFileNames(const char *moduleName, char logDirs[3][KESTREL_LOG_DIR_BUF], const char *const fileNames[3])
{
    if (moduleName == nullptr || logDirs == nullptr || fileNames == nullptr) {
        return kErrInvalid;
    }
    for (int i = 0; i < 3; ++i) {
        const int ret = fileNames[i] != nullptr ? SetOneLogFileName(logDirs[i], fileNames[i]) : kErrInvalid;
        if (ret != kOk) {
            sys::ConsolePrintf("Init log: [%s] set %s log name fail. ret = %d\n", moduleName, kLabels[i], ret);
            return ret;
        }
    }
    return kOk;
}

int CheckLogFilePath(const char *path)
{
    if (!IsLogPathValid(path, KESTREL_LOG_PATH_MAY_BE_MISSING)) {
        return kErrPath;
    }
    char tmp[KESTREL_LOG_PATH_BUF];
    if (strncpy_s(tmp, sizeof(tmp), path, std::strlen(path)) != 0) {
        sys::ConsolePrintf("Failed to copy path to tmpPath.\n");
        return kErrStrcpy;
    }
    sys::PathBuf dir;
    sys::PathBuf base;
    // Rotation needs all three permissions on the directory: reading to list the rotated files,
    // writing and searching to create, rename and remove them.
    if (!sys::SplitPath(tmp, &dir, &base) || !DirAccessible(dir.c_str())) {
        sys::ConsolePrintf("The permission on the log directory is insufficient. errno = %d\n", errno);
        return kErrDirPermission;
    }
    // Both 0 and 1 pass: a missing file is created by the first record written to it.
    if (CheckLogLegality(path, std::strlen(path)) == -1) {
        sys::ConsolePrintf("Check Legality failed.\n");
        return kErrLegality;
    }
    return kOk;
}

}  // extern "C"
