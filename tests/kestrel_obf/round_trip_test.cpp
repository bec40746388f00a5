// Whole files through the command line: obfuscate, restore, verify, plan
// templates, and what must not depend on the number of threads.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrel_obf/fixture.h"

namespace kobf_test {
namespace {

using nlohmann::json;

// Every kind on a shape it accepts, over every dtype the obfuscator takes,
// plus the dtypes it does not take, kept.
std::vector<Planned> AllKinds()
{
    // Each entry gives the tensor, then the operation, axis, window and window start, with later
    // fields left at their defaults. "row.window" covers rows 3 to 14 of 24. The BOOL tensor has 5
    // bytes, so "keep.f16" after it starts at an odd offset and the tool also meets data that is
    // not aligned to its element size.
    return {
        {{"row", "F16", {16, 8}}, "row_shuffle", 0},
        {{"row.window", "F16", {24, 8}}, "row_shuffle", 0, 12, 3},
        {{"col", "BF16", {8, 16}}, "col_shuffle", 1},
        {{"custom", "F32", {8, 16}}, "custom_col_shuffle", 1, 12, 2},
        {{"add_in", "I8", {4, 32}}, "col_shuffle_add_in", 1},
        {{"mtp", "U8", {4, 32}}, "mtp_col_shuffle", 1},
        {{"mask", "I16", {4, 16}}, "mul_mask", 1},
        {{"mask2", "U16", {4, 16}}, "mul_mask_2", 1},
        {{"coefficient", "I32", {4, 64}}, "col_shuffle_coefficient", 1},
        {{"mtp_coefficient", "U32", {4, 32}}, "mtp_col_shuffle_coefficient", 1},
        {{"switch", "F8_E4M3", {4, 16}}, "segment_switch", 1, 8},
        {{"segment", "F8_E5M2", {4, 32}}, "segment_col_shuffle", 1, 16},
        {{"neg", "F16", {16}}, "segment_neg", 0},
        {{"moe", "BF16", {2, 32}}, "moe_col_shuffle", 1, 16},
        {{"reshape", "F32", {1, 2, 2, 16, 16}}, "reshape_shuffle", 3, 256},
        {{"vl", "F16", {24, 8}}, "vl_col_shuffle", 0, 12},
        {{"keep.f64", "F64", {4}}},
        {{"keep.i64", "I64", {2, 2}}},
        {{"keep.u64", "U64", {3}}},
        {{"keep.bool", "BOOL", {5}}},
        {{"keep.f16", "F16", {8}}},
    };
}

// Kinds that leave the bytes as they are (the masks copy). Windows above are
// wide enough that a seeded permutation is the identity by chance only
// once in billions.
bool Changes(const Planned &p)
{
    // The round trip uses this in both directions: a tensor listed here must come out identical,
    // and any other must come out different. A new kind that leaves bytes alone has to be added
    // here.
    return p.op != "keep" && p.op != "mul_mask" && p.op != "mul_mask_2";
}

// Cuts one tensor's bytes out of a whole model file. The header passed in should be the parsed
// header of that same file.
std::string TensorBytes(const std::string &file, const json &header, const std::string &name)
{
    const uint64_t start = 8 + HeaderOf(file).size();
    const auto &off = header.at(name).at("data_offsets");
    return file.substr(start + off[0].get<uint64_t>(), off[1].get<uint64_t>() - off[0].get<uint64_t>());
}

// When metadataLast is set, metadata must not be empty and there must be at least one tensor, or
// the spliced header is not valid JSON. The pad flag has no effect in that case.
struct Layout {
    const char *what;
    std::vector<Planned> tensors;
    std::string metadata;  // "" for none
    bool pad;
    bool metadataLast;
};

class RoundTrip : public ObfTest {};

TEST_F(RoundTrip, RestoresEveryLayoutByteForByte)
{
    const Layout layouts[] = {
        {"every kind, no metadata", AllKinds(), "", true, false},
        {"empty metadata", AllKinds(), "{}", true, false},
        {"empty metadata with blank", AllKinds(), "{ }", false, false},
        {"rich metadata", AllKinds(), R"({"format":"pt", "note":"caf\u00e9 \"quoted\" \\ back","empty":"","n":"1"})",
         true, false},
        {"metadata after the tensors, unpadded", AllKinds(), R"({"format":"pt"})", false, true},
        {"no tensors", {}, "", true, false},
        {"no tensors, empty metadata", {}, "{}", false, false},
    };
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.what);
        std::string original;
        if (l.metadataLast) {
            std::string h = HeaderText(TensorsOf(l.tensors), "", false);
            h.insert(h.size() - 1, ",\"__metadata__\":" + l.metadata);
            uint64_t total = 0;
            for (const Planned &p : l.tensors) {
                total += Bytes(p.tensor);
            }
            original = LengthPrefix(h.size()) + h + RandomData(total, 7);
            WriteFile(Path("in"), original);
        } else {
            original = WriteModel(Path("in"), TensorsOf(l.tensors), l.metadata, l.pad);
        }
        WriteFile(Path("plan"), PlanJson(l.tensors, 2, 0.5));

        RunResult r = Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "out"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string obfuscated = ReadFile(Path("out"));
        const std::string inText = HeaderOf(original);
        const std::string outText = HeaderOf(obfuscated);
        EXPECT_EQ(outText.size() % 8, inText.size() % 8) << "the data moved off its alignment";

        const json in = json::parse(inText);
        const json out = json::parse(outText);
        json metadata = out.at("__metadata__");
        ASSERT_TRUE(metadata.contains("kestrel.obf.plan_sha256"));
        EXPECT_EQ(metadata["kestrel.obf.plan_sha256"].get<std::string>().size(), 64U);
        for (const char *key :
             {"kestrel.obf.plan_sha256", "kestrel.obf.format", "kestrel.obf.seed_check", "kestrel.obf.plan"}) {
            EXPECT_TRUE(metadata.contains(key)) << key;
            metadata.erase(key);
        }
        EXPECT_EQ(metadata, in.contains("__metadata__") ? in["__metadata__"] : json::object());
        for (const Planned &p : l.tensors) {
            SCOPED_TRACE(p.tensor.name);
            EXPECT_EQ(out.at(p.tensor.name), in.at(p.tensor.name));
            const bool same = TensorBytes(obfuscated, out, p.tensor.name) == TensorBytes(original, in, p.tensor.name);
            EXPECT_EQ(same, !Changes(p));
        }

        r = Tool({"verify", "-q", "--seed-file", "seed", "--plan", "plan", "in", "out"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        r = Tool({"restore", "-q", "--seed-file", "seed", "--plan", "plan", "out", "back"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ReadFile(Path("back")) == original) << "restore did not give the original back";
        r = Tool({"restore", "-q", "--seed-file", "seed", "out", "back2"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ReadFile(Path("back2")) == original) << "restore by the carried plan differs";
    }
}

// The default rules on a small model with the usual tensor names: the plan
// template chooses the documented operation for each, keeps what the
// obfuscator cannot take, and the template round-trips as it is.
TEST_F(RoundTrip, TemplateFromDefaultRules)
{
    struct Case {
        TensorSpec tensor;
        const char *op;
    };
    const Case cases[] = {
        {{"model.embed_tokens.weight", "BF16", {64, 32}}, "row_shuffle"},
        {{"model.layers.0.self_attn.q_proj.weight", "BF16", {32, 32}}, "col_shuffle"},
        {{"model.layers.0.self_attn.k_proj.weight", "BF16", {16, 32}}, "col_shuffle"},
        {{"model.layers.0.self_attn.o_proj.weight", "BF16", {32, 32}}, "custom_col_shuffle"},
        {{"model.layers.0.mlp.gate_proj.weight", "F16", {128, 32}}, "segment_col_shuffle"},
        {{"model.layers.0.mlp.down_proj.weight", "F16", {32, 128}}, "col_shuffle_add_in"},
        // Norms are kept: the sign flips of segment_neg are undone by abs().
        {{"model.layers.0.input_layernorm.weight", "F32", {32}}, "keep"},
        // 100 rows are no multiple of the rule's window of 64: kept, with why.
        {{"model.layers.1.mlp.up_proj.weight", "F16", {100, 32}}, "keep"},
        {{"model.rotary.inv_freq", "F64", {16}}, "keep"},
        {{"lm_head.weight", "F16", {64, 32}}, "row_shuffle"},
        {{"model.layers.0.self_attn.q_proj.scale", "U8", {4}}, "keep"},
    };
    std::vector<TensorSpec> tensors;
    for (const Case &c : cases) {
        tensors.push_back(c.tensor);
    }
    const std::string original = WriteModel(Path("in"), tensors, R"({"format":"pt"})");
    RunResult r = Tool({"plan", "in", "-o", "plan"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json plan = json::parse(ReadFile(Path("plan")));
    ASSERT_EQ(plan["tensors"].size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const json &e = plan["tensors"][i];
        SCOPED_TRACE(cases[i].tensor.name);
        EXPECT_EQ(e["name"], cases[i].tensor.name);
        EXPECT_EQ(e["dtype"], cases[i].tensor.dtype);
        EXPECT_EQ(e["bytes"], Bytes(cases[i].tensor));
        EXPECT_EQ(e["op"], cases[i].op);
    }
    EXPECT_NE(plan["tensors"][7]["note"].get<std::string>().find("does not divide"), std::string::npos);
    EXPECT_NE(plan["tensors"][8]["note"].get<std::string>().find("F64"), std::string::npos);

    // Printed to standard output without -o, the same plan.
    r = Tool({"plan", "in"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, ReadFile(Path("plan")));

    r = Tool({"obfuscate", "--seed-file", "seed", "--plan", "plan", "in", "out"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Not a terminal: plain progress lines, ending with the summary.
    EXPECT_NE(r.err.find("kestrel-obf: obfuscated 7 tensors"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("7 of 11 tensors transformed"), std::string::npos) << r.err;
    // Machine-readable: the summary on stdout, progress as JSON lines.
    r = Tool({"obfuscate", "--json", "--json-progress", "--seed-file", "seed", "--plan", "plan", "in", "out.json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json summary = json::parse(r.out);
    EXPECT_EQ(summary["transformed_tensors"], 7);
    EXPECT_EQ(summary["kept_tensors"], 4);
    const std::string lastLine = r.err.substr(r.err.rfind('{'));
    EXPECT_EQ(json::parse(lastLine)["done"], true) << r.err;
    r = Tool({"plan", "--check", "--json", "--min-coverage", "99.9", "in"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_LT(json::parse(r.out.substr(0, r.out.find('\n')))["coverage_percent"].get<double>(), 99.9);
    // The plan travels in the file: the seed alone restores it.
    r = Tool({"restore", "-q", "--seed-file", "seed", "out", "back"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("back")) == original);
}

// The built-in rules know the names of the common families; the earlier
// rule set stays selectable by name.
TEST_F(RoundTrip, BuiltInRulesCoverTheCommonFamilies)
{
    struct Case {
        TensorSpec tensor;
        const char *op;
    };
    const Case cases[] = {
        // GPT-2 (Conv1D weights are [in, out])
        {{"transformer.wte.weight", "F16", {64, 32}}, "row_shuffle"},
        {{"transformer.wpe.weight", "F16", {16, 32}}, "row_shuffle"},
        {{"transformer.h.0.attn.c_attn.weight", "F16", {32, 96}}, "col_shuffle"},
        {{"transformer.h.0.attn.c_proj.weight", "F16", {32, 32}}, "custom_col_shuffle"},
        {{"transformer.h.0.mlp.c_fc.weight", "F16", {32, 128}}, "col_shuffle"},
        {{"transformer.h.0.mlp.c_proj.weight", "F16", {128, 32}}, "col_shuffle_add_in"},
        {{"transformer.h.0.ln_1.weight", "F16", {32}}, "keep"},
        // Falcon, GPT-NeoX
        {{"transformer.word_embeddings.weight", "BF16", {64, 32}}, "row_shuffle"},
        {{"transformer.h.0.self_attention.query_key_value.weight", "BF16", {96, 32}}, "col_shuffle"},
        {{"transformer.h.0.self_attention.dense.weight", "BF16", {32, 32}}, "custom_col_shuffle"},
        {{"transformer.h.0.mlp.dense_h_to_4h.weight", "BF16", {128, 32}}, "col_shuffle"},
        {{"transformer.h.0.mlp.dense_4h_to_h.weight", "BF16", {32, 128}}, "col_shuffle_add_in"},
        {{"gpt_neox.embed_in.weight", "F16", {64, 32}}, "row_shuffle"},
        {{"embed_out.weight", "F16", {64, 32}}, "row_shuffle"},
        // Mixture of experts
        {{"model.layers.0.block_sparse_moe.gate.weight", "BF16", {8, 32}}, "col_shuffle"},
        {{"model.layers.0.block_sparse_moe.experts.0.w1.weight", "BF16", {128, 32}}, "segment_col_shuffle"},
        {{"model.layers.0.block_sparse_moe.experts.0.w2.weight", "BF16", {32, 128}}, "col_shuffle_add_in"},
        {{"model.layers.0.mlp.experts.gate_up_proj", "BF16", {4, 32, 64}}, "col_shuffle"},
    };
    std::vector<TensorSpec> tensors;
    for (const Case &c : cases) {
        tensors.push_back(c.tensor);
    }
    const std::string original = WriteModel(Path("in"), tensors);
    ASSERT_EQ(Tool({"plan", "-q", "in", "-o", "plan"}).exitCode, 0);
    const json plan = json::parse(ReadFile(Path("plan")));
    EXPECT_EQ(plan["rules"], "builtin-2");
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].tensor.name);
        EXPECT_EQ(plan["tensors"][i]["op"], cases[i].op);
    }
    ASSERT_EQ(Tool({"plan", "-q", "--rule-set", "builtin-1", "in", "-o", "plan1"}).exitCode, 0);
    const json plan1 = json::parse(ReadFile(Path("plan1")));
    EXPECT_EQ(plan1["rules"], "builtin-1");
    EXPECT_EQ(plan1["tensors"][6]["op"], "segment_neg") << "builtin-1 flipped the signs of norms";

    // A dry run checks everything and writes nothing.
    const std::set<std::string> before = DirEntries(Dir());
    RunResult r = Tool({"obfuscate", "--dry-run", "--seed-file", "seed", "--plan", "plan", "in", "out"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("would be transformed"), std::string::npos) << r.err;
    EXPECT_EQ(DirEntries(Dir()), before);
    r = Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "out"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Tool({"restore", "-q", "--seed-file", "seed", "out", "back"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("back")) == original);
}

TEST_F(RoundTrip, RulesOptionReplacesTheBuiltInRules)
{
    // "a.weight" matches both rules and must get the first, so the order of the rules decides.
    // "b.weight" falls through to the catch-all.
    WriteModel(Path("in"), {{"a.weight", "F16", {8, 8}}, {"b.weight", "F16", {8, 8}}});
    WriteFile(Path("rules"), R"({"format":"kestrel-obf rules","version":1,"config":{"block_num":2},
        "rules":[{"match":"a.*","op":"row_shuffle","axis":-2,"window":4},{"match":"*","op":"segment_neg","axis":-1}]})");
    const RunResult r = Tool({"plan", "in", "--rules", "rules"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json plan = json::parse(r.out);
    EXPECT_EQ(plan["config"]["block_num"], 2);
    EXPECT_EQ(plan["tensors"][0]["op"], "row_shuffle");
    // Negative axes count from the end and are stored resolved: with two dimensions, -2 becomes 0
    // and -1 becomes 1.
    EXPECT_EQ(plan["tensors"][0]["axis"], 0);
    EXPECT_EQ(plan["tensors"][0]["window"], 4);
    EXPECT_EQ(plan["tensors"][1]["op"], "segment_neg");
    EXPECT_EQ(plan["tensors"][1]["axis"], 1);
}

// On a terminal the progress is a bar redrawn in place and cleared before
// the closing line; --quiet prints nothing there either.
TEST_F(RoundTrip, ProgressOnATerminal)
{
    const std::vector<Planned> tensors = ManyTensors();
    WriteModel(Path("in"), TensorsOf(tensors));
    WriteFile(Path("plan"), PlanJson(tensors));
    auto onTerminal = [&](bool quiet) {
        // The child is a session leader whose standard streams are the
        // terminal's far end, as a login shell's would be.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char slave[128] = {};
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, slave, sizeof slave) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            if (master >= 0) {
                ::close(master);
            }
            return std::string();
        }
        std::vector<std::string> argv = {KOBF_BINARY, "obfuscate"};
        if (quiet) {
            argv.emplace_back("-q");
        }
        argv.insert(argv.end(), {"--seed-file", "seed", "--plan", "plan", "in", "out"});
        const pid_t pid = kestrel::testing::ForkProgram(std::move(argv), {}, [&] {
            if (::setsid() < 0) {
                return false;
            }
            const int fd = ::open(slave, O_RDWR);
            return fd >= 0 && ::ioctl(fd, TIOCSCTTY, 0) == 0 && ::dup2(fd, 0) >= 0 && ::dup2(fd, 1) >= 0 &&
                   ::dup2(fd, 2) >= 0 && (fd <= 2 || ::close(fd) == 0) && ::chdir(Dir().c_str()) == 0;
        });
        std::string seen;
        char buf[4096];
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) {
                break;
            }
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) {
                break;  // EIO once the child has closed the terminal
            }
            seen.append(buf, static_cast<size_t>(n));
        }
        ::close(master);
        EXPECT_EQ(kestrel::testing::WaitChild(pid).ExitCode(), 0) << seen;
        return seen;
    };
    const std::string bar = onTerminal(false);
    EXPECT_NE(bar.find("\r\x1b[K"), std::string::npos) << bar;
    EXPECT_NE(bar.find("kestrel-obf: obfuscated 18 tensors"), std::string::npos) << bar;
    EXPECT_EQ(onTerminal(true), "");
}

TEST_F(RoundTrip, AnotherSeedIsRefusedBeforeAnythingIsWritten)
{
    const std::vector<Planned> tensors = ManyTensors();
    WriteModel(Path("in"), TensorsOf(tensors));
    WriteFile(Path("plan"), PlanJson(tensors));
    ASSERT_EQ(RunTool(Dir(), {"seed", "new", "-o", "other"}).exitCode, 0);
    ASSERT_EQ(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "out"}).exitCode, 0);
    const std::set<std::string> before = DirEntries(Dir());
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"restore", "-q", "--seed-file", "other", "out", "back"},
             {"restore", "-q", "--seed-file", "other", "--plan", "plan", "out", "back"},
             {"verify", "-q", "--seed-file", "other", "in", "out"},
             {"verify", "-q", "--obfuscated-only", "--seed-file", "other", "out"},
         }) {
        SCOPED_TRACE(args[0]);
        ExpectRefusal(Tool(args), "out: this is not the seed the file was obfuscated with", before);
    }
    // The digests of the obfuscated data need neither seed nor original.
    const RunResult r = Tool({"verify", "-q", "--obfuscated-only", "out"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(RoundTrip, VerifyCatchesOneFlippedByte)
{
    const std::vector<Planned> tensors = ManyTensors();
    WriteModel(Path("in"), TensorsOf(tensors));
    WriteFile(Path("plan"), PlanJson(tensors));
    ASSERT_EQ(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "good"}).exitCode, 0);
    const std::string good = ReadFile(Path("good"));
    const json header = json::parse(HeaderOf(good));
    const uint64_t dataStart = 8 + HeaderOf(good).size();

    for (const char *victim : {"layer.5", "layer.7", "layer.10"}) {  // column shuffle, kept, sign flips
        SCOPED_TRACE(victim);
        std::string bad = good;
        const uint64_t at = dataStart + header[victim]["data_offsets"][0].get<uint64_t>() + 37;
        bad[at] = static_cast<char>(bad[at] ^ 0x10);
        WriteFile(Path("bad"), bad);
        const RunResult r = Tool({"verify", "-q", "--seed-file", "seed", "--plan", "plan", "in", "bad"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(std::string("tensor '") + victim + "'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("1 difference:"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        const RunResult d = Tool({"verify", "-q", "--obfuscated-only", "bad"});
        EXPECT_EQ(d.exitCode, 1);
        EXPECT_NE(d.err.find(std::string("tensor '") + victim + "': SHA-256"), std::string::npos) << d.err;
    }
}

}  // namespace
}  // namespace kobf_test
