// Keeping the library's descriptors off the standard streams. Part of the
// folder's interface.
#ifndef KESTREL_SRC_SYS_FD_H
#define KESTREL_SRC_SYS_FD_H

namespace kestrel::sys {

// MoveAboveStdio returns fd unchanged when it is above 2. Otherwise it
// returns a close-on-exec copy numbered 3 or higher and closes fd, so a host
// that started with a standard stream closed never has a console write land
// in a socket or a file of ours. On failure it closes fd and returns -1 with
// errno set. A negative fd is returned as it is.
[[nodiscard]] int MoveAboveStdio(int fd) noexcept;

}  // namespace kestrel::sys

#endif  // KESTREL_SRC_SYS_FD_H
