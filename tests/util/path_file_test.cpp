/*
 * Checks the utility library's path, file, copy and memory helpers, the file ones against a real
 * tree in a temporary directory. PathTree builds the tree afresh for each test, and CopyFileTest
 * adds a larger payload to it. Tables of cases drive the helpers and compare the return value, the
 * captured log lines and then the disk, because a refusal must also leave content and modes alone.
 * The log text is part of the contract here, so rewording a message in the library breaks these
 * tests. Cases of one test share the tree, so what one case writes is there for the next.
 */
#include "kestrel/util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/exists.h"
#include "util/internal.h"
#include "util_test_support.h"

namespace {

using kestrel_test::Exists;
using kestrel_test::LogCapture;
using kestrel_test::PermsOf;
using kestrel_test::ReadAll;
using kestrel_test::TempDir;

// A tree with a symbolic link to a directory, one to a file and a FIFO:
//   d/sub/file   ld -> d   d/lf -> d/sub/file   d/fifo
class PathTree : public ::testing::Test {
protected:
    // Directories come before what they hold, and the targets before the links to them. "content"
    // is 7 bytes long, a number the size and read tests below rely on.
    void SetUp() override
    {
        dir.mkdir("d");
        dir.mkdir("d/sub");
        file = dir.write("d/sub/file", "content");
        dir.symlink(dir / "d", "ld");
        dir.symlink(file, "d/lf");
        fifo = dir.fifo("d/fifo");
    }
    TempDir dir;
    std::string file;
    std::string fifo;
};

// Changes the working directory for the life of the object.
class InDir {
public:
    // get_current_dir_name allocates the string, which this object then owns. It is taken before
    // chdir, so it names the directory to go back to. A failed chdir is only recorded as a test
    // failure, and the object is still built.
    explicit InDir(const std::string &d) : old_(::get_current_dir_name()) { EXPECT_EQ(::chdir(d.c_str()), 0); }
    ~InDir()
    {
        (void)::chdir(old_);
        // Freed only after the chdir above has read it.
        std::free(old_);
    }

private:
    char *old_;
};

// A path may have 1 to 4096 characters, not counting the NUL: 4096 passes and 4097 fails. Null is
// refused with a message of its own.
TEST(PathLength, LimitsAndMessages)
{
    LogCapture log;
    EXPECT_FALSE(kestrel::CheckPathLength(nullptr));
    EXPECT_TRUE(log.Has("Input path is null."));

    struct Case {
        size_t len;
        bool ok;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{4096, true}, Case{4097, false}}) {
        SCOPED_TRACE(c.len);
        // One capture serves the whole loop, so the line logged for length 0 would otherwise still
        // be there when length 1 expects none.
        log.Clear();
        const std::string p(c.len, 'a');
        EXPECT_EQ(kestrel::CheckPathLength(p.c_str()), c.ok);
        EXPECT_EQ(log.Has("Input path length is invalid."), !c.ok);
    }
}

// IsPathSymlink returns true for "refuse this path", which covers more than links. Mode 1 also
// refuses a path with a missing component, while mode 2 accepts one. Only a link is named in the
// log; the other refusals are silent.
TEST_F(PathTree, SymlinkWalk)
{
    struct Case {
        std::string path;
        int linkMode;
        bool refused;
        const char *message;  // expected log line, or null for none
    };
    // d/missing/deeper/x appears under both modes to show the difference: accepted with 2, refused
    // with 1. "ld/" is there because lstat follows a link when the path ends in a slash, so the
    // walk has to look at the name without it. The link in ld/missing/x is refused even in mode 2,
    // as it comes before the missing part.
    const Case cases[] = {
        {file, 1, false, nullptr},
        {dir / "d/sub", 1, false, nullptr},
        {dir / "ld/sub/file", 1, true, "\"ld\" is a symbolic link."},
        {dir / "ld/", 1, true, "\"ld\" is a symbolic link."},
        {dir / "d/lf", 1, true, "\"lf\" is a symbolic link."},
        {dir / "d/missing/deeper/x", 2, false, nullptr},
        {dir / "d/missing/deeper/x", 1, true, nullptr},
        {dir / "ld/missing/x", 2, true, "\"ld\" is a symbolic link."},
        {dir / "d/sub/file/below", 2, true, nullptr},  // not a directory, not missing
        {"/", 1, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " mode " + std::to_string(c.linkMode));
        LogCapture log;
        EXPECT_EQ(IsPathSymlink(c.path.c_str(), c.linkMode), c.refused);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Has(c.message));
        } else {
            // Without an expected message the log must be empty, so a silent refusal that starts
            // to log fails here too.
            EXPECT_TRUE(log.All().empty());
        }
    }
    EXPECT_TRUE(IsPathSymlink(nullptr, 1));
}

TEST_F(PathTree, SymlinkWalkOfRelativePathStopsAtFirstComponent)
{
    // Declared in the test body, so the old working directory is back before the fixture's
    // temporary directory goes away.
    InDir in(dir.path());
    EXPECT_FALSE(IsPathSymlink("d/sub/file", 1));
    EXPECT_TRUE(IsPathSymlink("ld/sub/file", 1));
    EXPECT_TRUE(IsPathSymlink("ld", 1));
    EXPECT_FALSE(IsPathSymlink("./d/sub", 1));
    EXPECT_FALSE(IsPathSymlink("new", 2));
}

// Type 1 asks for a file and type 2 for a directory. Link mode 1 wants the path to exist; mode 2
// lets the last name be missing but not its parent, so d/new passes where d/no/new fails.
TEST_F(PathTree, PathValidity)
{
    const char *notFile = "Input path's type is invalid, pathType should be a file.";
    const char *notDir = "Input path's type is invalid, pathType should be a dir.";
    struct Case {
        std::string path;
        int type;
        int linkMode;
        bool valid;
        std::vector<std::string> messages;
    };
    // The messages are the complete log of a case, in order. A link or a missing path in mode 1
    // ends the check before the type is looked at, so notFile is absent there. An unreachable
    // parent adds notFile for type 1 but no second line for type 2.
    const Case cases[] = {
        {file, 1, 1, true, {}},
        {dir / "d", 2, 1, true, {}},
        {dir / "d", 1, 1, false, {"Input path is not a file.", notFile}},
        {file, 2, 1, false, {"Input path is not a dir.", notDir}},
        {dir / "d/sub/", 1, 1, false, {"Input path is not a file.", notFile}},
        {fifo, 1, 1, false, {"Input path is not a file.", notFile}},
        {file, 3, 1, false, {"Input path is not a file.", notFile}},  // other types never accept a file
        {dir / "d/new", 1, 2, true, {}},
        {dir / "d/new", 2, 2, true, {}},
        {dir / "d/no/new", 1, 2, false, {"The directory in the path is unreachable.", notFile}},
        {dir / "d/no/new", 2, 2, false, {"The directory in the path is unreachable."}},
        {dir / "d/new", 1, 1, false, {}},  // must exist
        {dir / "ld/sub/file", 1, 1, false, {"\"ld\" is a symbolic link."}},
        {dir / "d/lf", 1, 1, false, {"\"lf\" is a symbolic link."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " type " + std::to_string(c.type));
        LogCapture log;
        EXPECT_EQ(IsPathValid(c.path.c_str(), c.type, c.linkMode), c.valid);
        // Comparing whole lists catches an extra, lost or reordered line, which a search for one
        // message would miss.
        EXPECT_EQ(log.All(), c.messages);
    }
}

// The limit is inclusive: the 7-byte file passes with max 7 and fails with 6. An empty file is
// invalid however large the limit.
TEST_F(PathTree, FileSize)
{
    const std::string empty = dir.write("empty", "");
    struct Case {
        std::string path;
        int64_t max;
        int32_t rc;
        int err;  // errno logged when the file cannot be examined
    };
    const Case cases[] = {
        {file, 7, 0, 0},
        {file, 6, KESTREL_UTIL_ERR_INVALID, 0},
        {empty, 100, KESTREL_UTIL_ERR_INVALID, 0},
        {dir / "missing", 100, KESTREL_UTIL_ERR_STAT, ENOENT},
        // Paths that cannot be examined are reported as such, not as bad sizes.
        {"", 100, KESTREL_UTIL_ERR_STAT, ENOENT},
        {std::string(5000, 'a'), 100, KESTREL_UTIL_ERR_STAT, ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        // Keeps the 5000-character path from flooding the failure output.
        SCOPED_TRACE(c.path.substr(0, 80));
        LogCapture log;
        EXPECT_EQ(CheckFileSize(c.path.c_str(), c.max), c.rc);
        if (c.rc == KESTREL_UTIL_ERR_INVALID) {
            EXPECT_TRUE(log.Has("File size is invalid."));
        } else if (c.rc == KESTREL_UTIL_ERR_STAT) {
            EXPECT_TRUE(log.Has("Failed to stat file, errno = " + std::to_string(c.err)));
        }
        // Success logs nothing and a failure logs exactly one line, so a size error cannot also be
        // reported as a stat error.
        EXPECT_EQ(log.All().size(), c.rc == 0 ? 0u : 1u);
    }
    LogCapture log;
    // A null path counts as one that cannot be examined, with EFAULT as the logged errno, not as
    // an invalid argument.
    EXPECT_EQ(CheckFileSize(nullptr, 100), KESTREL_UTIL_ERR_STAT);
    EXPECT_TRUE(log.Has("Failed to stat file, errno = " + std::to_string(EFAULT)));
}

// Runs every mode of the table twice, on a missing file and on one holding "old", and derives the
// expected result from the five flags.
TEST_F(PathTree, OpenModesFollowTheTable)
{
    struct Case {
        const char *mode;
        bool creates;
        bool truncates;
        bool appends;
        bool reads;
        bool writes;
    };
    const Case cases[] = {
        {"r", false, false, false, true, false},  {"rb", false, false, false, true, false},
        {"w", true, true, false, false, true},    {"wb", true, true, false, false, true},
        {"a", true, false, true, false, true},    {"r+", false, false, false, true, true},
        {"rb+", false, false, false, true, true}, {"w+", true, true, false, true, true},
        {"wb+", true, true, false, true, true},   {"a+", true, false, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string missing = dir / (std::string("new-") + c.mode);
        FILE *fp = FopenWrapper(missing.c_str(), c.mode);
        EXPECT_EQ(fp != nullptr, c.creates);
        if (fp != nullptr) {
            // Plain fopen would create the file with 0666 less the umask; the wrapper must give
            // owner-only access.
            EXPECT_EQ(PermsOf(missing), 0600u);
            CloseFile(&fp);
        }

        const std::string p = dir.write(std::string("old-") + c.mode, "old");
        fp = FopenWrapper(p.c_str(), c.mode);
        ASSERT_NE(fp, nullptr);
        char ch = 0;
        // A mode that reads still gets nothing after truncating: "w+" opens an empty file, so the
        // read returns 0 although reading is allowed.
        EXPECT_EQ(std::fread(&ch, 1, 1, fp) == 1, c.reads && !c.truncates);
        // The read may have left the end-of-file or error flag set, and C wants a reposition
        // between reading and writing on an update stream. Seeking to 0 also sets up the check
        // below, where append modes must write at the end all the same.
        std::clearerr(fp);
        std::fseek(fp, 0, SEEK_SET);
        // fputs may only fill the buffer, so the flush is needed to see whether the write reached
        // the file.
        EXPECT_EQ(std::fputs("X", fp) >= 0 && std::fflush(fp) == 0, c.writes);
        CloseFile(&fp);
        EXPECT_EQ(fp, nullptr);
        std::string want = "old";
        if (c.writes) {
            // One "X" written at offset 0 tells the modes apart: "w" leaves "X", "a" leaves "oldX"
            // and "r+" overwrites the first byte to give "Xld". Read-only modes keep "old".
            want = c.truncates ? "X" : (c.appends ? "oldX" : "Xld");
        }
        EXPECT_EQ(ReadAll(p), want);
    }
}

// Each case goes through both FopenWrapper and GetRealPathAndFopen, which must agree on refusing
// it. "rw" is refused because it is not in the mode table, though glibc's fopen would take it as
// "r".
TEST_F(PathTree, OpenRefusesLinksFifosDirectoriesAndBadModes)
{
    struct Case {
        std::string path;
        const char *mode;
        const char *message;
    };
    const Case cases[] = {
        {dir / "d/lf", "r", "Failed to open file by invalid file path."},
        {dir / "d/lf", "w", "Failed to open file by invalid file path."},
        {dir / "ld/sub/file", "r", "Failed to open file by invalid file path."},
        {dir / "ld/sub/new", "w", "Failed to open file by invalid file path."},
        {fifo, "r", "Input path is not a file."},  // must not block either
        {dir / "d", "r", "Input path is not a file."},
        {dir / "d/missing", "r", "Failed to open file by invalid file path."},
        {file, "", "Failed to open file by invalid mode."},
        {file, "rw", "Failed to open file by invalid mode."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " " + c.mode);
        LogCapture log;
        EXPECT_EQ(FopenWrapper(c.path.c_str(), c.mode), nullptr);
        // Looked up before the second call, so the message can only come from FopenWrapper.
        EXPECT_TRUE(log.Has(c.message));
        FILE *fp = nullptr;
        EXPECT_FALSE(GetRealPathAndFopen(c.path.c_str(), c.mode, &fp));
        EXPECT_EQ(fp, nullptr);
    }
    EXPECT_EQ(ReadAll(file), "content") << "a write open through a link must not truncate the target";
    EXPECT_EQ(FopenWrapper(file.c_str(), nullptr), nullptr);
    EXPECT_EQ(FopenWrapper(nullptr, "r"), nullptr);
}

// The caller's stream pointer must be null on entry; overwriting a stream that is still open would
// lose it.
TEST_F(PathTree, GetRealPathAndFopenNeedsAnEmptyStreamPointer)
{
    LogCapture log;
    FILE *fp = nullptr;
    EXPECT_FALSE(GetRealPathAndFopen(file.c_str(), "r", nullptr));
    EXPECT_TRUE(log.Has("Failed to open file by invalid fp."));
    FILE *held = reinterpret_cast<FILE *>(&log);  // never dereferenced
    EXPECT_FALSE(GetRealPathAndFopen(file.c_str(), "r", &held));
    ASSERT_TRUE(GetRealPathAndFopen(file.c_str(), "r", &fp));
    char buf[8] = {};
    // The buffer has room for 8 bytes, so a count of 7 shows that the whole file was read and
    // nothing after it.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, fp), 7u);
    CloseFile(&fp);
    CloseFile(&fp);  // a second close does nothing
    CloseFile(nullptr);
}

TEST_F(PathTree, CreateFileMakesOwnerOnlyFileAndTruncates)
{
    int fd = -1;
    const std::string p = dir / "d/created";
    FILE *fp = CreateFile(p.c_str(), &fd);
    ASSERT_NE(fp, nullptr);
    // The number handed out is the stream's own descriptor, not a duplicate. The stream owns it,
    // so CloseFile closes it and the caller must not close it again.
    EXPECT_EQ(fd, fileno(fp));
    std::fputs("data", fp);
    CloseFile(&fp);
    EXPECT_EQ(PermsOf(p), 0600u);
    EXPECT_EQ(ReadAll(p), "data");

    // The descriptor pointer is optional. Opening alone empties the existing file, as nothing is
    // written before the close.
    fp = CreateFile(file.c_str(), nullptr);
    ASSERT_NE(fp, nullptr);
    CloseFile(&fp);
    EXPECT_EQ(ReadAll(file), "");
}

// Links among the parent directories and a link as the last name are refused at different steps.
// The first give badDir; the second shows up as ELOOP, the errno open reports for a final link
// under O_NOFOLLOW.
TEST_F(PathTree, CreateFileRefusals)
{
    const std::string badDir = "The path does not exist or the soft link exists.";
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {dir / "ld/new", badDir},
        {dir / "ld/sub/new", badDir},
        {dir / "d/missing/new", badDir},
        {dir / "d/lf", "Open file failed, errno = " + std::to_string(ELOOP) + "."},
        {fifo, "Input path is not a file."},
        {"", "File is NULL or length greater than 4096"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        EXPECT_EQ(CreateFile(c.path.c_str(), nullptr), nullptr);
        EXPECT_TRUE(log.Has(c.message));
    }
    // Had ld been followed, ld/new would have appeared as d/new; had d/lf been followed, the file
    // would now be empty.
    EXPECT_FALSE(Exists(dir / "d/new"));
    EXPECT_EQ(ReadAll(file), "content");
}

// A link and a missing file give the same error, and the target's mode stays 0640 where following
// the link would have made it 0666.
TEST_F(PathTree, ChmodFileNeverFollowsALink)
{
    EXPECT_EQ(ChmodFile(file.c_str(), 0640), 0);
    EXPECT_EQ(PermsOf(file), 0640u);
    EXPECT_EQ(ChmodFile((dir / "d/lf").c_str(), 0666), KESTREL_UTIL_ERR_OPEN);
    EXPECT_EQ(PermsOf(file), 0640u);
    EXPECT_EQ(ChmodFile((dir / "missing").c_str(), 0600), KESTREL_UTIL_ERR_OPEN);
    EXPECT_EQ(ChmodFile(fifo.c_str(), 0640), 0);  // does not block on the FIFO
}

// Makes one missing level only and leaves the directory at 0750, whether it is new or was there
// before. An empty dirMade marks a refused case with no mode to look at.
TEST_F(PathTree, CreateParentDir)
{
    struct Case {
        std::string path;
        int32_t rc;
        std::string dirMade;  // directory expected with 0750 afterwards
    };
    // Starts wider than 0750, so the reset of an existing directory can be seen.
    dir.mkdir("open", 0777);
    const Case cases[] = {
        {dir / "fresh/file.log", 0, dir / "fresh"},
        {dir / "open/file.log", 0, dir / "open"},  // existing: permissions reset
        {dir / "a/b/file.log", KESTREL_UTIL_ERR_MKDIR, ""},
        {file + "/x", KESTREL_UTIL_ERR_MKDIR, ""},  // a file holds the name
        {dir / "ld/file.log", KESTREL_UTIL_ERR_CHMOD, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CreateParentDir(c.path.c_str()), c.rc);
        if (!c.dirMade.empty()) {
            EXPECT_EQ(PermsOf(c.dirMade), 0750u);
        }
    }
    EXPECT_EQ(PermsOf(dir / "d"), 0700u) << "a link's target keeps its permissions";
    EXPECT_EQ(CreateParentDir(nullptr), KESTREL_UTIL_ERR_INVALID);
}

class CopyFileTest : public PathTree {
protected:
    // Makes 3000 bytes that step by 7 modulo 256: 3, 10, 17 and so on. As 7 is odd, each byte
    // value turns up, NUL and newline included, so a copy that treats the data as text would fail.
    // 3000 is no multiple of 16, so larger power-of-two chunks end on a short one.
    std::string big()
    {
        std::string s;
        for (int i = 0; i < 3000; ++i) {
            s.push_back(static_cast<char>(i * 7 + 3));
        }
        return s;
    }
};

TEST_F(CopyFileTest, CopiesContentInChunksAndSetsMode)
{
    const std::string content = big();
    const std::string src = dir.write("src", content);
    const std::string dst = dir / "d/dst";
    // The limit equals the size of the source, which is still allowed.
    EXPECT_EQ(CopyFile(src.c_str(), dst.c_str(), 0640, 3000), 0);
    EXPECT_EQ(ReadAll(dst), content);
    EXPECT_EQ(PermsOf(dst), 0640u);
}

// An ordinary user cannot open a 0400 file for writing, so the copy has to change the mode first
// and end at 0400 again. The new content has 11 bytes against 19 before, so a missing truncation
// would leave a visible tail.
TEST_F(CopyFileTest, OverwritesAReadOnlyDestination)
{
    const std::string src = dir.write("src", "new content");
    const std::string dst = dir.write("dst", "old old old old old", 0400);
    EXPECT_EQ(CopyFile(src.c_str(), dst.c_str(), 0400, 100), 0);
    EXPECT_EQ(ReadAll(dst), "new content");
    EXPECT_EQ(PermsOf(dst), 0400u);
}

// A destination that cannot be examined (EIO on a loaded or network file
// system) may be the source itself: it is refused, never taken for absent
// and truncated.
int LstatOfDestinationFails(const char *path, struct stat *st)
{
    // Fails only for the destination's spelling of the path. The source is the same file under a
    // plain name, so examining it still works.
    if (std::string(path).ends_with("/./src")) {
        errno = EIO;
        return -1;
    }
    return ::lstat(path, st);
}

TEST_F(CopyFileTest, ADestinationThatCannotBeExaminedIsRefused)
{
    const std::string src = dir.write("src", "0123456789");
    kestrel::sys::g_lstatForTest = LstatOfDestinationFails;
    LogCapture log;
    const int32_t rc = CopyFile(src.c_str(), (dir / "./src").c_str(), 0600, 100);
    // The hook is global, so it is cleared straight after the call, before it can affect later
    // tests.
    kestrel::sys::g_lstatForTest = nullptr;
    EXPECT_EQ(rc, KESTREL_UTIL_ERR_STAT);
    // Error 5 is EIO on Linux, the errno set by the hook.
    EXPECT_TRUE(log.Has("Failed to get file information, error: 5."));
    EXPECT_EQ(ReadAll(src), "0123456789");
}

TEST_F(CopyFileTest, Refusals)
{
    const std::string src = dir.write("src", "0123456789");
    const std::string empty = dir.write("empty", "");
    struct Case {
        const char *name;
        std::string src;
        std::string dst;
        int64_t max;
        int32_t rc;
        const char *message;
    };
    // The return code and message together show which step refused. The source has 10 bytes, so a
    // limit of 9 is one too low, and the 4097-character destination is one over the longest path.
    // "./src" is another spelling of the source, so comparing strings would not find that they are
    // the same file.
    const Case cases[] = {
        {"missing source", dir / "none", dir / "out1", 100, KESTREL_UTIL_ERR_STAT,
         "Failed to get file information, error: 2."},
        {"empty source", empty, dir / "out2", 100, KESTREL_UTIL_ERR_INVALID, "Src file size is invalid."},
        {"source above limit", src, dir / "out3", 9, KESTREL_UTIL_ERR_INVALID, "Src file size is invalid."},
        {"destination is a link", src, dir / "d/lf", 100, KESTREL_UTIL_ERR_CHMOD, "Failed to chmod file which exists."},
        {"source through a link", dir / "ld/sub/file", dir / "out4", 100, KESTREL_UTIL_ERR_OPEN, "Src path is empty."},
        {"destination directory missing", src, dir / "none/out", 100, KESTREL_UTIL_ERR_OPEN,
         "The path does not exist or the soft link exists."},
        {"same file", src, dir / "./src", 100, KESTREL_UTIL_ERR_INVALID, "The two paths represent the same file."},
        {"empty source path", "", dir / "out5", 100, KESTREL_UTIL_ERR_STAT,
         "Failed to get file information, error: 2."},
        {"empty destination path", src, "", 100, KESTREL_UTIL_ERR_OPEN, "File is NULL or length greater than 4096"},
        {"destination path too long", src, std::string(4097, 'a'), 100, KESTREL_UTIL_ERR_OPEN,
         "File is NULL or length greater than 4096"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(CopyFile(c.src.c_str(), c.dst.c_str(), 0600, c.max), c.rc);
        EXPECT_TRUE(log.Has(c.message));
    }
    {
        LogCapture log;
        EXPECT_EQ(CopyFile(nullptr, (dir / "out6").c_str(), 0600, 100), KESTREL_UTIL_ERR_STAT);
        // A null source fails as a file that cannot be examined, while a null destination fails at
        // opening.
        EXPECT_EQ(CopyFile(src.c_str(), nullptr, 0600, 100), KESTREL_UTIL_ERR_OPEN);
        EXPECT_TRUE(log.Has("Input path is null."));
    }
    EXPECT_EQ(ReadAll(src), "0123456789") << "copying a file onto itself must not empty it";
    EXPECT_EQ(ReadAll(file), "content");
    EXPECT_EQ(PermsOf(file), 0600u);
}

// Something other than a regular file where the copy should go is refused
// before anything changes: no mode change (a directory made 0600 locks its
// owner out), nothing written into it.
TEST_F(CopyFileTest, DestinationThatIsNoRegularFileIsLeftAlone)
{
    const std::string src = dir.write("src", "0123456789");
    // 0750 here and 0644 on the pipe both differ from the 0600 asked of CopyFile, so a mode change
    // made before the refusal would show.
    const std::string target = dir.mkdir("target", 0750);
    dir.write("target/inside", "kept", 0640);
    const std::string pipe = dir.fifo("pipe");
    ::chmod(pipe.c_str(), 0644);
    struct Case {
        std::string dst;
        mode_t mode;
    };
    for (const Case &c : {Case{target, 0750}, Case{pipe, 0644}}) {
        SCOPED_TRACE(c.dst);
        LogCapture log;
        EXPECT_EQ(CopyFile(src.c_str(), c.dst.c_str(), 0600, 100), KESTREL_ERR_OPEN);
        EXPECT_TRUE(log.Has("Input path is not a file."));
        EXPECT_EQ(PermsOf(c.dst), c.mode);
    }
    EXPECT_EQ(ReadAll(target + "/inside"), "kept");
}

// MemAllocate wants a non-null address holding a null pointer and a size above 0, and fills the
// block with the given byte.
TEST(Memory, AllocateRefusalsAndRelease)
{
    LogCapture log;
    void *p = nullptr;
    EXPECT_FALSE(MemAllocate(nullptr, 4, 0));
    EXPECT_FALSE(MemAllocate(&p, 0, 0));
    EXPECT_EQ(log.All(), std::vector<std::string>(2, "MemAlloc error: invalid param.\n"));
    ASSERT_TRUE(MemAllocate(&p, 4, 'x'));
    EXPECT_EQ(std::string(static_cast<char *>(p), 4), "xxxx");
    void *held = p;
    // Refused because p still holds a block; replacing it would leak the first one.
    EXPECT_FALSE(MemAllocate(&p, 4, 0));
    EXPECT_EQ(p, held);
    WipeFreePtr(&p, 4);
    EXPECT_EQ(p, nullptr);
    // The first release set p to null, so releasing again with either function does nothing.
    WipeFreePtr(&p, 4);
    FreePtr(&p);
    FreePtr(nullptr);
}

TEST(Memory, ByteBufFillAndRelease)
{
    LogCapture log;
    EXPECT_FALSE(MallocBytes(nullptr, 4));
    EXPECT_TRUE(log.Has("MallocBytes error: invalid param.\n"));

    ByteBuf b{};
    ASSERT_TRUE(MallocBytes(&b, 3));
    EXPECT_EQ(b.len, 3u);
    // The OR is 0 only if all three bytes are, so the buffer comes zero-filled.
    EXPECT_EQ(b.data[0] | b.data[1] | b.data[2], 0);
    uint8_t *held = b.data;
    log.Clear();
    EXPECT_FALSE(MallocBytes(&b, 8));
    EXPECT_TRUE(log.Has("MemAlloc error: invalid param.\n"));
    EXPECT_EQ(b.data, held);
    // The refused call must not touch len either: 8 recorded over a 3-byte block would send later
    // users past its end.
    EXPECT_EQ(b.len, 3u);
    SecureFreeBytes(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);

    // Both release functions reset data and len, and the null data is what lets the same ByteBuf
    // be filled again.
    ASSERT_TRUE(MallocBytes(&b, 2));
    FreeBytes(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    FreeBytes(nullptr);
    SecureFreeBytes(nullptr);
}

}  // namespace
