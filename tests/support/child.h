// One way to run code in a child process: RunInChild forks, runs body in the
// child (its result is the exit status; an escaping exception exits 125),
// and waits at most timeout for it, killing it after that. A child that is
// killed for running too long is described on stderr first (state, kernel
// wait channel, system call, kernel stack where readable), so a hang seen
// once on a loaded machine says where it hung.
#ifndef KESTREL_TESTS_SUPPORT_CHILD_H
#define KESTREL_TESTS_SUPPORT_CHILD_H

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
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

inline std::string ReadProcText(pid_t pid, const char *what)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
    std::ostringstream out;
    out << in.rdbuf();
    return in ? out.str() : std::string("(unreadable)");
}

inline void DescribeHungChild(pid_t pid, std::chrono::milliseconds timeout)
{
    std::string stat = ReadProcText(pid, "stat");
    const size_t paren = stat.rfind(')');
    const std::string state = paren != std::string::npos && paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?";
    std::fprintf(stderr, "child %d still running after %lld ms: state %s, wchan %s, syscall %s\nkernel stack:\n%s\n",
                 static_cast<int>(pid), static_cast<long long>(timeout.count()), state.c_str(),
                 ReadProcText(pid, "wchan").c_str(), ReadProcText(pid, "syscall").c_str(),
                 ReadProcText(pid, "stack").c_str());
}

// WaitChild waits for pid at most timeout, then describes and kills it.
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
            DescribeHungChild(pid, timeout);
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
