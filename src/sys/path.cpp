/*
 * Takes paths apart as text in fixed buffers and asks the file system what they name. The length
 * helpers only compute where to cut, and both the buffer class and the splitter build on them. The
 * link walk and the directory check copy the caller's path into a local buffer and shorten that
 * copy, so the input is never changed. No state is shared between calls.
 */
#include "sys/path.h"

#include <cerrno>
#include <cstring>

#include "platform/annexk/annexk.h"

namespace kestrel::sys {
namespace {

// Names examined by the link walk; deeper paths are not followed further.
constexpr int kMaxWalkNames = 128;

// Length of the directory part of path[0..len) with trailing slashes already
// stripped (len >= 1): 0 means ".", and the root keeps its slash.
[[nodiscard]] size_t ParentLength(const char *path, size_t len) noexcept
{
    // The first loop drops the last name, the second the slashes before it. "a//b" goes from 4 to
    // 3 and then to 1, which leaves "a"; "/a" stops at 1 and keeps the root.
    size_t n = len;
    while (n > 0 && path[n - 1] != '/') {
        --n;
    }
    while (n > 1 && path[n - 1] == '/') {
        --n;
    }
    return n;
}

[[nodiscard]] size_t StrippedLength(const char *path, size_t len) noexcept
{
    // Stopping at length 1 keeps "/" from becoming empty, and an empty path stays at 0.
    while (len > 1 && path[len - 1] == '/') {
        --len;
    }
    return len;
}

}  // namespace

bool PathBuf::Set(const char *path) noexcept
{
    // With the full buffer size as the count, the copy runs to the NUL, and a path of 4097
    // characters fails instead of being cut.
    return path != nullptr && strncpy_s(buf_, sizeof buf_, path, sizeof buf_) == 0;
}

bool PathBuf::SetPrefix(const char *path, size_t n) noexcept
{
    return path != nullptr && strncpy_s(buf_, sizeof buf_, path, n) == 0;
}

void PathBuf::StripTrailingSlashes() noexcept
{
    buf_[StrippedLength(buf_, std::strlen(buf_))] = '\0';
}

void PathBuf::ToParent() noexcept
{
    const size_t len = StrippedLength(buf_, std::strlen(buf_));
    if (len == 1 && buf_[0] == '/') {
        buf_[1] = '\0';
        return;
    }
    const size_t n = ParentLength(buf_, len);
    // A single name has no directory part and an empty buffer has no name; both become ".".
    if (n == 0) {
        buf_[0] = '.';
        buf_[1] = '\0';
        return;
    }
    buf_[n] = '\0';
}

const char *PathBuf::LastComponent() const noexcept
{
    const char *slash = std::strrchr(buf_, '/');
    // The result points into the buffer, so it changes with the next edit of the path. With a
    // trailing slash still present the whole path is returned.
    return slash != nullptr && slash[1] != '\0' ? slash + 1 : buf_;
}

bool SplitPath(const char *path, PathBuf *dir, PathBuf *base) noexcept
{
    if (path == nullptr) {
        return false;
    }
    // Counting one character past the limit is enough to tell a path that is too long without
    // reading further.
    const size_t full = strnlen(path, kPathMaxLen + 1);
    if (full == 0 || full > kPathMaxLen) {
        return false;
    }
    // Trailing slashes belong to no component.
    const size_t len = StrippedLength(path, full);
    if (len == 1 && path[0] == '/') {
        return dir->Set("/") && base->Set("/");
    }
    size_t start = len;
    while (start > 0 && path[start - 1] != '/') {
        --start;
    }
    // For "a/b/", len is 3 and start is 2, so one character, "b", is copied; the directory part is
    // then the first character, "a".
    if (!base->SetPrefix(path + start, len - start)) {
        return false;
    }
    const size_t dirLen = ParentLength(path, len);
    return dirLen == 0 ? dir->Set(".") : dir->SetPrefix(path, dirLen);
}

bool CheckPathLength(const char *path, Sink sink) noexcept
{
    if (path == nullptr) {
        Report(sink, "Input path is null.");
        return false;
    }
    const size_t len = strnlen(path, kPathBufSize);
    if (len == 0 || len > kPathMaxLen) {
        Report(sink, "Input path length is invalid.");
        return false;
    }
    return true;
}

bool PathHasLink(const char *path, bool mayBeMissing, Sink sink) noexcept
{
    PathBuf cur;
    // A path that cannot be copied cannot be examined, so it is refused like a link.
    if (!cur.Set(path)) {
        return true;
    }
    // "dir/link/" would make lstat follow the link; examine "dir/link".
    cur.StripTrailingSlashes();
    for (int i = 0; i < kMaxWalkNames; ++i) {
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0) {
            if (errno != ENOENT || !mayBeMissing) {
                return true;
            }
        } else if (S_ISLNK(st.st_mode)) {
            Report(sink, "\"%s\" is a symbolic link.", cur.LastComponent());
            return true;
        }
        // The current name has been examined by now, so the root or a lone relative name ends the
        // walk. "/a/b" is looked at as "/a/b", "/a" and "/".
        if (std::strcmp(cur.c_str(), "/") == 0 || std::strchr(cur.c_str(), '/') == nullptr) {
            return false;
        }
        cur.ToParent();
        // Reached by paths such as "./a", whose parent is the working directory itself.
        if (std::strcmp(cur.c_str(), ".") == 0) {
            return false;
        }
    }
    return false;
}

bool IsParentDirReachable(const char *path, Sink sink) noexcept
{
    PathBuf dir;
    if (!dir.Set(path)) {
        Report(sink, "Check input path failed, copy path error.");
        return false;
    }
    dir.ToParent();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Report(sink, "The directory in the path is unreachable.");
        return false;
    }
    return true;
}

FileTarget ExamineFileTarget(const char *path, const struct stat &st, bool missing, Sink sink) noexcept
{
    // The path must not be empty, or the index would wrap. This test comes first because st need
    // not be filled in for a path that ends in a slash.
    if (path[std::strlen(path) - 1] == '/') {
        Report(sink, "Input path is not a file.");
        return FileTarget::kNotAFile;
    }
    if (missing) {
        // The file may be created if its directory is there.
        return IsParentDirReachable(path, sink) ? FileTarget::kMissing : FileTarget::kUnreachable;
    }
    if (!S_ISREG(st.st_mode)) {
        Report(sink, "Input path is not a file.");
        return FileTarget::kNotAFile;
    }
    return FileTarget::kRegular;
}

}  // namespace kestrel::sys
