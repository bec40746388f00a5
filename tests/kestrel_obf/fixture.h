// A per-test directory with a seed made by the tool itself, plans written
// from tensor lists, and the checks every refusal shares.
#ifndef KESTREL_TESTS_KESTREL_OBF_FIXTURE_H
#define KESTREL_TESTS_KESTREL_OBF_FIXTURE_H

#include <dirent.h>

#include <set>

#include <gtest/gtest.h>

#include "kestrel_obf/model_file.h"
#include "support/temp_dir.h"

namespace kobf_test {

// Pairs a tensor with the operation planned for it, so that one list can yield both the model,
// through TensorsOf, and the matching plan, through PlanJson. ObfTest supplies the directory in
// which the tool runs on those files, with a fresh seed already in place. For failing runs a test
// records DirEntries beforehand and hands the set to ExpectRefusal with the tool's result. Left at
// its defaults, an entry keeps its tensor unchanged.
struct Planned {
    TensorSpec tensor;
    std::string op = "keep";
    uint32_t axis = 0;
    uint32_t window = 0;  // 0: let the tool choose
    uint32_t start = 0;
};

inline std::string PlanJson(const std::vector<Planned> &entries, uint32_t blockNum = 1, double ratio = 1.0)
{
    std::string s =
        "{\"format\":\"kestrel-obf plan\",\"version\":1,\"config\":{\"block_num\":" + std::to_string(blockNum) +
        ",\"shuffle_ratio\":" + std::to_string(ratio) + "},\"tensors\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        const Planned &p = entries[i];
        if (i != 0) {
            s += ',';
        }
        s += "{\"name\":\"" + p.tensor.name + "\",\"dtype\":\"" + p.tensor.dtype +
             "\",\"shape\":" + ShapeJson(p.tensor.shape) + ",\"op\":\"" + p.op + "\"";
        if (p.op.starts_with("mul_mask")) {
            s += ",\"accept_clear\":true";  // these kinds copy the tensor
        }
        if (p.op != "keep") {
            s += ",\"axis\":" + std::to_string(p.axis) + ",\"start\":" + std::to_string(p.start);
            if (p.window != 0) {
                s += ",\"window\":" + std::to_string(p.window);
            }
        }
        s += "}";
    }
    return s + "]}";
}

inline std::vector<TensorSpec> TensorsOf(const std::vector<Planned> &entries)
{
    std::vector<TensorSpec> out;
    for (const Planned &p : entries) {
        out.push_back(p.tensor);
    }
    return out;
}

// Tensors of mixed sizes so the threads interleave differently on each run.
inline std::vector<Planned> ManyTensors()
{
    std::vector<Planned> out;
    for (int i = 0; i < 24; ++i) {
        // The row count cycles through 16, 24, 32, 40 and 48 while the operation cycles through
        // four, so size and operation do not move in step. For i = 6 this gives 24 rows and
        // "segment_neg".
        const uint64_t rows = 16 + 8 * static_cast<uint64_t>(i % 5);
        const std::string n = "layer." + std::to_string(i);
        switch (i % 4) {
        case 0:
            out.push_back({{n, "F16", {rows, 64}}, "row_shuffle", 0});
            break;
        case 1:
            out.push_back({{n, "BF16", {rows, 64}}, "col_shuffle", 1});
            break;
        case 2:
            out.push_back({{n, "F32", {rows, 64}}, "segment_neg", 1});
            break;
        default:
            // Without an operation the default "keep" applies, so some tensors pass through
            // unchanged among the altered ones.
            out.push_back({{n, "I64", {rows, 4}}});
            break;
        }
    }
    return out;
}

// DirEntries lists a directory without . and ..
inline std::set<std::string> DirEntries(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = ::opendir(dir.c_str());
    // A directory that cannot be opened looks the same as an empty one. This suits polling a
    // directory that may vanish, but a mistyped path goes unnoticed.
    if (d == nullptr) {
        return names;
    }
    while (const dirent *e = ::readdir(d)) {
        // The name is copied because the next readdir may overwrite the entry.
        const std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.insert(n);
        }
    }
    ::closedir(d);
    return names;
}

class ObfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tool runs inside the test's directory, so relative names in its arguments and Path()
        // refer to the same files.
        const RunResult r = RunTool(dir_.path(), {"seed", "new", "-o", "seed"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    std::string Path(const std::string &name) const { return dir_ / name; }
    const std::string &Dir() const { return dir_.path(); }

    RunResult Tool(const std::vector<std::string> &args) const { return RunTool(dir_.path(), args); }

    // ExpectRefusal checks the shape every failure shares: exit 1, one line
    // naming the cause, and no file left behind besides those already there.
    void ExpectRefusal(const RunResult &r, const std::string &needle, const std::set<std::string> &before) const
    {
        // These checks are not fatal, so one bad refusal reports all that is wrong with it.
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(needle), std::string::npos) << "stderr: " << r.err;
        // Searching backwards from position 0 can match just at the start, which makes this a
        // prefix test.
        EXPECT_EQ(r.err.rfind("kestrel-obf: ", 0), 0U) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Comparing whole sets also catches a file that went missing, and it needs before to be
        // taken ahead of the run.
        EXPECT_EQ(DirEntries(Dir()), before);
    }

    kestrel::testing::TempDir dir_{"kobf"};
};

}  // namespace kobf_test

#endif  // KESTREL_TESTS_KESTREL_OBF_FIXTURE_H
