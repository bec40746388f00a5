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
    uint32_t window = 0;  // the kind's list length
    uint32_t start = 0;   // window start of the window-gather kinds
    std::string note;     // why a template entry is "keep"
};

struct Plan {
    PlanConfig config;
    std::vector<PlanEntry> entries;
};

struct Rule {
    std::vector<std::string> match;  // glob patterns on the tensor name
    std::optional<size_t> dims;      // only tensors of this many dimensions
    int kind = kKeep;
    int axis = 0;                    // negative counts from the last dimension
    std::optional<uint32_t> window;  // default: what the kind takes from the whole axis
};

struct RuleSet {
    PlanConfig config;
    std::vector<Rule> rules;
};

// The rule file built into the tool (rules.json of the source tree).
std::string_view DefaultRules();

// LoadRules parses a rule file; origin names it in messages.
RuleSet LoadRules(std::string_view text, const std::string &origin);

// MakePlan applies the first matching rule to every tensor of the header;
// a tensor no rule fits (or whose dtype the obfuscator does not handle) is
// "keep", with a note saying why.
Plan MakePlan(const Header &header, const RuleSet &rules);

std::string PlanToJson(const Plan &plan);
Plan LoadPlan(std::string_view text, const std::string &origin);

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

ObfOperation MakeOperation(const PlanEntry &entry);
ObfConfig MakeConfig(const PlanEntry &entry, const PlanConfig &config, bool obfuscate);

// Entries whose ConfigKey is equal share one WeightObfuscator.
using ConfigKey = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
ConfigKey KeyOf(const ObfConfig &config);

// Sha256Hex is the lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(const void *data, size_t len);

}  // namespace kobf

#endif  // KESTREL_TOOLS_OBF_PLAN_H
