// The threads of one run share the input, the obfuscator and the output
// file; the bytes they produce must not depend on how many there are. Run
// under the thread sanitizer too (the tool is built with it there).
#include "kestrel_obf/fixture.h"

namespace kobf_test {
namespace {

class Jobs : public ObfTest {};

TEST_F(Jobs, OutputDoesNotDependOnTheNumberOfJobs)
{
    const std::vector<Planned> tensors = ManyTensors();
    const std::string original = WriteModel(Path("in"), TensorsOf(tensors), R"({"format":"pt"})");
    WriteFile(Path("plan"), PlanJson(tensors));
    std::string first;
    for (const char *jobs : {"1", "3", "16"}) {
        SCOPED_TRACE(jobs);
        const RunResult r = Tool({"obfuscate", "-q", "-j", jobs, "--seed-file", "seed", "--plan", "plan", "in", "out"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string out = ReadFile(Path("out"));
        if (first.empty()) {
            first = out;
        }
        EXPECT_TRUE(out == first);
    }
    const RunResult r = Tool({"restore", "-q", "-j", "16", "--seed-file", "seed", "--plan", "plan", "out", "back"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("back")) == original);
}

}  // namespace
}  // namespace kobf_test
