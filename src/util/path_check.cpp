// Path checks: length, symbolic links along the path, type and size.

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "kestrel/log.h"
#include "util/internal.h"

namespace kestrel {

namespace {

// Names examined by the link walk; deeper paths are not followed further.
constexpr int kMaxWalkNames = 128;

}  // namespace

void PathBuf::to_parent() noexcept
{
    size_t n = std::strlen(buf_);
    while (n > 1 && buf_[n - 1] == '/') {
        --n;
    }
    while (n > 0 && buf_[n - 1] != '/') {
        --n;
    }
    if (n == 0) {
        buf_[0] = '.';
        buf_[1] = '\0';
        return;
    }
    while (n > 1 && buf_[n - 1] == '/') {
        --n;
    }
    buf_[n] = '\0';
}

bool CheckPathLength(const char *path)
{
    if (path == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Input path is null.");
        return false;
    }
    const size_t len = strnlen(path, KESTREL_PATH_BUF_SIZE);
    if (len == 0 || len > KESTREL_PATH_MAX_LEN) {
        LogMsg(KESTREL_LOG_ERROR, "Input path length is invalid.");
        return false;
    }
    return true;
}

bool IsParentDirReachable(const char *path)
{
    PathBuf dir;
    if (!dir.set(path)) {
        LogMsg(KESTREL_LOG_ERROR, "Check input path failed, copy path error.");
        return false;
    }
    dir.to_parent();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        LogMsg(KESTREL_LOG_ERROR, "The directory in the path is unreachable.");
        return false;
    }
    return true;
}

}  // namespace kestrel

using kestrel::PathBuf;

extern "C" {

bool IsPathSymlink(const char *path, int linkMode)
{
    PathBuf cur;
    if (!cur.set(path)) {
        return true;
    }
    // "dir/link/" would make lstat follow the link; examine "dir/link".
    cur.strip_trailing_slashes();
    for (int i = 0; i < kestrel::kMaxWalkNames; ++i) {
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0) {
            if (errno != ENOENT || linkMode != KESTREL_LINK_MODE_MAY_BE_MISSING) {
                return true;
            }
        } else if (S_ISLNK(st.st_mode)) {
            LogMsg(KESTREL_LOG_ERROR, "\"%s\" is a symbolic link.", cur.last_component());
            return true;
        }
        if (std::strcmp(cur.c_str(), "/") == 0 || std::strchr(cur.c_str(), '/') == nullptr) {
            return false;
        }
        cur.to_parent();
        if (std::strcmp(cur.c_str(), ".") == 0) {
            return false;
        }
    }
    return false;
}

bool IsPathValid(const char *path, int pathType, int linkMode)
{
    if (!kestrel::CheckPathLength(path) || IsPathSymlink(path, linkMode)) {
        return false;
    }
    struct stat st {};
    if (pathType == KESTREL_PATH_TYPE_DIR) {
        if (::stat(path, &st) != 0) {
            if (errno == ENOENT) {
                return kestrel::IsParentDirReachable(path);
            }
            LogMsg(KESTREL_LOG_ERROR, "Get dir stat failed, errno = %d.", errno);
        } else if (S_ISDIR(st.st_mode)) {
            return true;
        } else {
            LogMsg(KESTREL_LOG_ERROR, "Input path is not a dir.");
        }
        LogMsg(KESTREL_LOG_ERROR, "Input path's type is invalid, pathType should be a dir.");
        return false;
    }

    bool ok = false;
    if (path[std::strlen(path) - 1] == '/') {
        LogMsg(KESTREL_LOG_ERROR, "Input path is not a file.");
    } else if (::stat(path, &st) != 0) {
        if (errno == ENOENT) {
            ok = kestrel::IsParentDirReachable(path);
        } else {
            LogMsg(KESTREL_LOG_ERROR, "Get file stat failed, errno = %d.", errno);
        }
    } else if (pathType == KESTREL_PATH_TYPE_FILE && S_ISREG(st.st_mode)) {
        ok = true;
    } else {
        LogMsg(KESTREL_LOG_ERROR, "Input path is not a file.");
    }
    if (!ok) {
        LogMsg(KESTREL_LOG_ERROR, "Input path's type is invalid, pathType should be a file.");
    }
    return ok;
}

int32_t CheckFileSize(const char *path, int64_t maxSize)
{
    // Any path that cannot be examined, missing, empty or too long alike,
    // is a file whose size cannot be told.
    struct stat st {};
    if (path == nullptr) {
        errno = EFAULT;
    }
    if (path == nullptr || ::stat(path, &st) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to stat file, errno = %d", errno);
        return KESTREL_UTIL_ERR_STAT;
    }
    if (st.st_size <= 0 || st.st_size > maxSize) {
        LogMsg(KESTREL_LOG_ERROR, "File size is invalid.");
        return KESTREL_UTIL_ERR_INVALID;
    }
    return KESTREL_UTIL_OK;
}

}  // extern "C"
