// Fixtures shared by the logging tests: a temporary directory, capture of
// standard output and a guard that restores the process-wide logging state.
#ifndef KESTREL_TESTS_LOG_FIXTURE_H
#define KESTREL_TESTS_LOG_FIXTURE_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// GCC 12 warns about std::function inside <regex> when sanitizers are on
// (a false maybe-uninitialized); the tests match records with std::regex.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <regex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/log.h"
#include "log/internal.h"

namespace kestrel::log::test {

// A fresh directory under TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "kestrel_log_XXXXXX").string();
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        // Canonical, so that it compares equal with the stored log paths.
        path_ = std::filesystem::canonical(buf.data()).string();
    }
    ~TempDir()
    {
        std::error_code ec;
        // Rotated files are 0400 and test directories may be made read-only.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_symlink(ec)) {
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
            }
        }
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Everything written to standard output (file descriptor 1) while alive.
// Output is read back through a pipe; keep it below the pipe's capacity.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        if (pipe2(fds_, O_NONBLOCK) != 0 || saved_ < 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        (void)dup2(fds_[1], STDOUT_FILENO);
    }
    ~StdoutCapture() { (void)Stop(); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Restores standard output and returns what was captured.
    std::string Stop()
    {
        if (saved_ < 0) {
            return text_;
        }
        std::fflush(stdout);
        (void)dup2(saved_, STDOUT_FILENO);
        (void)close(saved_);
        saved_ = -1;
        (void)close(fds_[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof(buf))) > 0) {
            text_.append(buf, static_cast<size_t>(n));
        }
        (void)close(fds_[0]);
        return text_;
    }

private:
    int saved_ = -1;
    int fds_[2] = {-1, -1};
    std::string text_;
};

// Restores g_logWrapper, the limits and the log file paths.
class LogStateGuard {
public:
    LogStateGuard() : wrapper_(g_logWrapper), maxSize_(g_maxLogSize), maxNum_(g_maxLogFileNum)
    {
        std::memcpy(run_, State().runPath, sizeof(run_));
        std::memcpy(sec_, State().secPath, sizeof(sec_));
        std::memcpy(op_, State().opPath, sizeof(op_));
    }
    ~LogStateGuard()
    {
        g_logWrapper = wrapper_;
        g_maxLogSize = maxSize_;
        g_maxLogFileNum = maxNum_;
        std::memcpy(State().runPath, run_, sizeof(run_));
        std::memcpy(State().secPath, sec_, sizeof(sec_));
        std::memcpy(State().opPath, op_, sizeof(op_));
    }
    LogStateGuard(const LogStateGuard &) = delete;
    LogStateGuard &operator=(const LogStateGuard &) = delete;

private:
    LogWrapper wrapper_;
    uint64_t maxSize_;
    uint64_t maxNum_;
    char run_[KESTREL_LOG_PATH_BUF];
    char sec_[KESTREL_LOG_PATH_BUF];
    char op_[KESTREL_LOG_PATH_BUF];
};

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) {
        out.push_back(line);
    }
    return out;
}

// Sorted names in dir (without "." and "..").
inline std::vector<std::string> ListDir(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline mode_t PermissionsOf(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return static_cast<mode_t>(-1);
    }
    return st.st_mode & 07777;
}

}  // namespace kestrel::log::test

#endif  // KESTREL_TESTS_LOG_FIXTURE_H
