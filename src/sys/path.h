// Paths: a fixed buffer, splitting into directory and last component, the
// length check, the walk that looks for symbolic links along a path and the
// checks of what a path names. Part of the folder's interface; refusals go
// to the caller's sink with the system's messages.
#ifndef KESTREL_SRC_SYS_PATH_H
#define KESTREL_SRC_SYS_PATH_H

#include <sys/stat.h>

#include <cstddef>

#include "sys/report.h"

namespace kestrel::sys {

// A path is 1 to kPathMaxLen characters; kPathBufSize holds one and its NUL.
constexpr size_t kPathMaxLen = 4096;
constexpr size_t kPathBufSize = kPathMaxLen + 1;

// A path of at most kPathMaxLen characters in a fixed buffer, so that path
// checks never allocate. Not shared.
class PathBuf {
public:
    // Set copies path; false if it is null or too long (the buffer is then
    // empty).
    [[nodiscard]] bool Set(const char *path) noexcept;
    // SetPrefix copies the first n characters of path (n <= kPathMaxLen).
    [[nodiscard]] bool SetPrefix(const char *path, size_t n) noexcept;
    [[nodiscard]] const char *c_str() const noexcept { return buf_; }
    [[nodiscard]] char *data() noexcept { return buf_; }
    [[nodiscard]] bool empty() const noexcept { return buf_[0] == '\0'; }
    // StripTrailingSlashes turns "a/b/" into "a/b"; "/" stays.
    void StripTrailingSlashes() noexcept;
    // ToParent replaces the path by its directory part, as dirname does:
    // "a/b" -> "a", "a/b/" -> "a", "/a" -> "/", "a" -> ".", "/" -> "/".
    void ToParent() noexcept;
    // LastComponent points at the final name once trailing slashes are
    // stripped ("/" for the root).
    [[nodiscard]] const char *LastComponent() const noexcept;

private:
    char buf_[kPathBufSize] = {};
};

// SplitPath splits path into its directory part and last component the way
// dirname and basename do ("a/b/" gives "a" and "b", "b" gives "." and "b",
// "/b" gives "/" and "b", "/" gives "/" and "/"). False for a null, empty or
// too long path.
[[nodiscard]] bool SplitPath(const char *path, PathBuf *dir, PathBuf *base) noexcept;

// CheckPathLength returns true for a path of 1 to kPathMaxLen characters;
// reports "Input path is null." or "Input path length is invalid." otherwise.
[[nodiscard]] bool CheckPathLength(const char *path, Sink sink) noexcept;

// PathHasLink returns true if path must be refused: it or one of up to 127
// of its parent directories is a symbolic link (reported as "\"<name>\" is
// a symbolic link.") or cannot be examined; a missing name is passed over
// when mayBeMissing. A relative path is walked up to its first component.
[[nodiscard]] bool PathHasLink(const char *path, bool mayBeMissing, Sink sink) noexcept;

// IsParentDirReachable returns true if the directory part of path is an
// existing directory (links followed); reports why not.
[[nodiscard]] bool IsParentDirReachable(const char *path, Sink sink) noexcept;

// What a path whose links were already checked names, where a file is
// wanted: st is what stat or lstat saw (unread when missing or when the path
// ends in "/"). The refusals are reported with their first message; the
// caller adds its own conclusion.
enum class FileTarget {
    kRegular,      // a regular file
    kMissing,      // missing, in an existing directory
    kNotAFile,     // ends in "/" or names something else ("Input path is not a file.")
    kUnreachable,  // missing, and so is its directory
};
[[nodiscard]] FileTarget ExamineFileTarget(const char *path, const struct stat &st, bool missing, Sink sink) noexcept;

}  // namespace kestrel::sys

#endif  // KESTREL_SRC_SYS_PATH_H
