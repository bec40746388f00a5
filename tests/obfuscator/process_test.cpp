// A tensor obfuscated by another process (the helper program, through the
// shared library) is restored here by a de-obfuscating object of our own,
// through the exported function and through the exported class method.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "process_cases.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class ObfAcrossProcesses : public testing::Test {
protected:
    // Runs the helper for case index; returns its exit status, or -1.
    static int RunHelper(size_t index, const fs::path &out)
    {
        return kestrel::testing::RunProgram({OBF_PROCESS_HELPER, std::to_string(index), out.string()}).ExitCode();
    }

    kestrel::testing::TempDir tmp_{"obf_process"};
    fs::path dir_{tmp_.path()};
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
