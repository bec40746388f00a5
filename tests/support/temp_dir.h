// A fresh directory under TMPDIR (or on tmpfs, when asked and there is one)
// for one test, removed with everything in it.
#ifndef KESTREL_TESTS_SUPPORT_TEMP_DIR_H
#define KESTREL_TESTS_SUPPORT_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrel::testing {

class TempDir {
public:
    // kPreferTmpfs puts the directory in /dev/shm when it is writable: for
    // tests that sync every write, which a disk makes slow.
    enum Where { kTmpDir, kPreferTmpfs };

    explicit TempDir(const std::string &prefix = "kestrel", Where where = kTmpDir)
    {
        std::error_code ec;
        const std::filesystem::path base =
            where == kPreferTmpfs && std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                ? std::filesystem::path("/dev/shm")
                : std::filesystem::temp_directory_path();
        std::string templ = (base / (prefix + "_XXXXXX")).string();
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        // Canonical, so that it compares equal with paths the library stores.
        path_ = std::filesystem::canonical(buf.data()).string();
    }
    ~TempDir()
    {
        if (path_.empty()) {
            return;
        }
        std::error_code ec;
        // Rotated files are 0400 and tests may make directories read-only.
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

    // Helpers that make an entry and return its full path.
    std::string write(const std::string &name, const std::string &content, mode_t mode = 0600) const
    {
        const std::string p = *this / name;
        // The mode is set after the content, so 0400 does not block this write, and chmod is not
        // subject to the umask.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::string mkdir(const std::string &name, mode_t mode = 0700) const
    {
        // Here the umask does apply: 0777 under umask 022 gives 0755.
        const std::string p = *this / name;
        ::mkdir(p.c_str(), mode);
        return p;
    }
    std::string symlink(const std::string &target, const std::string &name) const
    {
        const std::string p = *this / name;
        // The target is stored as given and need not exist; a relative one is resolved from the
        // link's own directory.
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

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_TEMP_DIR_H
