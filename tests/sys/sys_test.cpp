// The checks below logging: path splitting, the no-link open and the sink
// that prints to standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "sys/open.h"
#include "sys/path.h"
#include "sys/report.h"

namespace kestrel::sys {
namespace {

// SplitPath and PathBuf::ToParent must agree with dirname and basename;
// the log writers and the utilities both rely on them.
TEST(SplitPath, AgreesWithDirnameAndBasename)
{
    struct Case {
        std::string path;
        const char *dir;
        const char *base;
    };
    const Case cases[] = {
        {"a/b", "a", "b"},
        {"a/b/", "a", "b"},
        {"a//b//", "a", "b"},
        {"b", ".", "b"},
        {"b/", ".", "b"},
        {"/b", "/", "b"},
        {"//b", "/", "b"},
        {"/", "/", "/"},
        {"//", "/", "/"},
        {"/a/b/c.log", "/a/b", "c.log"},
        {std::string(4096, 'x'), ".", nullptr},  // the longest path: its name is the whole path
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        PathBuf dir;
        PathBuf base;
        ASSERT_TRUE(SplitPath(c.path.c_str(), &dir, &base));
        EXPECT_STREQ(dir.c_str(), c.dir);
        EXPECT_STREQ(base.c_str(), c.base != nullptr ? c.base : c.path.c_str());
        PathBuf parent;
        ASSERT_TRUE(parent.Set(c.path.c_str()));
        parent.ToParent();
        EXPECT_STREQ(parent.c_str(), c.dir);
    }
    PathBuf dir;
    PathBuf base;
    EXPECT_FALSE(SplitPath(nullptr, &dir, &base));
    EXPECT_FALSE(SplitPath("", &dir, &base));
    EXPECT_FALSE(SplitPath(std::string(4097, 'x').c_str(), &dir, &base));
}

TEST(OpenWithoutLinks, RefusesALinkAnywhereInThePath)
{
    kestrel::testing::TempDir dir;
    const std::string real = dir.mkdir("real");
    dir.write("real/f", "x");
    dir.symlink(real, "link");
    dir.symlink(real + "/f", "real/lf");

    const int fd = OpenWithoutLinks((real + "/f").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        close(fd);
    }
    for (const std::string &p : {dir / "link/f", real + "/lf"}) {
        SCOPED_TRACE(p);
        errno = 0;
        EXPECT_EQ(OpenWithoutLinks(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0), -1);
        EXPECT_EQ(errno, ELOOP);
    }
    // A file created through a link in its directory would land elsewhere.
    EXPECT_EQ(OpenWithoutLinks((dir / "link/new").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600), -1);
    EXPECT_NE(access((real + "/new").c_str(), F_OK), 0);
}

TEST(StdoutSink, PrintsWholeMessagesOfAnyLength)
{
    const std::string longName(3000, 'n');
    kestrel::testing::StdoutCapture out;
    Report(StdoutSink, "\"%s\" is a symbolic link.", "ld");
    Report(StdoutSink, "\"%s\" is a symbolic link.", longName.c_str());
    Report(nullptr, "dropped");
    EXPECT_EQ(out.Stop(), "\"ld\" is a symbolic link.\n\"" + longName + "\" is a symbolic link.\n");
}

}  // namespace
}  // namespace kestrel::sys
