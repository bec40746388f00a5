/*
 * Moves low descriptors out of the range 0 to 2 and prints to standard output with SIGPIPE held
 * back. A print goes through ConsoleVprintf, which writes and flushes while a SigpipeBlock lives.
 * The block and the print both hand errno back as they found it.
 */
#include "sys/fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace kestrel::sys {

int MoveAboveStdio(int fd) noexcept
{
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // close may overwrite errno, so the value left by fcntl is kept first for the failure return.
    const int saved = errno;
    (void)::close(fd);
    if (moved < 0) {
        errno = saved;
        return -1;
    }
    return moved;
}

namespace {

[[nodiscard]] sigset_t PipeSet() noexcept
{
    sigset_t set;
    (void)sigemptyset(&set);
    (void)sigaddset(&set, SIGPIPE);
    return set;
}

[[nodiscard]] bool PipePending() noexcept
{
    sigset_t pending;
    (void)sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeBlock::SigpipeBlock() noexcept
{
    const int saved = errno;
    // A SIGPIPE already waiting belongs to someone else: leave it.
    wasPending_ = PipePending();
    const sigset_t set = PipeSet();
    blocked_ = pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
    errno = saved;
}

SigpipeBlock::~SigpipeBlock()
{
    if (!blocked_) {
        return;
    }
    const int saved = errno;
    // Only a signal that was not pending at construction is taken back. This must happen before
    // the old mask returns, or the signal would be delivered; the zero timeout keeps sigtimedwait
    // from waiting.
    if (!wasPending_ && PipePending()) {
        const sigset_t set = PipeSet();
        const timespec none{0, 0};
        int r;
        do {
            r = sigtimedwait(&set, nullptr, &none);
        } while (r < 0 && errno == EINTR);
    }
    (void)pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
}

void ConsoleVprintf(const char *format, va_list args) noexcept
{
    if (format == nullptr) {
        return;
    }
    // Callers print errno and may look at it again afterwards.
    const int saved = errno;
    {
        SigpipeBlock block;
        (void)std::vprintf(format, args);
        (void)std::fflush(stdout);
    }
    errno = saved;
}

void ConsolePrintf(const char *format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    ConsoleVprintf(format, args);
    va_end(args);
}

}  // namespace kestrel::sys
