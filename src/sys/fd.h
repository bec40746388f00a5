// Keeping the library's descriptors off the standard streams, and console
// writes that cannot kill the host. Part of the folder's interface.
#ifndef KESTREL_SRC_SYS_FD_H
#define KESTREL_SRC_SYS_FD_H

#include <csignal>
#include <cstdarg>

#include "platform/annexk/annexk.h"

namespace kestrel::sys {

// MoveAboveStdio returns fd unchanged when it is above 2. Otherwise it
// returns a close-on-exec copy numbered 3 or higher and closes fd, so a host
// that started with a standard stream closed never has a console write land
// in a socket or a file of ours. On failure it closes fd and returns -1 with
// errno set. A negative fd is returned as it is.
[[nodiscard]] int MoveAboveStdio(int fd) noexcept;

// SigpipeBlock blocks SIGPIPE in the calling thread for its lifetime and, on
// the way out, takes back a SIGPIPE that a write inside raised, so a write
// to a pipe nobody reads gives EPIPE instead of ending the host. The host's
// own disposition of the signal is never changed. One thread, one scope.
class SigpipeBlock {
public:
    SigpipeBlock() noexcept;
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock &) = delete;
    SigpipeBlock &operator=(const SigpipeBlock &) = delete;

private:
    sigset_t old_{};
    bool wasPending_ = false;
    bool blocked_ = false;
};

// ConsolePrintf prints on standard output like printf and flushes at once,
// inside a SigpipeBlock: the bytes leave under the block, not at some later
// flush of the host's.
void ConsolePrintf(const char *format, ...) noexcept KESTREL_PRINTF(1, 2);
void ConsoleVprintf(const char *format, va_list args) noexcept;

}  // namespace kestrel::sys

#endif  // KESTREL_SRC_SYS_FD_H
