// A run killed part-way leaves no file under the output name (and an older
// file of that name as it was), and no temporary file beside it.
#include <csignal>

#include "kestrel_obf/fixture.h"

namespace kobf_test {
namespace {

class Interrupt : public ObfTest {
protected:
    // WaitForOutput waits until pid holds its output file open (the unnamed
    // file shows as "<dir>/#<inode> (deleted)", a named temporary by its
    // name), so a signal lands while the output is being written.
    bool WaitForOutput(pid_t pid) const
    {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string &fd : DirEntries(fds)) {
                char target[4096];
                const ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
                const std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
                if (t.rfind(Dir() + "/", 0) == 0 &&
                    (t.find("/#") != std::string::npos || t.find(".kestrel-obf-") != std::string::npos)) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
};

TEST_F(Interrupt, KilledRunLeavesNothingUnderTheFinalName)
{
    // 64 MiB: a run lasts long enough to be caught writing.
    std::vector<Planned> tensors;
    for (int i = 0; i < 8; ++i) {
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
    for (const Attempt a :
         {Attempt{"new", SIGKILL}, Attempt{"old", SIGKILL}, Attempt{"new", SIGTERM}, Attempt{"old", SIGINT}}) {
        SCOPED_TRACE(::testing::Message() << a.target << " signal " << a.signal);
        const pid_t pid =
            Start(Dir(), {"obfuscate", "-q", "-j", "2", "--seed-file", "seed", "--plan", "plan", "in", a.target});
        const bool writing = WaitForOutput(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::kill(pid, a.signal);
        const kestrel::testing::ChildResult r = kestrel::testing::WaitChild(pid, std::chrono::seconds(60));
        ::unlink(Path(".stdout").c_str());
        ::unlink(Path(".stderr").c_str());
        EXPECT_TRUE(writing) << "the run never opened its output";
        if (!r.Signaled()) {
            // It finished within those milliseconds: a complete output is fine,
            // but this attempt shows nothing.
            ASSERT_EQ(r.ExitCode(), 0);
            ::unlink(Path("new").c_str());
            WriteFile(Path("old"), "an older file of the same name");
            continue;
        }
        ++interrupted;
        EXPECT_EQ(r.Signal(), a.signal);
        EXPECT_EQ(DirEntries(Dir()), before);
        EXPECT_EQ(ReadFile(Path("old")), "an older file of the same name");
    }
    EXPECT_GT(interrupted, 0) << "no run was caught part-way";
}

}  // namespace
}  // namespace kobf_test
