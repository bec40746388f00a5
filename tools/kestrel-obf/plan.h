// Plans: which operation each tensor of a model gets. A rule file maps
// tensor-name patterns to operations and produces a plan template; a plan
// names every tensor with its dtype, shape and operation (or "keep"), and its
// digest is what an obfuscated file records.
#ifndef KESTREL_TOOLS_OBF_PLAN_H
#define KESTREL_TOOLS_OBF_PLAN_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrel/obfuscation.h"
#include "safetensors.h"

namespace kobf {

inline constexpr int kKeep = -1;

// OpName is the plan's name of an operation kind (the ObfType enumerator in
// lower case) or "keep"; OpFromName the reverse, nullopt for an unknown name.
const char *OpName(int kind);
std::optional<int> OpFromName(std::string_view name);

struct PlanConfig {
    uint32_t blockNum = 1;      // blocks of the block-wise kinds
    double shuffleRatio = 1.0;  // share of each block col_shuffle_coefficient shuffles
};

struct PlanEntry {
    std::string name;
    std::string dtype;
    std::vector<uint64_t> shape;
    uint64_t bytes = 0;
    int kind = kKeep;
    uint32_t axis = 0;
    uint32_t window = 0;       // the kind's list length
    uint32_t start = 0;        // window start of the window-gather kinds
    std::string note;          // why a template entry is "keep"
    bool acceptClear = false;  // a mul_mask entry whose author knows it copies
    uint64_t sliceRows = 0;    // >0: transformed in slices of this many rows of axis 0
    std::string sha256;        // in a file: the digest of the tensor's obfuscated bytes
};

// The names of the built-in rule sets; a plan records the one it came from.
inline constexpr std::string_view kBuiltinRules = "builtin-2";

struct Plan {
    PlanConfig config;
    std::string rules;  // the rule set that made it ("" when unknown)
    std::vector<PlanEntry> entries;
};

struct Rule {
    std::vector<std::string> match;  // glob patterns on the tensor name
    std::optional<size_t> dims;      // only tensors of this many dimensions
    int kind = kKeep;
    int axis = 0;                    // negative counts from the last dimension
    std::optional<uint32_t> window;  // default: what the kind takes from the whole axis
    bool acceptClear = false;
    std::string note;  // given to the tensors a keep rule matches
};

struct RuleSet {
    std::string name;  // e.g. "builtin-2", recorded in the plans it makes
    PlanConfig config;
    std::vector<Rule> rules;
};

// A rule file built into the tool: rules.json of the source tree for "" or
// kBuiltinRules, rules-1.json for "builtin-1" (the set before norms were kept).
std::string_view DefaultRules(std::string_view name = "");

// LoadRules parses a rule file; origin names it in messages.
RuleSet LoadRules(std::string_view text, const std::string &origin);

// MakePlan applies the first matching rule to every tensor of the header;
// a tensor no rule fits (or whose dtype the obfuscator does not handle) is
// "keep", with a note saying why.
Plan MakePlan(const Header &header, const RuleSet &rules);

std::string PlanToJson(const Plan &plan);

// InFileJson is the plan text carried in an obfuscated file: one line, every
// entry with its library fields ("lib") and its digest.
std::string InFileJson(const Plan &plan);

// LoadPlan reads a plan file or a plan carried in a file. Unknown fields
// are refused by name. With forObfuscation, mul_mask and mul_mask_2 are
// refused unless their entry says accept_clear (they copy the tensor).
Plan LoadPlan(std::string_view text, const std::string &origin, bool forObfuscation = false);

// MaxSliceBytes is the most bytes one call of the library takes; a test may
// lower it (KESTREL_OBF_TEST_SLICE_BYTES) to exercise the slicing.
uint64_t MaxSliceBytes();

// Sliceable: a tensor of this entry can be transformed in slices along
// axis 0 with the same result as in one call.
bool Sliceable(const PlanEntry &entry);

// HidesValues is false for the kinds that leave every value readable:
// the copies (mul_mask, mul_mask_2) and the sign flips (segment_neg).
bool HidesValues(int kind);

// PlanDigest is the SHA-256 (hex) of the plan's canonical form: config and
// every entry's name, dtype, shape and operation, whatever the formatting.
std::string PlanDigest(const Plan &plan);

// DefaultWindow is the list length a kind takes from the whole axis.
uint32_t DefaultWindow(int kind, const std::vector<uint64_t> &shape, uint32_t axis);

// WhyNot returns why the entry's operation cannot run on a tensor of its
// dtype and shape, or "" when it can. It mirrors the shape rules of the
// obfuscator, so a bad plan is refused before any output is written.
std::string WhyNot(const PlanEntry &entry, const PlanConfig &config);

// Describe is "col_shuffle along axis 1, window 4096" for messages.
std::string Describe(const PlanEntry &entry);

// MakeOperation is the record for the whole tensor, or for a slice of
// rows rows along axis 0 when rows is not 0.
ObfOperation MakeOperation(const PlanEntry &entry, uint64_t rows = 0);
ObfConfig MakeConfig(const PlanEntry &entry, const PlanConfig &config, bool obfuscate);

// Entries whose ConfigKey is equal share one WeightObfuscator.
using ConfigKey = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
ConfigKey KeyOf(const ObfConfig &config);

// Sha256Hex is the lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(const void *data, size_t len);

}  // namespace kobf

#endif  // KESTREL_TOOLS_OBF_PLAN_H
