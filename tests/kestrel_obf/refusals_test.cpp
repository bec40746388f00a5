// Everything the tool refuses: hostile headers, plans that do not fit the
// model, seed files, and bad usage. Each failure is one line, exit 1 (2 for
// usage), and leaves no file behind.
#include <sys/stat.h>

#include "kestrel_obf/fixture.h"

namespace kobf_test {
namespace {

// Runs the tool on broken input, misfit plans, unfit seed files and bad arguments, and checks how
// it turns them down. Most tests write their files, call Tool and pass the result to ExpectRefusal
// with a fragment of the expected message and the names the directory should hold. The
// table-driven tests rewrite one file per case, so the set of names stays the same from case to
// case. FilesInTheWrongState and SeedFiles instead run as a sequence in which later steps use
// files left by earlier ones, so their order matters.
class Refusals : public ObfTest {};

// The length prefix is taken from the header itself, so it is correct and a case fails only for
// its header text or its offsets. Cases that need a wrong length call LengthPrefix directly. No
// padding is added: File("[1,2]", 0) gives 8 + 5 = 13 bytes.
std::string File(const std::string &header, uint64_t dataBytes)
{
    return LengthPrefix(header.size()) + header + std::string(dataBytes, '\x5a');
}

TEST_F(Refusals, HostileHeaders)
{
    // Stops right after the data_offsets key so that each case appends its own range. F16 [2,2]
    // takes 2 * 2 * 2 = 8 bytes, so [0,8] is a correct range and [0,6] is not.
    const std::string f16 = R"("dtype":"F16","shape":[2,2],"data_offsets":)";
    // The brackets balance, so this is valid JSON and only its depth of 40 can be refused.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    struct Case {
        const char *what;
        std::string file;
        const char *needle;
    };
    // Each case breaks one rule and keeps the rest plausible. In "overlap" both tensors take 8
    // bytes and end within the 12 bytes of data, and only bytes 4 to 8 are shared. For "huge
    // length", 8 + n in 64 bits would wrap to 7, less than the file's 10 bytes, so a check by
    // plain addition would miss it. In "shape overflows", 2^32 * 2^32 wraps to 0. Strings with a
    // NUL inside need the explicit length (3 and 10), or they would end at the first NUL.
    const Case cases[] = {
        {"shorter than the length field", std::string("\x05\0\0", 3), "truncated file: 3 bytes"},
        {"length past the end", LengthPrefix(4096) + "{}", "header length 4096 runs past the end"},
        {"huge length", LengthPrefix(~0ULL) + "{}", "runs past the end of the file"},
        {"not JSON", File(R"({"a":{"dtype":)", 0), "malformed header: "},
        {"not an object", File("[1,2]", 0), "not a JSON object"},
        {"number out of range", File(R"({"__metadata__":{},"a":1e99999})", 0), "malformed header: number overflow"},
        {"trailing garbage", File(R"({} x)", 0), "malformed header"},
        {"byte-order mark", File("\xef\xbb\xbf{}", 0), "does not open with '{'"},
        {"tensor not an object", File(R"({"a":7})", 0), "tensor 'a': its entry is not an object"},
        {"no offsets", File(R"({"a":{"dtype":"F16","shape":[2]}})", 4), "tensor 'a': no data_offsets"},
        {"negative dimension", File(R"({"a":{"dtype":"F16","shape":[-2],"data_offsets":[0,4]}})", 4), "shape holds -2"},
        {"three offsets", File(R"({"a":{)" + f16 + "[0,8,9]}}", 8), "data_offsets holds 3 numbers"},
        {"offsets backwards", File(R"({"a":{)" + f16 + "[8,0]}}", 8), "data_offsets [8, 0] run backwards"},
        {"offsets past the data", File(R"({"a":{)" + f16 + "[0,8]}}", 6), "run past the end of the data (6 bytes)"},
        {"size not dtype x shape", File(R"({"a":{)" + f16 + "[0,6]}}", 8), "F16 [2, 2] needs 8 bytes"},
        {"shape overflows", File(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", 8),
         "more than 2^64"},
        {"overlap", File(R"({"a":{)" + f16 + R"([0,8]},"b":{)" + f16 + "[4,12]}}", 12),
         "tensor 'b': data_offsets [4, 12] overlap tensor 'a' [0, 8]"},
        {"same name twice", File(R"({"a":{)" + f16 + R"([0,8]},"a":{)" + f16 + "[8,16]}}", 16), "'a' appears twice"},
        {"metadata not strings", File(R"({"__metadata__":{"n":1}})", 0), "__metadata__ entry 'n' is not a string"},
        {"nested too deep", File(R"({"__metadata__":{"n":)" + deep + "}}", 0), "nested deeper than"},
        {"a NUL and garbage after the header", File(std::string("{}\0{\"a\":7}", 10), 0), "a NUL byte at offset 2"},
        {"escaped control bytes in a name", File(R"({"a\u001b[2J":7})", 0), "tensor 'a\\x1b[2J'"},
    };
    // This plan lists no tensors, yet the needles are complaints about the file, so a bad header
    // has to be reported before any mismatch with the plan.
    WriteFile(Path("plan"), PlanJson({}));
    const std::set<std::string> before = {"seed", "plan", "in"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(Path("in"), c.file);
        ExpectRefusal(Tool({"obfuscate", "--seed-file", "seed", "--plan", "plan", "in", "out"}), c.needle, before);
        // The plan command takes neither seed nor plan, but it must give the same message for the
        // same file.
        ExpectRefusal(Tool({"plan", "in"}), c.needle, before);
        EXPECT_EQ(ReadFile(Path("in")), c.file) << "the input was touched";
    }
}

TEST_F(Refusals, PlansThatDoNotFitTheModel)
{
    // The baseline that fits the model; the F64 tensor is listed without an op, and one case below
    // fails just by giving it one.
    const std::vector<Planned> good = {
        {{"w", "F16", {8, 8}}, "col_shuffle", 1},
        {{"odd", "F16", {4, 7}}, "row_shuffle", 0},
        {{"f", "F64", {4}}},
    };
    WriteModel(Path("in"), TensorsOf(good));
    // Copies the baseline and replaces entry i, so a case differs from a fitting plan in one
    // tensor only.
    auto with = [&](size_t i, Planned p) {
        std::vector<Planned> plan = good;
        plan[i] = std::move(p);
        return plan;
    };
    struct Case {
        const char *what;
        std::string plan;
        const char *needle;
    };
    // Windows not given here are filled in by default, as the messages show: 3 for the axis of
    // size 7, where 2 * 3 = 6 misses 7. The two numbers after the axis are window and start, so 6
    // and 4 give the range 4..10 on an axis of 8. The block_num case keeps the baseline tensors
    // and passes 9 against a window of 8.
    const Case cases[] = {
        {"a tensor missing", PlanJson({good[0], good[2]}), "in: tensor 'odd' is not in the plan"},
        {"a tensor too many", PlanJson({good[0], good[1], good[2], {{"ghost", "F16", {2}}}}),
         "the plan names tensor 'ghost', which in does not hold"},
        {"another shape", PlanJson(with(0, {{"w", "F16", {8, 4}}, "col_shuffle", 1})),
         "tensor 'w': the plan has F16 [8, 4], in has F16 [8, 8]"},
        {"a shape the kind refuses", PlanJson(with(1, {{"odd", "F16", {4, 7}}, "mtp_col_shuffle", 1})),
         "tensor 'odd' (mtp_col_shuffle along axis 1, window 3): mtp_col_shuffle needs an axis of twice"},
        {"a group that does not divide", PlanJson(with(0, {{"w", "F16", {8, 8}}, "segment_col_shuffle", 1, 3})),
         "tensor 'w' (segment_col_shuffle along axis 1, window 3): window 3 does not divide axis 1 of size 8"},
        {"a window past the axis", PlanJson(with(0, {{"w", "F16", {8, 8}}, "col_shuffle", 1, 6, 4})),
         "window 4..10 past the end of axis 1 of size 8"},
        {"an axis past the shape", PlanJson(with(0, {{"w", "F16", {8, 8}}, "col_shuffle", 2})),
         "axis 2 of a tensor with 2 dimensions"},
        {"a dtype the obfuscator cannot take", PlanJson(with(2, {{"f", "F64", {4}}, "row_shuffle", 0})),
         "tensor 'f' (row_shuffle along axis 0, window 4): dtype F64 is not handled"},
        {"an unknown op", PlanJson(with(0, {{"w", "F16", {8, 8}}, "scramble", 1})), "unknown op 'scramble'"},
        {"a block longer than the window", PlanJson(good, 9), "window 8 is smaller than block_num 9"},
        {"not a plan", R"({"tensors":[]})", "not a kestrel-obf plan"},
        {"not JSON", "{", "plan: not valid JSON"},
    };
    const std::set<std::string> before = {"seed", "plan", "in"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(Path("plan"), c.plan);
        ExpectRefusal(Tool({"obfuscate", "--seed-file", "seed", "--plan", "plan", "in", "out"}), c.needle, before);
    }
}

TEST_F(Refusals, FilesInTheWrongState)
{
    const std::vector<Planned> plan = {{{"w", "F16", {8, 8}}, "col_shuffle", 1}};
    const std::string original = WriteModel(Path("in"), TensorsOf(plan), R"({"format":"pt"})");
    WriteFile(Path("plan"), PlanJson(plan));
    // Same tensor and shape as in the first plan, so plan2 fits the model too and is refused only
    // for being a different plan.
    WriteFile(Path("plan2"), PlanJson({{{"w", "F16", {8, 8}}, "row_shuffle", 0}}));
    // The steps below need obf and count it among the expected names, so the test stops here if
    // this run fails.
    ASSERT_EQ(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "obf"}).exitCode, 0);
    const std::set<std::string> before = {"seed", "plan", "plan2", "in", "obf"};

    ExpectRefusal(Tool({"restore", "--seed-file", "seed", "--plan", "plan", "in", "out"}), "in: no plan digest",
                  before);
    ExpectRefusal(Tool({"restore", "--seed-file", "seed", "--plan", "plan2", "obf", "out"}),
                  "obf: obfuscated with another plan", before);
    ExpectRefusal(Tool({"obfuscate", "--seed-file", "seed", "--plan", "plan", "obf", "out"}), "obfuscated already",
                  before);
    ExpectRefusal(Tool({"verify", "--seed-file", "seed", "--plan", "plan2", "in", "obf"}), "another plan", before);
    ExpectRefusal(Tool({"obfuscate", "--seed-file", "seed", "--plan", "plan", "in", "in"}), "is the input file",
                  before);
    ExpectRefusal(Tool({"obfuscate", "--seed-file", "seed", "--plan", "plan", "in", "no/such/dir/out"}),
                  "cannot create a file in no/such/dir", before);
    EXPECT_TRUE(ReadFile(Path("in")) == original);
}

TEST_F(Refusals, SeedFiles)
{
    struct stat st {};
    ASSERT_EQ(::stat(Path("seed").c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type, so the mode must be
    // exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(st.st_size, 64);
    const std::string seed = ReadFile(Path("seed"));
    ASSERT_EQ(RunTool(Dir(), {"seed", "new", "-o", "seed2"}).exitCode, 0);
    EXPECT_NE(ReadFile(Path("seed2")), seed);
    ::unlink(Path("seed2").c_str());

    const std::vector<Planned> plan = {{{"w", "F16", {8, 8}}, "col_shuffle", 1}};
    WriteModel(Path("in"), TensorsOf(plan));
    WriteFile(Path("plan"), PlanJson(plan));
    const std::set<std::string> before = {"seed", "plan", "in", "s"};
    // The mode is set on each call because rewriting an existing file keeps its old mode.
    auto useSeed = [&](const std::string &bytes, mode_t mode) {
        WriteFile(Path("s"), bytes);
        ::chmod(Path("s").c_str(), mode);
        return Tool({"obfuscate", "--seed-file", "s", "--plan", "plan", "in", "out"});
    };
    // A single bit for group or others is enough to refuse: 0701 differs from the accepted 0700
    // only by execute for others.
    for (const mode_t mode : {0640, 0604, 0620, 0602, 0660, 0644, 0700 | 0001}) {
        SCOPED_TRACE(mode);
        char text[8];
        std::snprintf(text, sizeof text, "%04o", mode);
        ExpectRefusal(useSeed(seed, mode), std::string("s: permissions ") + text + " are too open", before);
    }
    // Mode 0600 passes the permission check, which leaves the size as the only reason to refuse.
    ExpectRefusal(useSeed(seed.substr(0, 16), 0600), "s: the seed is 16 bytes", before);
    ExpectRefusal(useSeed("", 0600), "s: the seed is 0 bytes", before);
    ExpectRefusal(useSeed(std::string(1025, 'x'), 0600), "the seed is 1025 bytes", before);
    // Owner bits alone are accepted. The rounds share the same seed bytes, so s holds the right
    // content even where mode 0400 keeps an ordinary user from rewriting it.
    for (const mode_t mode : {0600, 0400, 0700}) {
        SCOPED_TRACE(mode);
        const RunResult r = useSeed(seed, mode);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ::unlink(Path("out").c_str());
    }

    // The link points to the fixture's seed, whose mode and size are accepted elsewhere in this
    // test, so the refusal is about the link itself.
    ASSERT_EQ(::symlink("seed", Path("link").c_str()), 0);
    ExpectRefusal(Tool({"obfuscate", "--seed-file", "link", "--plan", "plan", "in", "out"}),
                  "link: cannot open the seed file", {"seed", "plan", "in", "s", "link"});
    ExpectRefusal(Tool({"seed", "new", "-o", "seed"}), "an existing seed is never overwritten",
                  {"seed", "plan", "in", "s", "link"});
    EXPECT_EQ(ReadFile(Path("seed")), seed);
}

TEST_F(Refusals, UsageAndHelp)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    // Neither p nor in is created here, so exit 2 also shows that the arguments are judged before
    // any file is opened. Help must succeed both at the top level and for each command listed.
    const Case cases[] = {
        {{}, 2},
        {{"scramble"}, 2},
        {{"obfuscate", "--seed-file", "seed", "in", "out"}, 2},
        {{"obfuscate", "--seed-file", "seed", "--plan", "p", "in"}, 2},
        {{"obfuscate", "-j", "0", "--seed-file", "seed", "--plan", "p", "in", "out"}, 2},
        {{"seed"}, 2},
        {{"seed", "new"}, 2},
        {{"--help"}, 0},
        {{"plan", "--help"}, 0},
        {{"obfuscate", "--help"}, 0},
        {{"restore", "--help"}, 0},
        {{"verify", "--help"}, 0},
        {{"seed", "new", "--help"}, 0},
    };
    for (const Case &c : cases) {
        // The cases carry no description, so the joined arguments identify a failing one.
        std::string line;
        for (const std::string &a : c.args) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        const RunResult r = Tool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.exitCode == 0) {
            // Help that was asked for belongs on standard output, so the text is looked for in out
            // and not in err.
            EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
        }
    }
}

}  // namespace
}  // namespace kobf_test
