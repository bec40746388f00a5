// Fixtures shared by the logging tests: a guard that restores the
// process-wide logging state and file helpers (temporary directories and the
// capture of standard output come from tests/support).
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
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace kestrel::log::test {

using kestrel::testing::StdoutCapture;
using kestrel::testing::TempDir;

// Restores g_logWrapper, the limits and the log file paths.
class LogStateGuard {
public:
    LogStateGuard() : wrapper_(g_logWrapper), maxSize_(g_maxLogSize), maxNum_(g_maxLogFileNum)
    {
        for (int i = 0; i < 3; ++i) {
            paths_[i] = LogFilePath(static_cast<LogFileKind>(i));
        }
    }
    ~LogStateGuard()
    {
        g_logWrapper = wrapper_;
        g_maxLogSize = maxSize_;
        g_maxLogFileNum = maxNum_;
        for (int i = 0; i < 3; ++i) {
            SetLogFilePath(static_cast<LogFileKind>(i), paths_[i].c_str());
        }
    }
    LogStateGuard(const LogStateGuard &) = delete;
    LogStateGuard &operator=(const LogStateGuard &) = delete;

private:
    LogWrapper wrapper_;
    uint64_t maxSize_;
    uint64_t maxNum_;
    std::string paths_[3];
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
