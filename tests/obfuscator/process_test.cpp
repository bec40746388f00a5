// A tensor obfuscated by another process (the helper program, through the
// shared library) is restored here by a de-obfuscating object of our own,
// through the exported function and through the exported class method.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "process_cases.h"

// POSIX leaves this declaration to the program. RunHelper passes it on so that the child runs with
// the parent's environment.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// Gives a test its own temporary directory for the helper's output files and removes it with its
// contents afterwards.
class ObfAcrossProcesses : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six trailing X characters in place, so the pattern has to be a
        // writable string, and dir_ is taken from it after the call.
        std::string pattern = (fs::path(testing::TempDir()) / "obf_process_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the helper for case index; returns its exit status, or -1.
    int RunHelper(size_t index, const fs::path &out)
    {
        // argv needs writable char pointers, so the arguments live in local strings that stay
        // alive across the spawn.
        std::string program = OBF_PROCESS_HELPER;
        std::string arg = std::to_string(index);
        std::string path = out.string();
        char *argv[] = {program.data(), arg.data(), path.data(), nullptr};
        pid_t pid = 0;
        // posix_spawn returns an error number directly, so anything but 0 is a failure. It takes
        // the program as a path and does not search PATH.
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            return -1;
        }
        int status = 0;
        // Waiting also reaps the child. One killed by a signal has no exit status and is reported
        // as -1.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    fs::path dir_;
};

TEST_F(ObfAcrossProcesses, DeObfuscatingObjectRestoresWhatAnotherProcessObfuscated)
{
    const std::vector<uint8_t> seed = obfprocess::Seed();
    const ObfConfig config = obfprocess::Config(false);
    std::unique_ptr<WeightObfuscator, void (*)(WeightObfuscator *)> deobf(
        CreateWeightObfuscator(seed.data(), static_cast<uint32_t>(seed.size()), &config), DestroyWeightObfuscator);
    ASSERT_NE(deobf, nullptr);

    const auto &cases = obfprocess::Cases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const obfprocess::Case &k = cases[i];
        SCOPED_TRACE(testing::Message() << "kind " << k.kind << " dataType " << k.dataType);
        const fs::path file = dir_ / ("case" + std::to_string(i) + ".bin");
        ASSERT_EQ(RunHelper(i, file), 0);

        std::ifstream in(file, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration. The stream
        // buffer iterators read raw bytes, whitespace included.
        const std::vector<uint8_t> obfuscated((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::vector<uint8_t> original = obfprocess::Tensor(k);
        ASSERT_EQ(obfuscated.size(), original.size());
        // Without this check a transform that did nothing would pass as a perfect round trip. The
        // two MUL_MASK kinds are exempt from it.
        if (k.kind != MUL_MASK && k.kind != MUL_MASK_2) {
            EXPECT_NE(obfuscated, original);
        }

        const ObfOperation op = obfprocess::Operation(k);
        std::vector<uint8_t> restored(original.size());
        ASSERT_EQ(ApplyWeightObfuscation(deobf.get(), obfuscated.data(), static_cast<uint32_t>(obfuscated.size()), &op,
                                         restored.data()),
                  0);
        EXPECT_EQ(restored, original);

        // The class's own road, reached through the shared library's exports.
        std::vector<uint8_t> viaMethod;
        ASSERT_EQ(deobf->ApplyObfuscation(obfuscated, op, viaMethod), 0);
        EXPECT_EQ(viaMethod, original);
    }
}

}  // namespace
