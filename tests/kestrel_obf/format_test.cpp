// The format an obfuscated file carries, as tools/kestrel-obf/README.md
// writes it down for loaders built elsewhere: the keys, the seed check of a
// known seed, and every plan entry's library fields against the records the
// tool gives the library.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kestrel_obf/fixture.h"

namespace kobf_test {
namespace {

using nlohmann::json;

class Format : public ObfTest {};

TEST_F(Format, KeysSeedCheckAndLibraryFieldsAreThoseTheReadmeNames)
{
    std::string seed;
    // The bytes 0 to 31. A fixed seed is needed because the expected seed check below depends on
    // it; the fixture's own seed is new for each test.
    for (int i = 0; i < 32; ++i) {
        seed += static_cast<char>(i);
    }
    WriteFile(Path("known"), seed);
    ASSERT_EQ(::chmod(Path("known").c_str(), 0600), 0);
    // The values after the kind are axis, window and start. For row, a window of 12 from 2 covers
    // rows 2 to 13 of 16; where the window is left out, the tool chooses it.
    const std::vector<Planned> tensors = {
        {{"row", "BF16", {16, 8}}, "row_shuffle", 0, 12, 2},
        {{"col", "F32", {4, 16}}, "col_shuffle", 1},
        {{"mtp", "U8", {4, 32}}, "mtp_col_shuffle", 1},
        {{"seg", "F16", {64, 4}}, "segment_col_shuffle", 0, 16},
        {{"neg", "F16", {16}}, "segment_neg", 0},
        {{"vl", "I8", {24, 8}}, "vl_col_shuffle", 0, 12},
        {{"kept", "F64", {2}}},
    };
    const std::string original = WriteModel(Path("in"), TensorsOf(tensors));
    // Two blocks and a ratio of 0.5 differ from PlanJson's defaults of 1 and 1.0, so the checks
    // below notice if the tool ignores them.
    WriteFile(Path("plan"), PlanJson(tensors, 2, 0.5));
    ASSERT_EQ(Tool({"obfuscate", "-q", "--seed-file", "known", "--plan", "plan", "in", "out"}).exitCode, 0);
    const std::string file = ReadFile(Path("out"));
    const json header = json::parse(HeaderOf(file));
    const json &meta = header.at("__metadata__");
    EXPECT_EQ(meta.at("kestrel.obf.format"), "2");
    EXPECT_EQ(meta.at("kestrel.obf.seed_check"), "774cfa74352e4de138e8c2afd64e48b4");
    // A SHA-256 digest has 32 bytes, hence 64 hex digits.
    EXPECT_EQ(meta.at("kestrel.obf.plan_sha256").get<std::string>().size(), 64U);
    // Metadata values are strings in this format, so the plan is JSON inside a JSON string and has
    // to be parsed a second time.
    const json plan = json::parse(meta.at("kestrel.obf.plan").get<std::string>());
    EXPECT_EQ(plan.at("format"), "kestrel-obf plan");
    // The plan written above says version 1; the one carried in the file is version 2.
    EXPECT_EQ(plan.at("version"), 2);

    // dataType and elementSize by dtype; the ObfConfig length field by kind.
    struct Want {
        uint32_t obfType;
        int32_t startIdx;
        int32_t customLen;
        uint32_t dataType;
        uint32_t elementSize;
        const char *lengthField;  // the one ObfConfig length the kind reads, or ""
    };
    // Row i belongs to tensor i, so the order must follow the list above. The kept tensor comes
    // last and has no row. For mtp the window is the tool's choice: 16 on an axis of 32.
    const Want want[] = {
        {0, 2, 12, 1, 2, "rowNum"},      {1, 0, 16, 0, 4, ""},
        {4, 0, 16, 3, 1, "colNum"},      {10, 0, 16, 1, 2, "segmentLen"},
        {11, 0, 16, 1, 2, "segmentLen"}, {14, 0, 12, 3, 1, "vlColNum"},
    };
    // The loop indexes both lists with the same i, so a different count has to stop the test.
    ASSERT_EQ(plan.at("tensors").size(), tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i) {
        const json &e = plan["tensors"][i];
        SCOPED_TRACE(tensors[i].tensor.name);
        EXPECT_EQ(e.at("name"), tensors[i].tensor.name);
        EXPECT_EQ(e.at("sha256").get<std::string>().size(), 64U);
        // A kept tensor has a digest but no lib. Leaving here also keeps i from reading past the
        // end of want.
        if (tensors[i].op == "keep") {
            EXPECT_FALSE(e.contains("lib"));
            continue;
        }
        const json &lib = e.at("lib");
        EXPECT_EQ(lib.at("obfType"), want[i].obfType);
        EXPECT_EQ(lib.at("axis"), tensors[i].axis);
        EXPECT_EQ(lib.at("startIdx"), want[i].startIdx);
        EXPECT_EQ(lib.at("customLen"), want[i].customLen);
        EXPECT_EQ(lib.at("dataType"), want[i].dataType);
        EXPECT_EQ(lib.at("elementSize"), want[i].elementSize);
        EXPECT_EQ(lib.at("blockNum"), 2);
        EXPECT_EQ(lib.at("shuffleRatio"), 0.5);
        EXPECT_EQ(lib.at("segmentDivisor"), 1);
        for (const char *field : {"rowNum", "colNum", "segmentLen", "vlColNum"}) {
            // At most one of the four lengths carries the window and the others must be 0: for
            // row, rowNum is 12 and the rest are 0. The col entry names no field, so all four are
            // 0.
            EXPECT_EQ(lib.at(field), std::string(field) == want[i].lengthField ? want[i].customLen : 0) << field;
        }
    }

    // A loader that changes a field of lib is refused: the tool derives it.
    std::string doctored = file;
    // The quotes are escaped because the plan sits inside a JSON string. With the comma the text
    // matches type 1 alone, not 10, 11 or 14, so it finds the entry of col.
    const std::string from = "\\\"obfType\\\":1,";
    const size_t at = doctored.find(from);
    ASSERT_NE(at, std::string::npos);
    // One digit replaces another, so the header's length and the data offsets stay valid and only
    // the value is wrong.
    doctored.replace(at, from.size(), "\\\"obfType\\\":2,");
    WriteFile(Path("doctored"), doctored);
    const RunResult r = Tool({"restore", "-q", "--seed-file", "known", "doctored", "back"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("tensor 'col': its lib fields"), std::string::npos) << r.err;

    // The untouched file restores, which shows that the changed field caused the refusal.
    ASSERT_EQ(Tool({"restore", "-q", "--seed-file", "known", "out", "back"}).exitCode, 0);
    EXPECT_TRUE(ReadFile(Path("back")) == original);
}

// Files of format 1 (the digest alone) still restore with their plan.
TEST_F(Format, FormatOneFilesRestoreWithTheirPlan)
{
    const std::vector<Planned> tensors = {{{"w", "F16", {8, 8}}, "col_shuffle", 1}};
    // The model has metadata of its own, which gives the digest entry a place to be inserted.
    const std::string original = WriteModel(Path("in"), TensorsOf(tensors), R"({"a":"b"})");
    WriteFile(Path("plan"), PlanJson(tensors));
    ASSERT_EQ(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "out"}).exitCode, 0);
    // Rewrite the output as format 1 wrote it: only the digest entry, padded
    // inside itself, after the opening brace of __metadata__.
    const std::string file = ReadFile(Path("out"));
    const json meta = json::parse(HeaderOf(file)).at("__metadata__");
    const std::string text = HeaderOf(original);
    const std::string digest = meta.at("kestrel.obf.plan_sha256");
    std::string entry;
    // The entry's length must be a multiple of 8 so that the header grows in steps of 8. Unpadded
    // it is 25 + 2 + 64 + 2 = 93 characters, so three spaces make 96. JSON allows spaces before
    // the colon, and one of eight consecutive lengths always fits.
    for (size_t pad = 0; pad < 8; ++pad) {
        entry = "\"kestrel.obf.plan_sha256\"" + std::string(pad, ' ') + ":\"" + digest + "\",";
        if (entry.size() % 8 == 0) {
            break;
        }
    }
    std::string v1 = text;
    // find gives the position of the brace; one further is just inside the object, before its
    // first key.
    v1.insert(v1.find("{\"a\"") + 1, entry);
    // The data is taken over as it is: offsets count from the end of the header, so a header of
    // another length does not disturb them.
    const std::string data = file.substr(8 + HeaderOf(file).size());
    WriteFile(Path("v1"), LengthPrefix(v1.size()) + v1 + data);
    const std::set<std::string> before = DirEntries(Dir());
    // The digest can confirm a plan but not supply one, so the tool has to ask for it.
    ExpectRefusal(Tool({"restore", "-q", "--seed-file", "seed", "v1", "back"}), "give its plan with --plan", before);
    const RunResult r = Tool({"restore", "-q", "--seed-file", "seed", "--plan", "plan", "v1", "back"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The inserted digest entry must be gone again, spaces included, for the files to be equal.
    EXPECT_TRUE(ReadFile(Path("back")) == original);
}

// Cuts one tensor's bytes out of a file. Offsets are relative to the end of the header and the
// second is exclusive: with a 400-byte header, [256, 512] is the 256 bytes from position 8 + 400 +
// 256 = 664.
std::string TensorBytes(const std::string &file, const json &header, const std::string &name)
{
    const uint64_t start = 8 + HeaderOf(file).size();
    const auto &off = header.at(name).at("data_offsets");
    return file.substr(start + off[0].get<uint64_t>(), off[1].get<uint64_t>() - off[0].get<uint64_t>());
}

// Tensors past the library's 4 GiB limit go in slices of rows: with a
// test-only lower limit, every sliceable kind must give the bytes one call
// over the whole tensor gives, and restore either way.
TEST_F(Format, SlicedTensorsEqualWholeOnes)
{
    // Each entry works along axis 1, so cutting between rows never splits the axis being changed;
    // rows3 shows this with a third dimension. The smallest tensors have 512 bytes, well over the
    // limit of 100 set below.
    const std::vector<Planned> tensors = {
        {{"col", "F16", {16, 32}}, "col_shuffle", 1},
        {{"custom", "F32", {16, 16}}, "custom_col_shuffle", 1, 12, 2},
        {{"add_in", "I8", {32, 32}}, "col_shuffle_add_in", 1},
        {{"mtp", "U8", {32, 32}}, "mtp_col_shuffle", 1},
        {{"coefficient", "I32", {16, 16}}, "col_shuffle_coefficient", 1},
        {{"mtp_coefficient", "U32", {16, 16}}, "mtp_col_shuffle_coefficient", 1},
        {{"switch", "F8_E4M3", {32, 16}}, "segment_switch", 1, 8},
        {{"segment", "F8_E5M2", {32, 32}}, "segment_col_shuffle", 1, 16},
        {{"neg", "F16", {16, 16}}, "segment_neg", 1},
        {{"moe", "BF16", {16, 32}}, "moe_col_shuffle", 1, 16},
        {{"vl", "F16", {16, 24}}, "vl_col_shuffle", 1, 12},
        {{"rows3", "F16", {8, 8, 4}}, "row_shuffle", 1},
    };
    const std::string original = WriteModel(Path("in"), TensorsOf(tensors));
    WriteFile(Path("plan"), PlanJson(tensors));
    StartOptions sliced;
    // Set for the child alone, so runs that pass empty options keep the tool's normal limit.
    sliced.env = {"KESTREL_OBF_TEST_SLICE_BYTES=100"};
    auto run = [&](const std::vector<std::string> &args, const StartOptions &opts) {
        const RunResult r = RunTool(Dir(), args, std::chrono::seconds(60), opts);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    };
    run({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "whole"}, {});
    run({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "sliced"}, sliced);
    const std::string whole = ReadFile(Path("whole"));
    const std::string parts = ReadFile(Path("sliced"));
    // Each file is read through its own header. The carried plans differ in slice_rows, so the
    // headers differ and whole files could not be compared.
    const json wholeHeader = json::parse(HeaderOf(whole));
    const json partsHeader = json::parse(HeaderOf(parts));
    const json plan = json::parse(partsHeader["__metadata__"]["kestrel.obf.plan"].get<std::string>());
    for (size_t i = 0; i < tensors.size(); ++i) {
        const std::string &name = tensors[i].tensor.name;
        SCOPED_TRACE(name);
        // Proves that the limit took effect; otherwise the comparison below would set two whole
        // runs against each other.
        EXPECT_GT(plan["tensors"][i].value("slice_rows", 0), 0) << "not sliced";
        EXPECT_TRUE(TensorBytes(whole, wholeHeader, name) == TensorBytes(parts, partsHeader, name));
    }
    // The digests of tensors written in parts are those of the whole bytes.
    run({"verify", "-q", "--obfuscated-only", "sliced"}, {});
    run({"verify", "-q", "--seed-file", "seed", "in", "sliced"}, sliced);
    // Crossed on purpose: the sliced file is restored without the lowered limit, and the whole
    // file further down with it.
    run({"restore", "-q", "--seed-file", "seed", "sliced", "back"}, {});
    EXPECT_TRUE(ReadFile(Path("back")) == original);
    run({"restore", "-q", "--seed-file", "seed", "whole", "back2"}, sliced);
    EXPECT_TRUE(ReadFile(Path("back2")) == original);
}

}  // namespace
}  // namespace kobf_test

namespace kobf_test {
namespace {

// On a file system in memory the output is written through a shared
// mapping, elsewhere with pwrite: the files must be the same.
TEST_F(Format, MappedOutputEqualsWrittenOutput)
{
    struct stat st {};
    // A missing directory and one without write permission both skip the test, since without it
    // there is no mapped output to compare.
    if (::stat("/dev/shm", &st) != 0 || !S_ISDIR(st.st_mode) || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/shm";
    }
    const kestrel::testing::TempDir shm("kobf_mapped", kestrel::testing::TempDir::kPreferTmpfs);
    // 24 tensors of several sizes and kinds, some of them kept, so both changed and copied data
    // pass through each way of writing.
    const std::vector<Planned> tensors = ManyTensors();
    const std::string original = WriteModel(Path("in"), TensorsOf(tensors));
    WriteFile(Path("plan"), PlanJson(tensors));
    ASSERT_EQ(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "written"}).exitCode, 0);
    const RunResult r = Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", shm / "mapped"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Here whole files are compared, header included, as both runs had the same plan and limit.
    EXPECT_TRUE(ReadFile(shm / "mapped") == ReadFile(Path("written")));
    // Input and output both lie in memory this time, so restoring is covered there as well.
    ASSERT_EQ(Tool({"restore", "-q", "--seed-file", "seed", shm / "mapped", shm / "back"}).exitCode, 0);
    EXPECT_TRUE(ReadFile(shm / "back") == original);
    // Tensors in parts, hashed from the mapping once written.
    StartOptions parts;
    // The F32 tensors with 40 and 48 rows have 10240 and 12288 bytes and are split. Those with 32
    // rows have exactly 8192, and the largest F16 and BF16 ones 6144.
    parts.env = {"KESTREL_OBF_TEST_SLICE_BYTES=8192"};  // splits the largest F32 tensors
    RunResult p = RunTool(Dir(), {"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", shm / "parts"},
                          std::chrono::seconds(60), parts);
    ASSERT_EQ(p.exitCode, 0) << p.err;
    // Checks the stored digests against the file itself; the verify below compares it with the
    // original through the seed.
    p = Tool({"verify", "-q", "--obfuscated-only", shm / "parts"});
    EXPECT_EQ(p.exitCode, 0) << p.err;
    p = Tool({"verify", "-q", "--seed-file", "seed", "in", shm / "parts"});
    EXPECT_EQ(p.exitCode, 0) << p.err;
}

}  // namespace
}  // namespace kobf_test

namespace kobf_test {
namespace {

// A real tensor past 4 GiB, in slices: 9 GiB of disk and a minute or more,
// so it runs only when KESTREL_OBF_LARGE_TESTS is set.
TEST_F(Format, TensorPastFourGibRoundTrips)
{
    if (std::getenv("KESTREL_OBF_LARGE_TESTS") == nullptr) {
        GTEST_SKIP() << "set KESTREL_OBF_LARGE_TESTS to run (writes about 14 GiB)";
    }
    // 36864 * 65536 elements of 2 bytes.
    const TensorSpec big{"model.layers.0.mlp.up.weight", "BF16", {36864, 65536}};  // 4.5 GiB
    const std::string header = HeaderText({big}, "", true);
    {
        // Written by hand in pieces, since WriteModel returns the whole file as a string and would
        // hold 4.5 GiB in memory.
        const int fd = ::open(Path("in").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string prefix = LengthPrefix(header.size()) + header;
        ASSERT_EQ(::write(fd, prefix.data(), prefix.size()), static_cast<ssize_t>(prefix.size()));
        // One random block of 64 MiB is written again and again, 72 times for this tensor.
        const std::string chunk = RandomData(64ULL << 20, 5);
        for (uint64_t done = 0; done < Bytes(big); done += chunk.size()) {
            // Limits the last piece to what remains, so the file would still end correctly if the
            // size were no multiple of the block.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), Bytes(big) - done));
            ASSERT_EQ(::write(fd, chunk.data(), n), static_cast<ssize_t>(n));
        }
        ::close(fd);
    }
    WriteFile(Path("plan"), PlanJson({{big, "col_shuffle", 1}}));
    const auto slow = std::chrono::minutes(20);
    RunResult r = RunTool(Dir(), {"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "obf"}, slow);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string head(1 << 20, '\0');  // the header, not the 4.5 GiB behind it
    std::ifstream obf(Path("obf"), std::ios::binary);
    obf.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Cuts the buffer to what was read, in case the file is shorter than 1 MiB.
    head.resize(static_cast<size_t>(obf.gcount()));
    const json meta = json::parse(HeaderOf(head)).at("__metadata__");
    const json plan = json::parse(meta.at("kestrel.obf.plan").get<std::string>());
    // No environment variable is set in this test, so the slicing comes from the tool's real
    // limit.
    EXPECT_GT(plan["tensors"][0].value("slice_rows", 0), 0);
    // Verifying against the original takes the place of a restore, which would write another 4.5
    // GiB.
    r = RunTool(Dir(), {"verify", "-q", "--seed-file", "seed", "in", "obf"}, slow);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = RunTool(Dir(), {"verify", "-q", "--obfuscated-only", "obf"}, slow);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace kobf_test
