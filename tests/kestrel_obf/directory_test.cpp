// Models as directories: shards listed by an index, one plan for all of
// them, the other files copied, and an output that appears whole or not at
// all.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "kestrel_obf/fixture.h"

namespace kobf_test {
namespace {

using nlohmann::json;

// Runs the tool on whole model directories and compares what comes out with what went in, file by
// file. SetUp writes three shards, the index that maps each tensor to its shard, and side files at
// two levels, then has the tool make one plan for the directory. Files turns a directory into a
// map from relative name to bytes, so two directories can be compared in one step. The refusal
// tests instead compare listings of the working directory, which show any output or hidden
// directory left behind; the interruption test builds a larger model of its own.
class Directory : public ObfTest {
protected:
    void SetUp() override
    {
        ObfTest::SetUp();
        ASSERT_EQ(::mkdir(Path("model").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(Path("model/original").c_str(), 0755), 0);
        // Three shards, BF16 and F32; the output head is tied to the
        // embedding, so only the embedding is stored.
        const std::vector<std::vector<TensorSpec>> shards = {
            {{"model.embed_tokens.weight", "BF16", {64, 32}}, {"model.norm.weight", "F32", {32}}},
            {{"model.layers.0.self_attn.q_proj.weight", "BF16", {32, 32}},
             {"model.layers.0.mlp.down_proj.weight", "F32", {32, 64}}},
            {{"model.layers.1.self_attn.o_proj.weight", "BF16", {32, 32}},
             {"model.layers.1.mlp.gate_proj.weight", "F32", {64, 32}}},
        };
        // total_size stays 0 although the shards hold data. The weight map is the part filled in
        // below, and it must name each tensor's shard.
        json index = {{"metadata", {{"total_size", 0}}}, {"weight_map", json::object()}};
        for (size_t i = 0; i < shards.size(); ++i) {
            // i = 0 gives model-00001-of-00003.safetensors. The zeros are fixed text, so the width
            // is right for one-digit numbers only.
            const std::string name = "model-0000" + std::to_string(i + 1) + "-of-00003.safetensors";
            WriteModel(Path("model/" + name), shards[i], R"({"format":"pt"})", true, static_cast<uint32_t>(i + 7));
            for (const TensorSpec &t : shards[i]) {
                index["weight_map"][t.name] = name;
            }
        }
        WriteFile(Path("model/model.safetensors.index.json"), index.dump(2));
        WriteFile(Path("model/config.json"), R"({"tie_word_embeddings": true})");
        WriteFile(Path("model/tokenizer.json"), "{}");
        // A file one level down, so that copying has to go into subdirectories too.
        WriteFile(Path("model/original/params.json"), "{\"dim\": 32}");
        ASSERT_EQ(Tool({"plan", "-q", "model", "-o", "plan"}).exitCode, 0);
    }

    // Files lists every file under dir (relative) with its bytes.
    std::map<std::string, std::string> Files(const std::string &dir) const
    {
        std::map<std::string, std::string> out;
        // Just the top level and original/ are visited, so a file in any other subdirectory would
        // go unnoticed. Keys keep the prefix, as in original/params.json.
        for (const std::string &sub : {std::string(), std::string("original/")}) {
            for (const std::string &n : DirEntries(Path(dir + "/" + sub))) {
                // The listing of the top level also contains the directory original itself; the
                // regular-file test drops it.
                struct stat st {};
                if (::stat(Path(dir + "/" + sub + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    out[sub + n] = ReadFile(Path(dir + "/" + sub + n));
                }
            }
        }
        return out;
    }
};

TEST_F(Directory, RoundTripsByteForByte)
{
    const json plan = json::parse(ReadFile(Path("plan")));
    // Three shards with two tensors each.
    EXPECT_EQ(plan["tensors"].size(), 6U) << "one plan for the whole model";
    RunResult r = Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "model", "obf"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto original = Files("model");
    const auto obfuscated = Files("obf");
    // Equal sizes here and the lookup of each name below together prove that both directories hold
    // the same set of names.
    ASSERT_EQ(obfuscated.size(), original.size());
    for (const auto &[name, bytes] : original) {
        SCOPED_TRACE(name);
        ASSERT_EQ(obfuscated.count(name), 1U);
        // Checks both directions: shards must differ and other files must be equal. The index ends
        // in .safetensors.index.json, so it counts as one of the files to be copied unchanged.
        EXPECT_EQ(obfuscated.at(name) == bytes, !name.ends_with(".safetensors"));
    }
    r = Tool({"restore", "-q", "--seed-file", "seed", "obf", "back"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Compared inside EXPECT_TRUE so that a failure does not print the binary contents.
    EXPECT_TRUE(Files("back") == original);
    r = Tool({"verify", "-q", "--seed-file", "seed", "model", "obf"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // This form of verify is given neither the seed nor the original.
    r = Tool({"verify", "-q", "--obfuscated-only", "obf"});
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // An empty directory of the output's name is replaced.
    ASSERT_EQ(::mkdir(Path("empty").c_str(), 0755), 0);
    r = Tool({"restore", "-q", "--seed-file", "seed", "obf", "empty"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Files("empty") == original);
}

TEST_F(Directory, RefusedBeforeAnyWorkWithNothingLeft)
{
    ASSERT_EQ(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "model", "obf"}).exitCode, 0);
    // A second valid seed, so the restore below is refused for being the wrong one and not for
    // being malformed.
    ASSERT_EQ(RunTool(Dir(), {"seed", "new", "-o", "other"}).exitCode, 0);
    ASSERT_EQ(::mkdir(Path("full").c_str(), 0755), 0);
    WriteFile(Path("full/keep.txt"), "mine");
    WriteFile(Path("file"), "a file");
    const std::set<std::string> before = DirEntries(Dir());
    ExpectRefusal(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "model", "full"}),
                  "full: exists and is not empty", before);
    // The listing in ExpectRefusal covers only the top level, so the content of full needs its own
    // check.
    EXPECT_EQ(ReadFile(Path("full/keep.txt")), "mine");
    ExpectRefusal(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "model", "file"}),
                  "file: exists and is not a directory", before);
    ExpectRefusal(Tool({"restore", "-q", "--seed-file", "other", "obf", "back"}),
                  "this is not the seed the file was obfuscated with", before);

    // Weights the index does not list would be copied in the clear.
    WriteModel(Path("model/consolidated.safetensors"), {{"w", "F16", {4}}});
    // The stray file lies inside model, where the top-level listing does not see it, so before
    // still holds.
    ExpectRefusal(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "model", "out"}),
                  "consolidated.safetensors: a model file the index does not list", before);
    // Left in place, it would make the next run fail for this reason and not for the size limit.
    ASSERT_EQ(::unlink(Path("model/consolidated.safetensors").c_str()), 0);

    // A write that fails on a later shard takes the whole directory away.
    StartOptions opts;
    // The first shard holds 64*32*2 + 32*4 = 4224 bytes of tensors, the second 32*32*2 + 32*64*4 =
    // 10240. The failure thus comes when one shard can already be complete.
    opts.fileSizeLimit = 6000;  // the first shard fits, the second does not
    const RunResult r = RunTool(Dir(), {"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "model", "out"},
                                std::chrono::seconds(60), opts);
    // The system's text for EFBIG, the error of a write beyond the file size limit.
    ExpectRefusal(r, "File too large", before);
}

// Killed while the directory is built, the tool takes the hidden one away.
TEST_F(Directory, InterruptedRunLeavesNoDirectory)
{
    ASSERT_EQ(::mkdir(Path("big").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Path("big/sub").c_str(), 0755), 0);
    std::vector<TensorSpec> tensors;
    for (int i = 0; i < 24; ++i) {
        // 2 MiB per tensor, 48 MiB in all; with the single thread asked for below, this gives the
        // signal time to arrive while the tool is at work.
        tensors.push_back({"model.layers." + std::to_string(i) + ".self_attn.q_proj.weight", "F16", {1024, 1024}});
    }
    WriteModel(Path("big/model.safetensors"), tensors);
    WriteFile(Path("big/sub/notes.txt"), "notes");
    ASSERT_EQ(Tool({"plan", "-q", "big", "-o", "bigplan"}).exitCode, 0);
    const std::set<std::string> before = DirEntries(Dir());
    const pid_t pid =
        Start(Dir(), {"obfuscate", "-q", "-j", "1", "--seed-file", "seed", "--plan", "bigplan", "big", "out"});
    // kill treats 0 and negative ids as groups of processes, so the id must be positive before it
    // is used.
    ASSERT_GT(pid, 0);
    bool building = false;
    // Looks without sleeping, to catch the directory early, and the count bounds the wait if it
    // never appears. The prefix is the output's name with a leading dot and the tool's own suffix.
    for (int spin = 0; spin < 200000 && !building; ++spin) {
        for (const std::string &n : DirEntries(Dir())) {
            building = building || n.starts_with(".out.kestrel-obf-");
        }
    }
    ASSERT_TRUE(building) << "the directory was never built";
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const kestrel::testing::ChildResult r = kestrel::testing::WaitChild(pid, std::chrono::seconds(120));
    // kill also succeeds on a child that has ended but was not waited for, so this check is what
    // proves the run was cut short. The tool must die of the signal, not exit with a code, even
    // though it cleans up first.
    EXPECT_EQ(r.Signal(), SIGTERM);
    ::unlink(Path(".stdout").c_str());
    ::unlink(Path(".stderr").c_str());
    // The captured output streams were removed just above, so any difference left is the tool's.
    EXPECT_EQ(DirEntries(Dir()), before);
}

}  // namespace
}  // namespace kobf_test
