// What the key-management suites share: file helpers and a keystore opened
// on a temporary directory for a test (the run log is captured with
// support/log_capture.h).
#ifndef KESTREL_TESTS_KEYMGMT_KEYMGMT_FIXTURE_H
#define KESTREL_TESTS_KEYMGMT_KEYMGMT_FIXTURE_H

#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/keymgmt.h"
#include "support/temp_dir.h"

namespace kestrel::keymgmt::test {

inline std::vector<uint8_t> ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The keystore pair of a directory, as EncryptData names it.
struct KsfPair {
    explicit KsfPair(const std::string &dir) : main(dir + "/data.ks"), backup(dir + "/data_back.ks") {}
    std::string main;
    std::string backup;
    KsfNameRecord Record() const { return {main.c_str(), backup.c_str(), nullptr}; }
};

// OpenedKeystore opens the process-wide instance on a pair for a test and
// closes it afterwards.
class OpenedKeystore {
public:
    explicit OpenedKeystore(const KsfPair &pair)
    {
        const KsfNameRecord rec = pair.Record();
        code_ = InitTresor(&rec);
    }
    ~OpenedKeystore()
    {
        if (code_ == 0) {
            UnInitTresor();
        }
    }
    OpenedKeystore(const OpenedKeystore &) = delete;
    OpenedKeystore &operator=(const OpenedKeystore &) = delete;
    uint64_t code() const { return code_; }

private:
    uint64_t code_;
};

}  // namespace kestrel::keymgmt::test

#endif  // KESTREL_TESTS_KEYMGMT_KEYMGMT_FIXTURE_H
