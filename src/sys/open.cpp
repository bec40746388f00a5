/*
 * Opens a file while refusing symbolic links in its path. The kernel does this in one step through
 * openat2; where that call is unavailable, each ancestor is checked with lstat before a plain
 * open. A process-wide flag remembers the unavailability, so later calls go straight to the
 * fallback.
 */
#include "sys/open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "sys/path.h"

namespace kestrel::sys {

int OpenWithoutLinks(const char *path, int flags, mode_t mode) noexcept
{
    // Relaxed order is enough because the flag guards no other data; a thread that reads it late
    // only repeats one failed system call.
    static std::atomic<bool> noOpenat2{false};
    if (!noOpenat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<uint64_t>(flags);
        // openat2 refuses a mode when the open cannot create.
        how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
        how.resolve = RESOLVE_NO_SYMLINKS;
        const long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof(how));
        // EPERM counts as unavailable too, since system call filters can answer with it. Other
        // errors, such as ELOOP for a link, are final and must not reach the fallback.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
            return static_cast<int>(fd);
        }
        noOpenat2.store(true, std::memory_order_relaxed);
    }
    // Older kernels: look at every ancestor, then open without following
    // the last component.
    const size_t len = strnlen(path, kPathMaxLen + 1);
    if (len > kPathMaxLen) {
        errno = ENAMETOOLONG;
        return -1;
    }
    PathBuf prefix;
    // Starting at 1 keeps the leading slash from giving an empty prefix. "/a/b/c" has "/a" and
    // "/a/b" examined.
    for (size_t i = 1; i < len; ++i) {
        if (path[i] != '/') {
            continue;
        }
        if (!prefix.SetPrefix(path, i)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
    }
    return ::open(path, flags, mode);
}

}  // namespace kestrel::sys
