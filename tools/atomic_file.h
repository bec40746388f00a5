// WriteFileAtomically: how a tool replaces a small file it owns, so that a
// crash or a failed write leaves the old file or the new one, never a part.
#ifndef KESTREL_TOOLS_ATOMIC_FILE_H
#define KESTREL_TOOLS_ATOMIC_FILE_H

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique.h"

namespace kestrel::tools {

// ParentDir is the directory that holds path ("." for a bare name).
inline std::string ParentDir(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// WriteFileAtomically replaces path with bytes: a new file of mode beside
// it (path.XXXXXX, made 0600 and given mode before anything is written),
// written, synced, renamed over path, and the directory synced so that the
// new name survives a crash. False when any step fails; the temporary file
// is then removed, and path keeps what it held unless only the directory
// sync failed.
[[nodiscard]] inline bool WriteFileAtomically(const std::string &path, std::string_view bytes, mode_t mode)
{
    std::string tmp = path + ".XXXXXX";
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) {
        return false;
    }
    bool ok = ::fchmod(fd.get(), mode) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd.get()) == 0;
    // A failed close can lose what was written: it counts.
    ok = ::close(fd.release()) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        (void)::unlink(tmp.c_str());
        return false;
    }
    const UniqueFd dir(::open(ParentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fsync(dir.get()) == 0;
}

}  // namespace kestrel::tools

#endif  // KESTREL_TOOLS_ATOMIC_FILE_H
