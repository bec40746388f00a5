// Shared fixtures of the utility tests: a per-test directory and a capture
// of the run log.
#ifndef KESTREL_TESTS_UTIL_SUPPORT_H
#define KESTREL_TESTS_UTIL_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kestrel/log.h"

namespace kestrel_test {

// Collects the run-log messages written while it lives. Single-threaded use.
class LogCapture {
public:
    LogCapture() : saved_(g_logWrapper)
    {
        messages().clear();
        g_logWrapper.logLevel = KESTREL_LOG_DEBUG;
        g_logWrapper.runLogFunc = &LogCapture::Record;
    }
    ~LogCapture() { g_logWrapper = saved_; }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<std::string> &all() const { return messages(); }
    bool has(const std::string &msg) const
    {
        for (const auto &m : messages()) {
            if (m == msg) {
                return true;
            }
        }
        return false;
    }
    void clear() { messages().clear(); }

private:
    static std::vector<std::string> &messages()
    {
        static std::vector<std::string> m;
        return m;
    }
    static void Record(const char *, int, const char *format, va_list args)
    {
        char buf[1024];
        std::vsnprintf(buf, sizeof buf, format, args);
        messages().emplace_back(buf);
    }
    LogWrapper saved_;
};

// A fresh directory under the system temporary directory (resolved, so
// that it holds no symbolic link itself), removed with its contents.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl =
            (std::filesystem::canonical(std::filesystem::temp_directory_path()) / "kestrel-util-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

    std::string write(const std::string &name, const std::string &content, mode_t mode = 0600) const
    {
        const std::string p = *this / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::string mkdir(const std::string &name, mode_t mode = 0700) const
    {
        const std::string p = *this / name;
        ::mkdir(p.c_str(), mode);
        return p;
    }
    std::string symlink(const std::string &target, const std::string &name) const
    {
        const std::string p = *this / name;
        if (::symlink(target.c_str(), p.c_str()) != 0) {
            ADD_FAILURE() << "symlink failed: " << p;
        }
        return p;
    }
    std::string fifo(const std::string &name) const
    {
        const std::string p = *this / name;
        if (::mkfifo(p.c_str(), 0600) != 0) {
            ADD_FAILURE() << "mkfifo failed: " << p;
        }
        return p;
    }

private:
    std::string path_;
};

inline std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline mode_t PermsOf(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline bool Exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kestrel_test

#endif  // KESTREL_TESTS_UTIL_SUPPORT_H
