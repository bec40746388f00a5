// What the library writes on the console and the log files it opens, in a
// host started with standard output closed or piped to a reader that left:
// no console write may end the host with SIGPIPE, and no descriptor of ours
// may take a standard stream's number, where console records would land.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "kestrel/log.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace {

using kestrel::testing::RunInChild;
using kestrel::testing::TempDir;

// Standard output of the child becomes a pipe whose reader is gone, with
// SIGPIPE at its default action (the signal would end the child).
[[nodiscard]] bool StdoutToDeadPipe()
{
    int p[2];
    if (::pipe(p) != 0 || ::dup2(p[1], STDOUT_FILENO) < 0) {
        return false;
    }
    ::close(p[0]);
    ::close(p[1]);
    // Unbuffered, so each console write reaches the pipe at once, as it
    // would on a terminal.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return std::signal(SIGPIPE, SIG_DFL) != SIG_ERR;
}

TEST(ConsoleWrites, AReaderThatLeftCostsTheRecordNotTheHost)
{
    TempDir dir;
    const std::string missing = dir.path() + "/no/such/dir/run.log";
    const auto r = RunInChild(
        [&] {
            if (!StdoutToDeadPipe()) {
                return 2;
            }
            // A console record, and a refusal of the log-file code that
            // prints its reason.
            LogMsg(KESTREL_LOG_ERROR, "a record nobody reads");
            FILE *fp = CreateLogFile(missing.c_str());
            if (fp != nullptr) {
                return 3;
            }
            // The signal is neither pending nor blocked afterwards.
            sigset_t pending;
            sigemptyset(&pending);
            sigset_t mask;
            sigemptyset(&mask);
            if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) == 1 ||
                pthread_sigmask(SIG_SETMASK, nullptr, &mask) != 0 || sigismember(&mask, SIGPIPE) == 1) {
                return 4;
            }
            return 0;
        },
        std::chrono::seconds(20));
    EXPECT_FALSE(r.Signaled()) << "signal " << r.Signal();
    EXPECT_EQ(r.ExitCode(), 0);
}

TEST(ConsoleWrites, LogFilesStayOffTheStandardStreams)
{
    TempDir dir;
    const std::string path = dir.path() + "/run.log";
    const auto r = RunInChild(
        [&] {
            ::close(STDOUT_FILENO);
            FILE *fp = CreateLogFile(path.c_str());
            if (fp == nullptr) {
                return 2;
            }
            const int fd = ::fileno(fp);
            FILE *rd = LogFopenWrapper(path.c_str(), "r");
            const int rdFd = rd == nullptr ? -1 : ::fileno(rd);
            // Descriptor 1 stays closed: nothing of ours took it.
            const bool oneClosed = ::fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF;
            std::fclose(fp);
            if (rd != nullptr) {
                std::fclose(rd);
            }
            return fd > 2 && rdFd > 2 && oneClosed ? 0 : 3;
        },
        std::chrono::seconds(20));
    EXPECT_EQ(r.ExitCode(), 0);
}

}  // namespace
