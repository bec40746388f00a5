// Opening without following symbolic links. Part of the folder's interface.
#ifndef KESTREL_SRC_SYS_OPEN_H
#define KESTREL_SRC_SYS_OPEN_H

#include <sys/types.h>

namespace kestrel::sys {

// OpenWithoutLinks opens path like open(2) but refuses a symbolic link
// anywhere in it (errno ELOOP). Where the kernel cannot resolve without
// links, every ancestor is looked at first and the last component is opened
// with the caller's flags (which should hold O_NOFOLLOW).
[[nodiscard]] int OpenWithoutLinks(const char *path, int flags, mode_t mode) noexcept;

}  // namespace kestrel::sys

#endif  // KESTREL_SRC_SYS_OPEN_H
