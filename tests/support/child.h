// One way to run code in a child process: RunInChild forks, runs body in the
// child (its result is the exit status; an escaping exception exits 125),
// and waits at most timeout for it, killing it after that. RunProgram (and
// Program, for one that runs beside the test) does the same for a program,
// with its standard input from a file and its standard output captured. A
// child that is killed for running too long is described on stderr first
// (state, kernel wait channel, system call, kernel stack where readable), so
// a hang seen once on a loaded machine says where it hung. ForkProgram starts
// a program after a set-up hook in the child, for what posix_spawn cannot
// set up. WaitUntil is the one polling loop: a deadline and a growing pause.
#ifndef KESTREL_TESTS_SUPPORT_CHILD_H
#define KESTREL_TESTS_SUPPORT_CHILD_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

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

// The pauses of WaitUntil: first, then doubling up to longest.
struct Backoff {
    std::chrono::microseconds first{1000};
    std::chrono::microseconds longest{50000};
};

// WaitUntil calls done until it returns true or timeout has passed, pausing
// between calls as backoff says; returns done's last answer (it is asked
// once more at the deadline, so a slow last step still counts).
inline bool WaitUntil(const std::function<bool()> &done,
                      std::chrono::steady_clock::duration timeout = std::chrono::seconds(30), Backoff backoff = {})
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::chrono::microseconds pause = backoff.first;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, backoff.longest);
    }
    return done();
}

struct ProgramOptions {
    std::string stdinFile = "/dev/null";
    // Empty: standard output is captured in memory (no size limit, and the
    // child never blocks on a reader); else it is written to this file.
    std::string stdoutFile;
    std::vector<std::string> env;  // NAME=value entries added to the environment
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct ProgramResult : ChildResult {
    std::string out;  // standard output, when captured
};

// Program runs argv[0] (a path) with argv beside the test. Its destructor
// kills it if it still runs and reaps it, so no child outlives the test.
// One thread uses an instance.
class Program {
public:
    explicit Program(std::vector<std::string> argv, ProgramOptions options = {}) : options_(std::move(options))
    {
        if (options_.stdoutFile.empty()) {
            outFd_ = ::memfd_create("kestrel-test-stdout", MFD_CLOEXEC);
            if (outFd_ < 0) {
                return;
            }
        }
        std::vector<char *> args;
        for (auto &a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        env.insert(env.end(), options_.env.begin(), options_.env.end());
        std::vector<char *> envp;
        for (auto &e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options_.stdinFile.c_str(), O_RDONLY, 0);
        if (outFd_ >= 0) {
            posix_spawn_file_actions_adddup2(&actions, outFd_, STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options_.stdoutFile.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        pid_t pid = -1;
        if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
            pid_ = pid;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)::waitpid(pid_, nullptr, 0);
        }
        if (outFd_ >= 0) {
            ::close(outFd_);
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Ended tells whether the program has ended, without reaping it.
    [[nodiscard]] bool Ended() const
    {
        if (pid_ <= 0) {
            return true;
        }
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }

    // Wait waits for the end at most the time-out, describing and killing a
    // program that runs longer, and returns how it ended and its output.
    ProgramResult Wait()
    {
        ProgramResult r;
        if (pid_ > 0) {
            static_cast<ChildResult &>(r) = WaitChild(pid_, options_.timeout);
            pid_ = -1;
            waited_ = true;
        }
        if (outFd_ >= 0) {
            char buf[4096];
            ssize_t n;
            for (off_t at = 0; (n = ::pread(outFd_, buf, sizeof buf, at)) > 0; at += n) {
                r.out.append(buf, static_cast<size_t>(n));
            }
        }
        return r;
    }

private:
    ProgramOptions options_;
    pid_t pid_ = -1;
    bool waited_ = false;
    int outFd_ = -1;
};

// ForkProgram starts argv[0] (a path) with argv and the environment plus env
// (NAME=value entries), after running setUp in the child between fork and
// exec: for what posix_spawn cannot set up (a umask, a resource limit,
// signals back at their defaults, a working directory, descriptors opened
// there). The arguments and environment are built before the fork, so the
// child allocates nothing: a thread of the test that held an allocator lock
// at the fork cannot leave the child waiting for ever. setUp must not
// allocate either. A false from setUp ends the child with 126, a failed exec
// with 127. Returns the pid (-1 when fork fails), for WaitChild.
inline pid_t ForkProgram(std::vector<std::string> argv, std::vector<std::string> env,
                         const std::function<bool()> &setUp)
{
    std::vector<char *> args;
    for (auto &a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e) {
        envp.push_back(*e);
    }
    for (auto &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (setUp && !setUp()) {
            ::_exit(126);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// RunProgram runs argv to its end (at most options.timeout).
inline ProgramResult RunProgram(std::vector<std::string> argv, ProgramOptions options = {})
{
    return Program(std::move(argv), std::move(options)).Wait();
}

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_CHILD_H
