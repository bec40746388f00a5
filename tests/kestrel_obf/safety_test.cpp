// What must never hurt the user: outputs that are not regular files, a plan
// written over its model, the umask, misspelt plans, a model changed or cut
// short during the run, a file-size limit, FIFOs in place of files, doctored
// files, and a header that would cost time quadratic in its tensors.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <chrono>
#include <thread>

#include "kestrel_obf/fixture.h"

namespace kobf_test {
namespace {

class Safety : public ObfTest {
protected:
    void SetUp() override
    {
        ObfTest::SetUp();
        tensors_ = {{{"w", "F16", {32, 16}}, "col_shuffle", 1}, {{"e", "BF16", {16, 8}}, "row_shuffle", 0}};
        original_ = WriteModel(Path("in"), TensorsOf(tensors_));
        WriteFile(Path("plan"), PlanJson(tensors_));
        ASSERT_EQ(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "obf"}).exitCode, 0);
    }

    std::vector<Planned> tensors_;
    std::string original_;
};

mode_t TypeOf(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST_F(Safety, OutputsThatAreNotRegularFilesAreRefusedBeforeAnyWork)
{
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/null", Path("null-link").c_str()), 0);
    ASSERT_EQ(::symlink("fifo", Path("fifo-link").c_str()), 0);
    ASSERT_EQ(::mkdir(Path("dir").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/proc/self/fd/1", Path("stdout-link").c_str()), 0);
    WriteFile(Path("file"), "mine");
    ASSERT_EQ(::symlink("file", Path("file-link").c_str()), 0);
    std::vector<std::string> targets = {"fifo", "null-link", "fifo-link", "dir", "stdout-link", "file-link"};
    // A device node of our own: only root may make one.
    if (::geteuid() == 0 && ::mknod(Path("null-device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
        targets.push_back("null-device");
    }
    const std::set<std::string> before = DirEntries(Dir());
    for (const std::string &target : targets) {
        SCOPED_TRACE(target);
        const mode_t type = TypeOf(Path(target));
        const char *needle = target == "dir"            ? "is a directory"
                             : target.ends_with("link") ? "is a symbolic link"
                                                        : "not a regular file";
        ExpectRefusal(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", target}), needle, before);
        ExpectRefusal(Tool({"restore", "-q", "--seed-file", "seed", "obf", target}), needle, before);
        ExpectRefusal(Tool({"plan", "in", "-o", target}), needle, before);
        EXPECT_EQ(TypeOf(Path(target)), type) << "the output was replaced";
    }
}

TEST_F(Safety, PlanIsWrittenLikeTheOutputs)
{
    ASSERT_EQ(::symlink("in", Path("in-link").c_str()), 0);
    const std::set<std::string> before = DirEntries(Dir());
    ExpectRefusal(Tool({"plan", "in", "-o", "in"}), "is the input file", before);
    ExpectRefusal(Tool({"plan", "in", "-o", "in-link"}), "is the input file", before);
    EXPECT_TRUE(ReadFile(Path("in")) == original_);
    // Over an older plan it is replaced whole, never truncated in place.
    ASSERT_EQ(::link(Path("plan").c_str(), Path("plan-hardlink").c_str()), 0);
    const std::string old = ReadFile(Path("plan"));
    ASSERT_EQ(Tool({"plan", "-q", "in", "-o", "plan"}).exitCode, 0);
    EXPECT_EQ(ReadFile(Path("plan-hardlink")), old);
    EXPECT_NE(ReadFile(Path("plan")), old);
}

TEST_F(Safety, OutputsTakeTheInputsModeUnderTheUmask)
{
    struct Case {
        mode_t inputMode;
        int umask;
        mode_t want;
    };
    for (const Case &c : {Case{0644, 077, 0600}, Case{0666, 027, 0640}, Case{0640, 022, 0640}}) {
        SCOPED_TRACE(c.umask);
        ASSERT_EQ(::chmod(Path("obf").c_str(), c.inputMode), 0);
        StartOptions opts;
        opts.umask = c.umask;
        ASSERT_EQ(
            RunTool(Dir(), {"restore", "-q", "--seed-file", "seed", "obf", "back"}, std::chrono::seconds(60), opts)
                .exitCode,
            0);
        struct stat st {};
        ASSERT_EQ(::stat(Path("back").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.want);
        ASSERT_EQ(::unlink(Path("back").c_str()), 0);
    }
}

TEST_F(Safety, MisspeltPlanFieldsAreRefusedByName)
{
    const std::string good = PlanJson(tensors_);
    struct Case {
        std::string from;
        std::string to;
        const char *needle;
    };
    const Case cases[] = {
        {"\"start\"", "\"Start\"", "unknown field 'Start'"},
        {"\"axis\":1,", "\"axis\":1,\"windw\":8,", "unknown field 'windw'"},
        {"\"block_num\"", "\"blocknum\"", "unknown entry 'blocknum'"},
        {"\"tensors\"", "\"tensor\":[],\"tensors\"", "unknown field 'tensor'"},
    };
    const std::set<std::string> before = DirEntries(Dir());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        std::string plan = good;
        const size_t at = plan.find(c.from);
        ASSERT_NE(at, std::string::npos);
        plan.replace(at, c.from.size(), c.to);
        WriteFile(Path("plan"), plan);
        ExpectRefusal(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "out"}), c.needle,
                      before);
    }
}

TEST_F(Safety, MasksThatCopyAreRefusedUnlessAcknowledged)
{
    const std::vector<Planned> masked = {{{"w", "F16", {32, 16}}, "mul_mask", 1}, {{"e", "BF16", {16, 8}}}};
    std::string plan = PlanJson(masked);
    WriteFile(Path("ack"), plan);
    plan.erase(plan.find(",\"accept_clear\":true"), std::string(",\"accept_clear\":true").size());
    WriteFile(Path("plan"), plan);
    const std::set<std::string> before = DirEntries(Dir());
    ExpectRefusal(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "out"}),
                  "mul_mask copies the tensor unchanged", before);
    ASSERT_EQ(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "ack", "in", "out"}).exitCode, 0);
    // As earlier versions wrote them, without the acknowledgement, they restore.
    const RunResult r = Tool({"restore", "-q", "--seed-file", "seed", "--plan", "plan", "out", "back"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("back")) == original_);
}

TEST_F(Safety, FifosAreNeverWaitedOn)
{
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    const std::set<std::string> before = DirEntries(Dir());
    const auto quick = std::chrono::seconds(20);  // a hang would wait for ever
    auto run = [&](const std::vector<std::string> &args) { return RunTool(Dir(), args, quick); };
    ExpectRefusal(run({"obfuscate", "-q", "--seed-file", "fifo", "--plan", "plan", "in", "out"}),
                  "fifo: the seed file is not a regular file", before);
    ExpectRefusal(run({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "fifo", "out"}),
                  "fifo: not a regular file", before);
    ExpectRefusal(run({"plan", "fifo"}), "fifo: not a regular file", before);
    ExpectRefusal(run({"plan", "--rules", "fifo", "in"}), "fifo: the rule file is not a regular file", before);
    ExpectRefusal(run({"obfuscate", "-q", "--seed-file", "seed", "--plan", "fifo", "in", "out"}),
                  "fifo: the plan is empty (nothing wrote to the pipe)", before);

    // A plan from a pipe is read to its end.
    StartOptions opts;
    opts.pipeStdin = true;
    opts.stdinBytes = PlanJson(tensors_);
    const RunResult r =
        RunTool(Dir(), {"obfuscate", "-q", "--seed-file", "seed", "--plan", "/dev/stdin", "in", "out"}, quick, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("out")) == ReadFile(Path("obf")));
}

TEST_F(Safety, FileSizeLimitIsAFailureInOneLine)
{
    const std::set<std::string> before = DirEntries(Dir());
    StartOptions opts;
    opts.fileSizeLimit = 1024;  // below the model's size
    const RunResult r =
        RunTool(Dir(), {"restore", "-q", "--seed-file", "seed", "obf", "back"}, std::chrono::seconds(60), opts);
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    ExpectRefusal(r, "File too large", before);
}

// A tensor of unknown dtype has no size check: a doctored obfuscated file
// may hold it shorter than the original. Lengths are compared first.
TEST_F(Safety, VerifyComparesLengthsBeforeReading)
{
    const std::vector<Planned> longer = {{{"w", "F16", {32, 16}}, "col_shuffle", 1}, {{"u", "X9", {16}}}};
    const std::string header = HeaderText(TensorsOf(longer), "", true);
    std::string shortHeader = header;
    const std::string from = "\"data_offsets\":[1024,1040]";
    ASSERT_NE(shortHeader.find(from), std::string::npos) << shortHeader;
    shortHeader.replace(shortHeader.find(from), from.size(), "\"data_offsets\":[1024,1032]");
    shortHeader.resize(header.size(), ' ');
    WriteFile(Path("long"), LengthPrefix(header.size()) + header + RandomData(1040, 3));
    WriteFile(Path("short"), LengthPrefix(shortHeader.size()) + shortHeader + RandomData(1032, 3));
    WriteFile(Path("plan"), PlanJson(longer));
    ASSERT_EQ(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "short", "short.obf"}).exitCode, 0);
    const RunResult r = Tool({"verify", "-q", "--seed-file", "seed", "long", "short.obf"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("tensor 'u': missing, or of another dtype, shape or length"), std::string::npos) << r.err;
}

// FdTargets lists where the open descriptors of a process lead.
std::vector<std::string> FdTargets(pid_t pid)
{
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (const dirent *e = ::readdir(d)) {
        char buf[4096];
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
        if (n > 0) {
            out.emplace_back(buf, static_cast<size_t>(n));
        }
    }
    ::closedir(d);
    return out;
}

// The model is changed while the tool runs: stopped once its output is
// open, the input is cut short or rewritten, and it continues.
TEST_F(Safety, ModelChangedDuringTheRunIsRefused)
{
    std::vector<Planned> big;
    for (int i = 0; i < 24; ++i) {
        big.push_back({{"t" + std::to_string(i), "F16", {1024, 1024}}, "col_shuffle", 1});
    }
    const std::string model = WriteModel(Path("big"), TensorsOf(big));
    WriteFile(Path("bigplan"), PlanJson(big));
    for (const bool truncate : {true, false}) {
        SCOPED_TRACE(truncate ? "cut short" : "rewritten");
        WriteFile(Path("big"), model);
        const std::set<std::string> before = DirEntries(Dir());
        const pid_t pid =
            Start(Dir(), {"obfuscate", "-q", "-j", "1", "--seed-file", "seed", "--plan", "bigplan", "big", "big.obf"});
        ASSERT_GT(pid, 0);
        bool stopped = false;
        for (int spin = 0; spin < 200000 && !stopped; ++spin) {
            for (const std::string &t : FdTargets(pid)) {
                if (t.starts_with(Dir() + "/") && t != Path("big") && t != Path("bigplan") && t != Path(".stdout") &&
                    t != Path(".stderr") && t != Path("seed")) {
                    stopped = ::kill(pid, SIGSTOP) == 0;
                    break;
                }
            }
        }
        ASSERT_TRUE(stopped) << "the output never opened";
        if (truncate) {
            ASSERT_EQ(::truncate(Path("big").c_str(), static_cast<off_t>(model.size() / 2)), 0);
        } else {
            std::string changed = model;
            changed[changed.size() - 5] ^= 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later mtime on coarse clocks
            const int fd = ::open(Path("big").c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, changed.data() + changed.size() - 5, 1, static_cast<off_t>(changed.size() - 5)), 1);
            ::close(fd);
        }
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
        const kestrel::testing::ChildResult child = kestrel::testing::WaitChild(pid, std::chrono::seconds(120));
        RunResult r;
        r.exitCode = child.ExitCode();
        r.signal = child.Signal();
        r.err = ReadFile(Path(".stderr"));
        ::unlink(Path(".stdout").c_str());
        ::unlink(Path(".stderr").c_str());
        EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
        ExpectRefusal(r, "big changed during the run", before);
    }
}

TEST_F(Safety, LargeHeaderPlansInLinearTime)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under a sanitizer every step is ten times slower, which says nothing about the parse's order";
#endif
    std::vector<TensorSpec> many;
    for (int i = 0; i < 100000; ++i) {
        many.push_back(
            {"model.layers." + std::to_string(i / 10) + ".t" + std::to_string(i % 10) + ".weight", "F16", {2}});
    }
    WriteModel(Path("many"), many, "", false);
    // Quadratic work would take minutes here; linear work takes about a second.
    const RunResult r = RunTool(Dir(), {"plan", "-q", "many", "-o", "manyplan"}, std::chrono::seconds(5));
    EXPECT_EQ(r.exitCode, 0) << "did not plan 100,000 tensors within 5 s: " << r.err;
}

}  // namespace
}  // namespace kobf_test
