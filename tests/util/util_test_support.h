// Helpers of the utility tests: reading files back and looking at their
// modes; the per-test directory and the run-log capture are in tests/support.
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
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestrel_test {

// The run-log capture and the temporary directories are the shared ones.
using kestrel::testing::LogCapture;
using kestrel::testing::TempDir;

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
