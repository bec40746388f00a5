// The tool's plan check against the library: for every kind, over a list of
// shapes, axes, windows, starts and block counts, WhyNot refuses an entry
// exactly when ApplyWeightObfuscation refuses the operation the tool would
// run for it, in both directions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrel/obfuscation.h"
#include "plan.h"

namespace {

using kobf::PlanConfig;
using kobf::PlanEntry;

struct Shape {
    const char *dtype;
    std::vector<uint64_t> dims;
};

// Shapes that meet and miss each rule: windows, halves, groups and twice the
// group along every axis, the merged view of a 5-dimensional tensor, and
// elements of 4, 2 and 1 bytes.
const std::vector<Shape> kShapes = {
    {"F32", {8}},
    {"F32", {6}},
    {"BF16", {4, 8}},
    {"F32", {3, 12}},
    {"I8", {2, 16}},
    {"F16", {2, 3, 4, 2, 128}},
    {"F32", {1, 2, 2, 16, 16}},
    {"F32", {1, 1, 2, 4, 32}},
};
const std::vector<uint32_t> kWindows = {0, 1, 2, 3, 4, 5, 6, 8, 12, 16, 24, 32, 256};
const std::vector<uint32_t> kStarts = {0, 1, 2, 4};
const std::vector<uint32_t> kBlockNums = {1, 2, 3};

int32_t LibraryStatus(const PlanEntry &e, const PlanConfig &config, bool obfuscate)
{
    static const std::vector<uint8_t> seed(32, 0x5a);
    const ObfConfig c = kobf::MakeConfig(e, config, obfuscate);
    WeightObfuscator *obf = CreateWeightObfuscator(seed.data(), static_cast<uint32_t>(seed.size()), &c);
    if (obf == nullptr) {
        ADD_FAILURE() << "CreateWeightObfuscator failed";
        return KESTREL_REFUSED;
    }
    uint64_t bytes = kobf::FindDType(e.dtype)->size;
    for (const uint64_t d : e.shape) {
        bytes *= d;
    }
    std::vector<uint8_t> src(bytes);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    std::vector<uint8_t> dst(src.size());
    const ObfOperation op = kobf::MakeOperation(e);
    const int32_t status = ApplyWeightObfuscation(obf, src.data(), static_cast<uint32_t>(src.size()), &op, dst.data());
    DestroyWeightObfuscator(obf);
    return status;
}

std::string Describe(const PlanEntry &e, const PlanConfig &config)
{
    std::string s = std::string(kobf::OpName(e.kind)) + " " + e.dtype + " [";
    for (size_t i = 0; i < e.shape.size(); ++i) {
        s += (i == 0 ? "" : ",") + std::to_string(e.shape[i]);
    }
    return s + "] axis " + std::to_string(e.axis) + " window " + std::to_string(e.window) + " start " +
           std::to_string(e.start) + " block_num " + std::to_string(config.blockNum);
}

TEST(PlanCheck, RefusesExactlyWhatTheLibraryRefuses)
{
    int accepted = 0;
    int refused = 0;
    for (int kind = ROW_SHUFFLE; kind <= VL_COL_SHUFFLE; ++kind) {
        const bool takesStart = kestrel::kObfKindFacts[kind].takesStart;
        for (const Shape &shape : kShapes) {
            for (uint32_t axis = 0; axis <= shape.dims.size(); ++axis) {
                for (const uint32_t window : kWindows) {
                    for (const uint32_t start : kStarts) {
                        // Kinds that read no start are refused one by the
                        // plan rule below, not by the library, which ignores it.
                        if (start != 0 && !takesStart) {
                            continue;
                        }
                        for (const uint32_t blockNum : kBlockNums) {
                            PlanEntry e;
                            e.dtype = shape.dtype;
                            e.shape = shape.dims;
                            e.kind = kind;
                            e.axis = axis;
                            e.window = window;
                            e.start = start;
                            PlanConfig config;
                            config.blockNum = blockNum;
                            const std::string why = kobf::WhyNot(e, config);
                            for (const bool obfuscate : {true, false}) {
                                const int32_t status = LibraryStatus(e, config, obfuscate);
                                EXPECT_EQ(why.empty(), status == KESTREL_OK)
                                    << Describe(e, config) << (obfuscate ? " obfuscating" : " de-obfuscating")
                                    << ": the plan check says \"" << why << "\", the library " << status;
                            }
                            ++(why.empty() ? accepted : refused);
                        }
                    }
                }
            }
        }
        if (HasFailure()) {
            return;  // one kind's disagreements are enough to read
        }
    }
    // Both sides of every rule are reached.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

// Each kind is accepted on some shape: the list of shapes does not leave a
// kind's rule untested on its accepting side.
TEST(PlanCheck, EveryKindFitsSomeShape)
{
    for (int kind = ROW_SHUFFLE; kind <= VL_COL_SHUFFLE; ++kind) {
        bool fits = false;
        for (const Shape &shape : kShapes) {
            for (uint32_t axis = 0; axis < shape.dims.size() && !fits; ++axis) {
                PlanEntry e;
                e.dtype = shape.dtype;
                e.shape = shape.dims;
                e.kind = kind;
                e.axis = axis;
                e.window = kobf::DefaultWindow(kind, shape.dims, axis);
                fits = kobf::WhyNot(e, PlanConfig{}).empty();
            }
        }
        EXPECT_TRUE(fits) << kobf::OpName(kind);
    }
}

// A start on a kind that reads none is refused by the plan, though the
// library would ignore it: a plan never carries a start that does nothing.
TEST(PlanCheck, StartOnlyWhereTheKindReadsIt)
{
    for (int kind = ROW_SHUFFLE; kind <= VL_COL_SHUFFLE; ++kind) {
        PlanEntry e;
        e.dtype = "F32";
        e.shape = {4, 64};
        e.kind = kind;
        e.axis = 1;
        e.window = 4;
        e.start = 8;
        const std::string why = kobf::WhyNot(e, PlanConfig{});
        if (kestrel::kObfKindFacts[kind].takesStart) {
            EXPECT_EQ(why, "") << kobf::OpName(kind);
        } else {
            EXPECT_EQ(why, std::string(kobf::OpName(kind)) + " takes no window start");
        }
    }
}

}  // namespace
