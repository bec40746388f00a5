// What the benchmarks share: a scratch directory removed with all it holds,
// programs run to their end, and a bounded wait. Benchmarks stand apart from
// the test support (no test framework in a timed binary), so they keep these
// few helpers of their own. Failures abort: a benchmark has no one to report
// a refusal to.
#ifndef KESTREL_BENCH_BENCH_SUPPORT_H
#define KESTREL_BENCH_BENCH_SUPPORT_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace kestrel::bench {

// TmpfsOrTmp is /dev/shm when it is a writable directory, else the
// temporary directory: for benchmarks whose set-up syncs every write.
inline std::string TmpfsOrTmp()
{
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    return std::filesystem::temp_directory_path(ec).string();
}

// ScratchDir makes base/prefix_XXXXXX (canonical) and removes it, with
// everything in it, when it goes.
class ScratchDir {
public:
    explicit ScratchDir(const std::string &prefix, const std::string &base = TmpfsOrTmp())
    {
        std::string templ = base + "/" + prefix + "_XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::error_code ec;
        path_ = std::filesystem::canonical(templ, ec).string();
        if (ec) {
            path_ = templ;
        }
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Spawn starts args[0] (a path, or a name looked up in PATH) with its
// standard output to stdoutPath; -1 when it cannot start.
inline pid_t Spawn(std::vector<std::string> args, const char *stdoutPath = "/dev/null")
{
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutPath != nullptr) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath, O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// RunToEnd runs args to its end and tells whether it exited with 0.
inline bool RunToEnd(std::vector<std::string> args, const char *stdoutPath = "/dev/null")
{
    const pid_t pid = Spawn(std::move(args), stdoutPath);
    int status = -1;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// WaitFor asks done every pause until it holds (true) or timeout passes.
inline bool WaitFor(const std::function<bool()> &done, std::chrono::steady_clock::duration timeout,
                    std::chrono::steady_clock::duration pause)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace kestrel::bench

#endif  // KESTREL_BENCH_BENCH_SUPPORT_H
