// What the files of the utilities share: resource guards, a fixed path
// buffer and the internal path checks.
#ifndef KESTREL_SRC_UTIL_INTERNAL_H
#define KESTREL_SRC_UTIL_INTERNAL_H

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "kestrel/util.h"
#include "platform/annexk/annexk.h"

namespace kestrel {

// Owns a file descriptor; closes it unless released. Not shared.
class FdGuard {
public:
    explicit FdGuard(int fd = -1) noexcept : fd_(fd) {}
    ~FdGuard()
    {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
    }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Owns a stream; closes it unless released. Not shared.
class FileGuard {
public:
    explicit FileGuard(FILE *fp = nullptr) noexcept : fp_(fp) {}
    ~FileGuard()
    {
        if (fp_ != nullptr) {
            (void)std::fclose(fp_);
        }
    }
    FileGuard(const FileGuard &) = delete;
    FileGuard &operator=(const FileGuard &) = delete;
    [[nodiscard]] FILE *get() const noexcept { return fp_; }
    [[nodiscard]] FILE *release() noexcept
    {
        FILE *fp = fp_;
        fp_ = nullptr;
        return fp;
    }

private:
    FILE *fp_;
};

// A path of at most KESTREL_PATH_MAX_LEN characters in a fixed buffer, so
// that path checks never allocate. Not shared.
class PathBuf {
public:
    // set copies path; false if it is null or too long.
    [[nodiscard]] bool set(const char *path) noexcept
    {
        return path != nullptr && strncpy_s(buf_, sizeof buf_, path, sizeof buf_) == 0;
    }
    [[nodiscard]] const char *c_str() const noexcept { return buf_; }
    // strip_trailing_slashes turns "a/b/" into "a/b"; "/" stays.
    void strip_trailing_slashes() noexcept
    {
        size_t n = std::strlen(buf_);
        while (n > 1 && buf_[n - 1] == '/') {
            buf_[--n] = '\0';
        }
    }
    // to_parent replaces the path by its directory part, as dirname does:
    // "a/b" -> "a", "/a" -> "/", "a" -> ".".
    void to_parent() noexcept;
    // last_component points at the final name (after trailing slashes are
    // stripped).
    [[nodiscard]] const char *last_component() const noexcept
    {
        const char *slash = std::strrchr(buf_, '/');
        return slash != nullptr && slash[1] != '\0' ? slash + 1 : buf_;
    }

private:
    char buf_[KESTREL_PATH_BUF_SIZE] = {};
};

// CheckPathLength returns true for a path of 1 to 4096 characters; logs why not.
[[nodiscard]] bool CheckPathLength(const char *path);
// IsParentDirReachable returns true if the directory part of path is an
// existing directory (links followed).
[[nodiscard]] bool IsParentDirReachable(const char *path);
// OpenFileByMode opens a regular file in one of the listed modes without
// following links and stores the stream in *fp; false on any failure.
[[nodiscard]] bool OpenFileByMode(const char *path, const char *mode, FILE **fp);

}  // namespace kestrel

#endif  // KESTREL_SRC_UTIL_INTERNAL_H
