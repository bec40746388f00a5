// A run killed part-way leaves no file under the output name (and an older
// file of that name as it was), and no temporary file beside it.
#include <csignal>
#include <sys/wait.h>

#include "kestrel_obf/fixture.h"

namespace kobf_test {
namespace {

class Interrupt : public ObfTest {
protected:
    // Exited says whether pid has ended, without reaping it.
    static bool Exited(pid_t pid)
    {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }

    // The run is to be caught while it writes: poll every 200 us.
    static constexpr kestrel::testing::Backoff kEvery200Us{std::chrono::microseconds(200),
                                                           std::chrono::microseconds(200)};

    // WaitForOutput waits until pid holds its output file open (the unnamed
    // file shows as "<dir>/#<inode> (deleted)", a named temporary by its
    // name); false when pid ended first or the wait ran out.
    bool WaitForOutput(pid_t pid) const
    {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        bool holds = false;
        (void)kestrel::testing::WaitUntil(
            [&] {
                if (Exited(pid)) {
                    return true;
                }
                for (const std::string &fd : DirEntries(fds)) {
                    char target[4096];
                    const ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
                    const std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
                    if (t.rfind(Dir() + "/", 0) == 0 &&
                        (t.find("/#") != std::string::npos || t.find(".kestrel-obf-") != std::string::npos)) {
                        holds = true;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(60), kEvery200Us);
        return holds;
    }

    // Stop stops pid and waits until it is stopped (true) or has ended.
    static bool Stop(pid_t pid)
    {
        if (::kill(pid, SIGSTOP) != 0) {
            return false;
        }
        bool stopped = false;
        (void)kestrel::testing::WaitUntil(
            [&] {
                siginfo_t info{};
                if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0) {
                    return true;
                }
                if (info.si_pid == pid) {
                    stopped = info.si_code == CLD_STOPPED;
                    return true;
                }
                return false;
            },
            std::chrono::seconds(60), kEvery200Us);
        return stopped;
    }

    // Entries lists the directory without the child's captured output.
    std::set<std::string> Entries() const
    {
        std::set<std::string> names = DirEntries(Dir());
        names.erase(".stdout");
        names.erase(".stderr");
        return names;
    }
};

// Each run is stopped while it holds its output open, then signalled. The
// stop is what makes the outcome certain: a run still on its way could reach
// its commit in the moment the signal travels, and a run that is stopped is
// seen to have made no name yet before it is signalled.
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
    const std::string oldText = "an older file of the same name";
    WriteFile(Path("old"), oldText);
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
        ASSERT_GT(pid, 0);
        const bool writing = WaitForOutput(pid) && Stop(pid);
        // Caught before its commit: the output has no name yet.
        const bool caught = writing && Entries() == before && ReadFile(Path("old")) == oldText;
        if (caught) {
            ASSERT_EQ(::kill(pid, a.signal), 0);
        }
        // A stopped run takes a caught signal (and ends) once it goes on.
        (void)::kill(pid, SIGCONT);
        const kestrel::testing::ChildResult r = kestrel::testing::WaitChild(pid, std::chrono::seconds(60));
        ::unlink(Path(".stdout").c_str());
        ::unlink(Path(".stderr").c_str());
        if (!caught) {
            // It got to its commit (or finished) before it was stopped: a
            // complete output is fine, but this attempt shows nothing.
            ASSERT_EQ(r.ExitCode(), 0);
            ::unlink(Path("new").c_str());
            WriteFile(Path("old"), oldText);
            continue;
        }
        ++interrupted;
        ASSERT_TRUE(r.Signaled()) << "exit code " << r.ExitCode();
        EXPECT_EQ(r.Signal(), a.signal);
        EXPECT_EQ(DirEntries(Dir()), before);
        EXPECT_EQ(ReadFile(Path("old")), oldText);
    }
    EXPECT_GT(interrupted, 0) << "no run was caught part-way";
}

}  // namespace
}  // namespace kobf_test
