#include "sys/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kestrel::sys {

int MoveAboveStdio(int fd) noexcept
{
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    (void)::close(fd);
    if (moved < 0) {
        errno = saved;
        return -1;
    }
    return moved;
}

}  // namespace kestrel::sys
