// A fresh directory under TMPDIR for one test, removed with everything in it.
#ifndef KESTREL_TESTS_SUPPORT_TEMP_DIR_H
#define KESTREL_TESTS_SUPPORT_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrel::testing {

class TempDir {
public:
    explicit TempDir(const std::string &prefix = "kestrel")
    {
        std::string templ = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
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

private:
    std::string path_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_TEMP_DIR_H
