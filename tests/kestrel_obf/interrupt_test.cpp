// A run killed part-way leaves no file under the output name (and an older
// file of that name as it was), and no temporary file beside it.
#include <csignal>

#include "kestrel_obf/fixture.h"

namespace kobf_test {
namespace {

class Interrupt : public ObfTest {};

TEST_F(Interrupt, KilledRunLeavesNothingUnderTheFinalName)
{
    // Large enough that a run takes a while even on a fast machine: the
    // write and the flush of 96 MiB.
    std::vector<Planned> tensors;
    for (int i = 0; i < 12; ++i) {
        std::string name = "t";
        name += std::to_string(i);
        tensors.push_back({{name, "F16", {1024, 4096}}, i % 2 ? "col_shuffle" : "row_shuffle", i % 2 ? 1U : 0U});
    }
    WriteModel(Path("in"), TensorsOf(tensors));
    WriteFile(Path("plan"), PlanJson(tensors));
    WriteFile(Path("old"), "an older file of the same name");
    const std::set<std::string> before = DirEntries(Dir());

    struct Attempt {
        const char *target;
        int signal;
    };
    int interrupted = 0;
    for (const int delayMs : {5, 20, 60, 150, 400}) {
        for (const Attempt a :
             {Attempt{"new", SIGKILL}, Attempt{"old", SIGKILL}, Attempt{"new", SIGTERM}, Attempt{"old", SIGINT}}) {
            SCOPED_TRACE(::testing::Message() << a.target << " signal " << a.signal << " after " << delayMs << " ms");
            const pid_t pid =
                Start(Dir(), {"obfuscate", "-q", "-j", "2", "--seed-file", "seed", "--plan", "plan", "in", a.target});
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            ::kill(pid, a.signal);
            const kestrel::testing::ChildResult r = kestrel::testing::WaitChild(pid, std::chrono::seconds(60));
            ::unlink(Path(".stdout").c_str());
            ::unlink(Path(".stderr").c_str());
            if (!r.Signaled()) {
                // Finished before the signal: a complete output is fine.
                ASSERT_EQ(r.ExitCode(), 0);
                ::unlink(Path("new").c_str());
                if (std::string(a.target) == "old") {
                    WriteFile(Path("old"), "an older file of the same name");
                }
                continue;
            }
            ++interrupted;
            EXPECT_EQ(r.Signal(), a.signal);
            EXPECT_EQ(DirEntries(Dir()), before);
            EXPECT_EQ(ReadFile(Path("old")), "an older file of the same name");
        }
    }
    RecordProperty("interrupted", interrupted);
    EXPECT_GT(interrupted, 0) << "no run was caught part-way";
}

}  // namespace
}  // namespace kobf_test
