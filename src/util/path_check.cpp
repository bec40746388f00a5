// Path checks: length, symbolic links along the path, type and size.

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "util/internal.h"

extern "C" {

bool IsPathSymlink(const char *path, int linkMode)
{
    return kestrel::sys::PathHasLink(path, linkMode == KESTREL_LINK_MODE_MAY_BE_MISSING, kestrel::kLogSink);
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
                return kestrel::sys::IsParentDirReachable(path, kestrel::kLogSink);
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

    using kestrel::sys::FileTarget;
    bool ok = false;
    bool missing = false;
    // A name ending in "/" is no file whatever it names; it is not examined.
    if (path[std::strlen(path) - 1] != '/' && ::stat(path, &st) != 0) {
        if (errno != ENOENT) {
            LogMsg(KESTREL_LOG_ERROR, "Get file stat failed, errno = %d.", errno);
            LogMsg(KESTREL_LOG_ERROR, "Input path's type is invalid, pathType should be a file.");
            return false;
        }
        missing = true;
    }
    switch (kestrel::sys::ExamineFileTarget(path, st, missing, kestrel::kLogSink)) {
    case FileTarget::kMissing:
        return true;
    case FileTarget::kRegular:
        // Other types than a file never accept one.
        ok = pathType == KESTREL_PATH_TYPE_FILE;
        if (!ok) {
            LogMsg(KESTREL_LOG_ERROR, "Input path is not a file.");
        }
        break;
    case FileTarget::kNotAFile:
    case FileTarget::kUnreachable:
        break;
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
        return KESTREL_ERR_INVALID;
    }
    return KESTREL_OK;
}

}  // extern "C"
