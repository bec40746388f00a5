// Opening, creating, closing, permission changes, parent directories and
// copying, all without following symbolic links.

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/secret.h"
#include "sys/exists.h"
#include "sys/open.h"
#include "util/internal.h"

namespace kestrel {

namespace {

constexpr size_t kCopyChunk = 1024;

struct ModeFlags {
    const char *mode;
    int flags;
};

constexpr ModeFlags kModes[] = {
    {"r", O_RDONLY},
    {"rb", O_RDONLY},
    {"w", O_WRONLY | O_CREAT | O_TRUNC},
    {"wb", O_WRONLY | O_CREAT | O_TRUNC},
    {"a", O_WRONLY | O_CREAT | O_APPEND},
    {"r+", O_RDWR},
    {"rb+", O_RDWR},
    {"w+", O_RDWR | O_CREAT | O_TRUNC},
    {"wb+", O_RDWR | O_CREAT | O_TRUNC},
    {"a+", O_RDWR | O_CREAT | O_APPEND},
};

[[nodiscard]] const ModeFlags *find_mode(const char *mode)
{
    for (const auto &m : kModes) {
        if (std::strcmp(m.mode, mode) == 0) {
            return &m;
        }
    }
    return nullptr;
}

// Opens path without following a link anywhere in it (the link walk before
// the open cannot see a link swapped in after it) and without blocking on a
// FIFO, and keeps the descriptor only if it names a regular file: a FIFO,
// device or directory where a file is expected would hang or fail later.
[[nodiscard]] UniqueFd open_regular(const char *path, int flags, const char *openFailMsg)
{
    UniqueFd fd(sys::OpenWithoutLinks(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, KESTREL_FILE_MODE));
    if (!fd) {
        LogMsg(KESTREL_LOG_ERROR, openFailMsg, errno);
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LogMsg(KESTREL_LOG_ERROR, "Input path is not a file.");
        return {};
    }
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
        LogMsg(KESTREL_LOG_ERROR, openFailMsg, errno);
        return {};
    }
    return fd;
}

[[nodiscard]] bool is_empty(const char *s)
{
    return s == nullptr || s[0] == '\0';
}

}  // namespace

bool OpenFileByMode(const char *path, const char *mode, FILE **fp)
{
    const ModeFlags *m = find_mode(mode);
    if (m == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to open file by invalid mode.");
        return false;
    }
    const int linkMode =
        std::strchr(mode, 'r') != nullptr ? KESTREL_LINK_MODE_MUST_EXIST : KESTREL_LINK_MODE_MAY_BE_MISSING;
    if (IsPathSymlink(path, linkMode)) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to open file by invalid file path.");
        return false;
    }
    UniqueFd fd = open_regular(path, m->flags, "Failed to open file, errno = %d.");
    if (!fd) {
        return false;
    }
    FILE *stream = ::fdopen(fd.get(), mode);
    if (stream == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to fdopen file, errno = %d.", errno);
        return false;
    }
    (void)fd.release();
    *fp = stream;
    return true;
}

}  // namespace kestrel

extern "C" {

FILE *FopenWrapper(const char *path, const char *mode)
{
    if (!kestrel::CheckPathLength(path)) {
        return nullptr;
    }
    if (kestrel::is_empty(mode)) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to open file by invalid mode.");
        return nullptr;
    }
    FILE *fp = nullptr;
    return kestrel::OpenFileByMode(path, mode, &fp) ? fp : nullptr;
}

bool GetRealPathAndFopen(const char *path, const char *mode, FILE **fp)
{
    if (!kestrel::CheckPathLength(path)) {
        return false;
    }
    if (kestrel::is_empty(mode)) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to open file by invalid mode.");
        return false;
    }
    if (fp == nullptr || *fp != nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to open file by invalid fp.");
        return false;
    }
    return kestrel::OpenFileByMode(path, mode, fp);
}

FILE *CreateFile(const char *path, int *fd)
{
    if (!kestrel::CheckPathLength(path)) {
        LogMsg(KESTREL_LOG_ERROR, "File is NULL or length greater than %d", KESTREL_PATH_MAX_LEN);
        return nullptr;
    }
    kestrel::PathBuf dir;
    if (!dir.Set(path)) {
        LogMsg(KESTREL_LOG_ERROR, "Strdup file failed, errno = %d", ENAMETOOLONG);
        return nullptr;
    }
    dir.ToParent();
    if (!IsPathValid(dir.c_str(), KESTREL_PATH_TYPE_DIR, KESTREL_LINK_MODE_MUST_EXIST)) {
        LogMsg(KESTREL_LOG_ERROR, "The path does not exist or the soft link exists.");
        return nullptr;
    }
    kestrel::UniqueFd guard = kestrel::open_regular(path, O_RDWR | O_CREAT | O_TRUNC, "Open file failed, errno = %d.");
    if (!guard) {
        return nullptr;
    }
    FILE *stream = ::fdopen(guard.get(), "wb");
    if (stream == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Fdopen file failed, errno = %d.", errno);
        return nullptr;
    }
    const int raw = guard.release();
    if (fd != nullptr) {
        *fd = raw;
    }
    return stream;
}

void CloseFile(FILE **fp)
{
    if (fp == nullptr || *fp == nullptr) {
        return;
    }
    if (std::fclose(*fp) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Close file failed, errno = %d.", errno);
    }
    *fp = nullptr;
}

int32_t ChmodFile(const char *path, mode_t mode)
{
    if (path == nullptr) {
        return KESTREL_ERR_INVALID;
    }
    // O_NONBLOCK: a FIFO must not stall the open.
    kestrel::UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return KESTREL_ERR_OPEN;
    }
    if (::fchmod(fd.get(), mode) != 0) {
        return KESTREL_UTIL_ERR_CHMOD;
    }
    return KESTREL_OK;
}

int32_t CreateParentDir(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        return KESTREL_ERR_INVALID;
    }
    kestrel::PathBuf dir;
    if (!dir.Set(path)) {
        // The working copy is a fixed path buffer; a longer path cannot be held.
        return KESTREL_ERR_INVALID;
    }
    dir.ToParent();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (::mkdir(dir.c_str(), KESTREL_DIR_MODE) != 0) {
            // Someone else may have created it meanwhile; anything but a
            // directory under that name is still a failure.
            if (errno != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return KESTREL_UTIL_ERR_MKDIR;
            }
        }
    }
    // mkdir's mode is narrowed by the umask; set it exactly, never through a link.
    return ChmodFile(dir.c_str(), KESTREL_DIR_MODE) == KESTREL_OK ? KESTREL_OK : KESTREL_UTIL_ERR_CHMOD;
}

int32_t CopyFile(const char *srcPath, const char *dstPath, int dstMode, int64_t maxSize)
{
    // A source that cannot be examined (null, empty or too long included) is
    // reported as such; a bad destination is refused when it is created.
    struct stat src {};
    if (srcPath == nullptr) {
        errno = EFAULT;
    }
    if (srcPath == nullptr || ::stat(srcPath, &src) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to get file information, error: %d.", errno);
        return KESTREL_UTIL_ERR_STAT;
    }
    if (src.st_size <= 0 || src.st_size > maxSize) {
        LogMsg(KESTREL_LOG_ERROR, "Src file size is invalid.");
        return KESTREL_ERR_INVALID;
    }
    struct stat dst {};
    const kestrel::sys::Presence dstPresence =
        dstPath == nullptr ? kestrel::sys::Presence::kAbsent : kestrel::sys::Examine(dstPath, &dst);
    // A destination that cannot be examined may be the source itself: taking
    // it for absent would skip the check below and truncate the data. A name
    // too long is left to the create, which refuses it in its own words.
    if (dstPresence == kestrel::sys::Presence::kUnknown && errno != ENAMETOOLONG) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to get file information, error: %d.", errno);
        return KESTREL_UTIL_ERR_STAT;
    }
    const bool dstExists = dstPresence == kestrel::sys::Presence::kPresent;
    // Creating the destination truncates it; were it the source, the data
    // would be lost.
    if (dstExists && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
        LogMsg(KESTREL_LOG_ERROR, "The two paths represent the same file.");
        return KESTREL_ERR_INVALID;
    }
    // Only a regular file may be replaced, and that is known before anything
    // changes: the permission change below would otherwise lock the owner
    // out of a directory (0600 has no search bit) or alter a FIFO. A link
    // is left to the change, which refuses to follow it.
    if (dstExists && !S_ISREG(dst.st_mode) && !S_ISLNK(dst.st_mode)) {
        LogMsg(KESTREL_LOG_ERROR, "Input path is not a file.");
        return KESTREL_ERR_OPEN;
    }
    if (dstExists && ChmodFile(dstPath, KESTREL_FILE_MODE) != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to chmod file which exists.");
        return KESTREL_UTIL_ERR_CHMOD;
    }
    kestrel::UniquePtr<FILE> in(FopenWrapper(srcPath, "rb"));
    if (in.get() == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Src path is empty.");
        return KESTREL_ERR_OPEN;
    }
    int dstFd = -1;
    kestrel::UniquePtr<FILE> out(CreateFile(dstPath, &dstFd));
    if (out.get() == nullptr) {
        return KESTREL_ERR_OPEN;
    }

    const auto expected = static_cast<size_t>(src.st_size);
    // The file may hold key material: the copy buffer is wiped on every path.
    std::array<unsigned char, kestrel::kCopyChunk> buf{};
    const kestrel::ScopedWipe wipeBuf(buf.data(), buf.size());
    size_t total = 0;
    int32_t result = KESTREL_OK;
    while (std::feof(in.get()) == 0) {
        const size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
        if (std::ferror(in.get()) != 0) {
            LogMsg(KESTREL_LOG_ERROR, "Failed to read file, errno = %d", errno);
            result = KESTREL_ERR_WRITE;
            break;
        }
        if (n == 0) {
            break;
        }
        total += n;
        if (total > expected) {
            LogMsg(KESTREL_LOG_ERROR, "Expected to copy %zu bytes, but actually read %zu bytes.", expected, total);
            result = KESTREL_ERR_WRITE;
            break;
        }
        if (n > buf.size()) {
            LogMsg(KESTREL_LOG_ERROR, "Fread exception occurs, len = %zu.", n);
            result = KESTREL_ERR_WRITE;
            break;
        }
        if (std::fwrite(buf.data(), 1, n, out.get()) != n) {
            LogMsg(KESTREL_LOG_ERROR, "Fwrite to file failed, error = %d.", errno);
            result = KESTREL_ERR_WRITE;
            break;
        }
    }
    // Buffered bytes that cannot be written are a failed copy too, not a
    // success found out only when the stream is closed.
    if (result == KESTREL_OK && std::fflush(out.get()) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Fwrite to file failed, error = %d.", errno);
        result = KESTREL_ERR_WRITE;
    }
    if (result != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Copy file failed");
    }
    if (::fchmod(dstFd, static_cast<mode_t>(dstMode)) != 0) {
        LogMsg(KESTREL_LOG_INFO, "Fchmod dstFile file failed, errno = %d", errno);
        result = KESTREL_UTIL_ERR_CHMOD;
    }
    FILE *dstStream = out.release();
    if (std::fclose(dstStream) != 0 && result == KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Fwrite to file failed, error = %d.", errno);
        result = KESTREL_ERR_WRITE;
    }
    return result;
}

}  // extern "C"
