// A fresh process must start with empty tables and derive exactly the same
// dictionaries and permutations from the same inputs. The parent runs this
// test binary again as a child, which writes a report for it to compare.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dict/dict_test_util.h"
#include "kestrel/dict.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace kestrel::dict::test {
namespace {

constexpr const char *kReportEnv = "KESTREL_DICT_CHILD_REPORT";

struct Fnv {
    uint64_t h = 0xcbf29ce484222325ull;
    void Add(const void *p, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ static_cast<const uint8_t *>(p)[i]) * 0x100000001b3ull;
        }
    }
};

// Generates from fixed inputs and digests every table entry and one
// permuted tensor.
std::string DeriveAndDigest()
{
    const Bytes seed(Pattern(48, 11));
    const Bytes addIn(Pattern(9, 12));
    const std::vector<uint32_t> reserved{0, 1, 2, 151643, 151644, 7, 7, 999999};
    const uint32_t n = 152064;
    if (GenerateObfAndDeObfDict(seed.get(), addIn.get(), reserved.data(), reserved.size(), n) != 0) {
        return "dict generation failed";
    }
    Fnv dict;
    for (uint32_t k = 0; k < n + 4; ++k) {
        const uint32_t v[2] = {GetObfDictValueByKey(k), GetDeObfDictValueByKey(k)};
        dict.Add(v, sizeof v);
    }

    const PermuteShape s{3, 8, 8, 197, 2};
    if (GeneratePatchAndChannelPermute(seed.get(), addIn.get(), s.patchNum) != 0) {
        return "permute generation failed";
    }
    std::vector<uint8_t> t(size_t(3) * 8 * 8 * 197 * 2);
    for (size_t i = 0; i < t.size(); ++i) {
        t[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    }
    if (ApplyPatchAndChannelPermuteEx(t.data(), &s) != 0) {
        return "apply failed";
    }
    Fnv tensor;
    tensor.Add(t.data(), t.size());

    std::ostringstream out;
    out << std::hex << dict.h << ' ' << tensor.h;
    return out.str();
}

// Runs only as the child of the test below.
TEST(DictChildProcess, Report)
{
    const char *path = std::getenv(kReportEnv);
    if (path == nullptr) {
        GTEST_SKIP() << "runs only as a child of DictDeterminism";
    }
    std::ofstream out(path);
    // Nothing generated yet in this process: lookups are the identity and
    // applies are refused.
    const bool identity = GetObfDictValueByKey(5) == 5 && GetDeObfDictValueByKey(5) == 5 &&
                          GetObfDictValueByKey(0xffffffffu) == 0xffffffffu;
    uint8_t t[3 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const PermuteShape s{3, 1, 1, 4, 1};
    const bool refused = ApplyPatchAndChannelPermute(t, 3, 1, 1, 4) == -1 &&
                         ApplyPatchAndChannelPermuteEx(t, &s) == -1 && t[0] == 1 && t[11] == 12;
    out << "fresh " << identity << refused << '\n' << DeriveAndDigest() << '\n';
}

TEST(DictDeterminism, SecondProcessDerivesTheSameTables)
{
    const kestrel::testing::TempDir dir("kestrel-dict");
    const std::string report = dir / "report";

    kestrel::testing::ProgramOptions options;
    options.env.push_back(std::string(kReportEnv) + "=" + report);
    const kestrel::testing::ProgramResult r =
        kestrel::testing::RunProgram({"/proc/self/exe", "--gtest_filter=DictChildProcess.Report"}, options);
    ASSERT_EQ(r.ExitCode(), 0) << "child status " << r.rawStatus << "\n" << r.out;

    std::ifstream in(report);
    std::string fresh;
    std::string childDigest;
    std::getline(in, fresh);
    std::getline(in, childDigest);

    EXPECT_EQ(fresh, "fresh 11") << "a new process must start with nothing generated";
    EXPECT_EQ(childDigest, DeriveAndDigest());
}

}  // namespace
}  // namespace kestrel::dict::test
