// One way to run code in a child process: RunInChild forks, runs body in the
// child (its result is the exit status; an escaping exception exits 125),
// and waits at most timeout for it, killing it after that.
#ifndef KESTREL_TESTS_SUPPORT_CHILD_H
#define KESTREL_TESTS_SUPPORT_CHILD_H

#include <chrono>
#include <csignal>
#include <functional>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrel::testing {

struct ChildResult {
    bool started = false;
    bool timedOut = false;
    int rawStatus = 0;  // as waitpid gives it

    [[nodiscard]] bool Exited() const { return started && !timedOut && WIFEXITED(rawStatus); }
    [[nodiscard]] int ExitCode() const { return Exited() ? WEXITSTATUS(rawStatus) : -1; }
    [[nodiscard]] bool Signaled() const { return started && !timedOut && WIFSIGNALED(rawStatus); }
    [[nodiscard]] int Signal() const { return Signaled() ? WTERMSIG(rawStatus) : 0; }
};

// WaitChild waits for pid at most timeout, then kills it.
inline ChildResult WaitChild(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    ChildResult r;
    r.started = pid > 0;
    if (!r.started) {
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pid_t w = ::waitpid(pid, &r.rawStatus, WNOHANG);
        if (w == pid) {
            return r;
        }
        if (w < 0) {
            r.started = false;
            return r;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, &r.rawStatus, 0);
            r.timedOut = true;
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// StartChild forks and runs body in the child, which exits with its result
// without running the parent's atexit handlers or test framework.
inline pid_t StartChild(const std::function<int()> &body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 125;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    return pid;
}

inline ChildResult RunInChild(const std::function<int()> &body,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    return WaitChild(StartChild(body), timeout);
}

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_CHILD_H
