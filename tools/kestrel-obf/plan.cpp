#include "plan.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "text.h"

namespace kobf {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

#include "default_rules.inc"

// Indexed by the ObfType value, so the order must follow the enumerators. If two names were
// swapped, existing plans would still load but run the wrong operation, and their digests would
// not show it.
constexpr const char *kOpNames[] = {
    "row_shuffle",
    "col_shuffle",
    "custom_col_shuffle",
    "col_shuffle_add_in",
    "mtp_col_shuffle",
    "mul_mask",
    "mul_mask_2",
    "col_shuffle_coefficient",
    "mtp_col_shuffle_coefficient",
    "segment_switch",
    "segment_col_shuffle",
    "segment_neg",
    "moe_col_shuffle",
    "reshape_shuffle",
    "vl_col_shuffle",
};
constexpr int kKinds = static_cast<int>(std::size(kOpNames));

constexpr std::string_view kPlanFormat = "kestrel-obf plan";
constexpr std::string_view kRulesFormat = "kestrel-obf rules";

// The kinds' facts as the library publishes them; kind is 0 to 14.
const kestrel::ObfKindFacts &FactsOf(int kind)
{
    return kestrel::kObfKindFacts[kind];
}

// The value is compared as 64 bits before it is narrowed, so 4294967296 is refused instead of
// wrapping to 0. The parser stores -1 as signed and 1.0 as floating point, so neither counts as
// unsigned.
uint32_t ReadU32(const json &v, const std::string &what, const std::string &where)
{
    if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) {
        throw Failure(where + ": " + what + " must be an integer from 0 to 4294967295, not " + v.dump());
    }
    return v.get<uint32_t>();
}

// A missing config, or a missing entry in it, leaves the defaults of PlanConfig. An unknown entry
// is an error, since a misspelt "block_nums" would otherwise run quietly with the default.
PlanConfig ReadConfig(const json &root, const std::string &where)
{
    PlanConfig c;
    if (!root.contains("config")) {
        return c;
    }
    const json &v = root["config"];
    if (!v.is_object()) {
        throw Failure(where + ": config is not an object");
    }
    for (const auto &[k, _] : v.items()) {
        if (k != "block_num" && k != "shuffle_ratio") {
            throw Failure(where + ": config has an unknown entry " + Quote(k));
        }
    }
    if (v.contains("block_num")) {
        c.blockNum = ReadU32(v["block_num"], "config.block_num", where);
        // WhyNot divides by blockNum, so zero must not get past this point.
        if (c.blockNum == 0) {
            throw Failure(where + ": config.block_num must be at least 1");
        }
    }
    if (v.contains("shuffle_ratio")) {
        // The type is tested first because get<double> on a string would throw the library's own
        // exception, without the file name in its message.
        if (!v["shuffle_ratio"].is_number() || v["shuffle_ratio"].get<double>() < 0.0 ||
            v["shuffle_ratio"].get<double>() > 1.0) {
            throw Failure(where + ": config.shuffle_ratio must be a number from 0 to 1");
        }
        c.shuffleRatio = v["shuffle_ratio"].get<double>();
    }
    return c;
}

json ParseJson(std::string_view text, const std::string &origin)
{
    try {
        return json::parse(text);
    } catch (const json::exception &e) {  // parse errors, and numbers out of range
        std::string what = e.what();
        // The library's messages begin with a tag such as "[json.exception.parse_error.101] ";
        // everything up to and including the first "] " is cut, leaving the readable part.
        if (const size_t close = what.find("] "); close != std::string::npos) {
            what.erase(0, close + 2);
        }
        throw Failure(origin + ": not valid JSON: " + what);
    }
}

void CheckFormat(const json &root, std::string_view format, const std::string &origin, int maxVersion = 1)
{
    if (!root.is_object() || !root.contains("format") || root["format"] != format || !root.contains("version") ||
        !root["version"].is_number_unsigned() || root["version"] < 1 || root["version"] > maxVersion) {
        throw Failure(origin + ": not a " + std::string(format) + " (format \"" + std::string(format) +
                      "\", version 1" + (maxVersion > 1 ? " to " + std::to_string(maxVersion) : "") + ")");
    }
}

// CheckFields refuses a member the reader does not know, so a misspelt field
// is never silently replaced by its default.
void CheckFields(const json &object, std::initializer_list<std::string_view> known, const std::string &where)
{
    for (const auto &[k, _] : object.items()) {
        if (std::find(known.begin(), known.end(), k) == known.end()) {
            throw Failure(where + ": unknown field " + Quote(k));
        }
    }
}

uint64_t g_sliceBytes = 0;  // 0: not read yet

int ReadKind(const json &v, const std::string &where)
{
    if (!v.is_string()) {
        throw Failure(where + ": op is not a string");
    }
    const auto kind = OpFromName(v.get<std::string>());
    if (!kind) {
        throw Failure(where + ": unknown op " + Quote(v.get<std::string>()));
    }
    return *kind;
}

ordered_json EntryJson(const PlanEntry &e, const PlanConfig &config, bool inFile)
{
    ordered_json t;
    t["name"] = e.name;
    t["dtype"] = e.dtype;
    t["shape"] = e.shape;
    t["bytes"] = e.bytes;
    t["op"] = OpName(e.kind);
    if (e.kind != kKeep) {
        t["axis"] = e.axis;
        t["window"] = e.window;
        t["start"] = e.start;
    }
    if (e.acceptClear) {
        t["accept_clear"] = true;
    }
    if (e.sliceRows != 0) {
        t["slice_rows"] = e.sliceRows;
    }
    if (!e.note.empty()) {
        t["note"] = e.note;
    }
    if (inFile && e.kind != kKeep) {
        const ObfOperation op = MakeOperation(e);
        const ObfConfig c = MakeConfig(e, config, true);
        const DType *type = FindDType(e.dtype);
        t["lib"] = {{"obfType", op.obfType},
                    {"axis", op.axis},
                    {"startIdx", op.startIdx},
                    {"customLen", op.customLen},
                    {"dataType", op.dataType},
                    {"elementSize", type->size},
                    {"rowNum", c.rowNum},
                    {"colNum", c.colNum},
                    {"segmentLen", c.segmentLen},
                    {"vlColNum", c.vlColNum},
                    {"blockNum", c.blockNum},
                    {"shuffleRatio", c.shuffleRatio},
                    {"segmentDivisor", c.segmentDivisor}};
    }
    if (inFile) {
        t["sha256"] = e.sha256;
    }
    return t;
}

uint64_t SliceRowsOf(const PlanEntry &e)
{
    const DType *type = FindDType(e.dtype);
    if (type == nullptr || e.kind == kKeep || e.bytes <= MaxSliceBytes() || !Sliceable(e)) {
        return 0;
    }
    return MaxSliceBytes() / (e.bytes / e.shape[0]);
}

}  // namespace

// Any value outside the table gives "keep", kKeep included, so the table is never read out of
// bounds.
const char *OpName(int kind)
{
    return kind >= 0 && kind < kKinds ? kOpNames[kind] : "keep";
}

std::optional<int> OpFromName(std::string_view name)
{
    if (name == "keep") {
        return kKeep;
    }
    for (int k = 0; k < kKinds; ++k) {
        if (name == kOpNames[k]) {
            return k;
        }
    }
    return std::nullopt;
}

std::string_view DefaultRules(std::string_view name)
{
    if (name.empty() || name == kBuiltinRules) {
        return kDefaultRules;
    }
    if (name == "builtin-1") {
        return kRules1;
    }
    throw Failure("no built-in rule set " + Quote(name) + " (there are builtin-1 and " + std::string(kBuiltinRules) +
                  ")");
}

RuleSet LoadRules(std::string_view text, const std::string &origin)
{
    const json root = ParseJson(text, origin);
    CheckFormat(root, kRulesFormat, origin);
    CheckFields(root, {"format", "version", "name", "config", "rules"}, origin);
    RuleSet set;
    set.config = ReadConfig(root, origin);
    if (root.contains("name")) {
        if (!root["name"].is_string()) {
            throw Failure(origin + ": name is not a string");
        }
        set.name = root["name"].get<std::string>();
    }
    if (!root.contains("rules") || !root["rules"].is_array()) {
        throw Failure(origin + ": no rules array");
    }
    for (size_t i = 0; i < root["rules"].size(); ++i) {
        const json &r = root["rules"][i];
        const std::string where = origin + ": rule " + std::to_string(i + 1);
        if (!r.is_object() || !r.contains("match") || !r.contains("op")) {
            throw Failure(where + ": needs match and op");
        }
        CheckFields(r, {"match", "dims", "op", "axis", "window", "accept_clear", "note"}, where);
        Rule rule;
        const json &m = r["match"];
        for (const json &p : m.is_array() ? m : json::array({m})) {
            if (!p.is_string()) {
                throw Failure(where + ": match holds a pattern that is not a string");
            }
            rule.match.push_back(p.get<std::string>());
        }
        rule.kind = ReadKind(r["op"], where);
        rule.acceptClear = r.contains("accept_clear") && r["accept_clear"] == true;
        if ((rule.kind == MUL_MASK || rule.kind == MUL_MASK_2) && !rule.acceptClear) {
            throw Failure(where + ": " + OpName(rule.kind) +
                          " copies the tensor unchanged; say \"accept_clear\": true to use it anyway");
        }
        if (r.contains("note")) {
            if (!r["note"].is_string()) {
                throw Failure(where + ": note is not a string");
            }
            rule.note = r["note"].get<std::string>();
        }
        if (r.contains("dims")) {
            rule.dims = ReadU32(r["dims"], "dims", where);
        }
        if (r.contains("axis")) {
            if (!r["axis"].is_number_integer()) {
                throw Failure(where + ": axis must be an integer");
            }
            rule.axis = r["axis"].get<int>();
        }
        if (r.contains("window")) {
            rule.window = ReadU32(r["window"], "window", where);
        }
        set.rules.push_back(std::move(rule));
    }
    return set;
}

uint32_t DefaultWindow(int kind, const std::vector<uint64_t> &shape, uint32_t axis)
{
    if (axis >= shape.size() || shape[axis] > UINT32_MAX) {
        return 0;
    }
    const auto d = static_cast<uint32_t>(shape[axis]);
    if (kind < 0 || kind >= kKinds) {
        return d;  // keep
    }
    switch (FactsOf(kind).axis) {
    case kestrel::ObfAxisFit::kHalf:
        return d / 2;
    case kestrel::ObfAxisFit::kMergedWindow:
        return axis == 3 ? 256 : d;
    default:
        return d;
    }
}

std::string WhyNot(const PlanEntry &e, const PlanConfig &config)
{
    const DType *type = FindDType(e.dtype);
    if (e.kind == kKeep) {
        return "";
    }
    if (type == nullptr) {
        return "dtype " + e.dtype + " is unknown to this tool";
    }
    if (!type->obfuscatable) {
        return "dtype " + e.dtype + " is not handled by the obfuscator (1-, 2- and 4-byte elements only)";
    }
    if (e.shape.empty() || e.shape.size() > KESTREL_MAX_DIMS) {
        return std::to_string(e.shape.size()) + " dimensions; the obfuscator takes 1 to 8";
    }
    uint64_t bytes = type->size;
    for (const uint64_t d : e.shape) {
        if (d > UINT32_MAX) {
            return "a dimension above 4294967295";
        }
        bytes = d == 0 || bytes <= (1ULL << 40) / d ? bytes * d : (1ULL << 40);
    }
    if (bytes == 0) {
        return "an empty tensor";
    }
    if (e.axis >= e.shape.size()) {
        return "axis " + std::to_string(e.axis) + " of a tensor with " + std::to_string(e.shape.size()) + " dimensions";
    }
    if (bytes > MaxSliceBytes()) {
        if (!Sliceable(e)) {
            return std::to_string(bytes) + " bytes; the obfuscator takes tensors below 4 GiB, and " + OpName(e.kind) +
                   " along axis " + std::to_string(e.axis) + " cannot be done in slices of rows";
        }
        if (bytes / e.shape[0] > MaxSliceBytes()) {
            return "one row of axis 0 holds " + std::to_string(bytes / e.shape[0]) +
                   " bytes, more than the obfuscator takes in one call";
        }
    }
    const uint64_t d = e.shape[e.axis];
    const uint64_t n = e.window;
    const std::string axisText = "axis " + std::to_string(e.axis) + " of size " + std::to_string(d);
    if (n == 0) {
        return "window 0";
    }
    const kestrel::ObfKindFacts &facts = FactsOf(e.kind);
    if (e.start != 0 && !facts.takesStart) {
        return std::string(OpName(e.kind)) + " takes no window start";
    }
    // Block-wise lists cover blockNum * floor(n / blockNum) positions.
    const uint64_t m = facts.blockWise ? config.blockNum * (n / config.blockNum) : n;
    if (m == 0) {
        return "window " + std::to_string(n) + " is smaller than block_num " + std::to_string(config.blockNum);
    }
    switch (facts.axis) {
    case kestrel::ObfAxisFit::kHalf:
        if (d != 2 * m) {
            return std::string(OpName(e.kind)) + " needs an axis of twice the list length " + std::to_string(m) +
                   ", not " + axisText;
        }
        return "";
    case kestrel::ObfAxisFit::kTwiceGroup: {
        const uint64_t bits = facts.halfList ? n / 2 : m;
        if (bits == 0 || d % (2 * bits) != 0) {
            return "window " + std::to_string(n) + " needs an axis that is a multiple of " + std::to_string(2 * bits) +
                   ", not " + axisText;
        }
        return "";
    }
    case kestrel::ObfAxisFit::kGroup:
        if (d % m != 0) {
            return "window " + std::to_string(m) + " does not divide " + axisText;
        }
        return "";
    case kestrel::ObfAxisFit::kMergedWindow: {
        if (e.shape.size() != 5 || e.shape[3] * e.shape[4] != 256) {
            return "reshape_shuffle needs 5 dimensions whose last two multiply to 256";
        }
        if (e.axis > 3) {
            return "reshape_shuffle works along axes 0 to 3 of the merged view";
        }
        const uint64_t merged = e.axis == 3 ? 256 : d;
        if (n > merged) {
            return "window " + std::to_string(n) + " past the end of merged axis " + std::to_string(e.axis) +
                   " of size " + std::to_string(merged);
        }
        return "";
    }
    case kestrel::ObfAxisFit::kWindow:
        if (e.start + m > d) {
            return "window " + std::to_string(e.start) + ".." + std::to_string(e.start + m) + " past the end of " +
                   axisText;
        }
        return "";
    }
    return "";
}

std::string Describe(const PlanEntry &e)
{
    if (e.kind == kKeep) {
        return "keep";
    }
    std::string s =
        std::string(OpName(e.kind)) + " along axis " + std::to_string(e.axis) + ", window " + std::to_string(e.window);
    if (e.start != 0) {
        s += " from " + std::to_string(e.start);
    }
    return s;
}

Plan MakePlan(const Header &header, const RuleSet &rules)
{
    Plan plan;
    plan.config = rules.config;
    plan.rules = rules.name;
    for (const TensorInfo &t : header.tensors) {
        PlanEntry e;
        e.name = t.name;
        e.dtype = t.dtype;
        e.shape = t.shape;
        e.bytes = t.Bytes();
        for (size_t i = 0; i < rules.rules.size(); ++i) {
            const Rule &r = rules.rules[i];
            if (r.dims && *r.dims != t.shape.size()) {
                continue;
            }
            bool hit = false;
            for (const std::string &p : r.match) {
                hit = hit || fnmatch(p.c_str(), t.name.c_str(), 0) == 0;
            }
            if (!hit) {
                continue;
            }
            if (r.kind == kKeep) {
                e.note = r.note;
                break;
            }
            PlanEntry candidate = e;
            candidate.kind = r.kind;
            candidate.acceptClear = r.acceptClear;
            const long axis = r.axis < 0 ? static_cast<long>(t.shape.size()) + r.axis : r.axis;
            candidate.axis = axis < 0 ? UINT32_MAX : static_cast<uint32_t>(axis);
            candidate.window = r.window.value_or(DefaultWindow(r.kind, t.shape, candidate.axis));
            if (const std::string why = WhyNot(candidate, plan.config); !why.empty()) {
                e.note = "rule " + std::to_string(i + 1) + " (" + OpName(r.kind) + ") does not fit: " + why;
            } else {
                e = candidate;
                e.sliceRows = SliceRowsOf(e);
            }
            break;
        }
        const DType *type = FindDType(t.dtype);
        if (e.kind == kKeep && e.note.empty() && (type == nullptr || !type->obfuscatable)) {
            e.note = "dtype " + t.dtype + " is not handled by the obfuscator";
        }
        plan.entries.push_back(std::move(e));
    }
    return plan;
}

std::string PlanToJson(const Plan &plan)
{
    // One line per tensor, so a plan of a thousand tensors stays readable
    // and easy to edit by hand.
    const ordered_json config = {{"block_num", plan.config.blockNum}, {"shuffle_ratio", plan.config.shuffleRatio}};
    std::string out = "{\n  \"format\": " + ordered_json(kPlanFormat).dump() +
                      ",\n  \"version\": 2,\n  \"rules\": " + ordered_json(plan.rules).dump() +
                      ",\n  \"config\": " + config.dump() + ",\n  \"tensors\": [";
    for (size_t i = 0; i < plan.entries.size(); ++i) {
        out += (i ? ",\n    " : "\n    ") + EntryJson(plan.entries[i], plan.config, false).dump();
    }
    return out + (plan.entries.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

std::string InFileJson(const Plan &plan)
{
    ordered_json root;
    root["format"] = kPlanFormat;
    root["version"] = 2;
    root["rules"] = plan.rules;
    root["config"] = {{"block_num", plan.config.blockNum}, {"shuffle_ratio", plan.config.shuffleRatio}};
    root["tensors"] = ordered_json::array();
    for (const PlanEntry &e : plan.entries) {
        root["tensors"].push_back(EntryJson(e, plan.config, true));
    }
    return root.dump();
}

uint64_t MaxSliceBytes()
{
    if (g_sliceBytes == 0) {
        uint64_t limit = UINT32_MAX;
        if (const char *v = std::getenv("KESTREL_OBF_TEST_SLICE_BYTES"); v != nullptr && *v != '\0') {
            const unsigned long long n = std::strtoull(v, nullptr, 10);
            limit = n >= 64 && n < limit ? n : limit;
        }
        g_sliceBytes = limit;
    }
    return g_sliceBytes;
}

bool Sliceable(const PlanEntry &e)
{
    return e.kind != kKeep && e.kind != RESHAPE_SHUFFLE && e.kind != MUL_MASK && e.kind != MUL_MASK_2 && e.axis >= 1 &&
           e.shape.size() >= 2 && e.shape[0] > 1;
}

bool HidesValues(int kind)
{
    return kind != kKeep && kind != MUL_MASK && kind != MUL_MASK_2 && kind != SEGMENT_NEG;
}

Plan LoadPlan(std::string_view text, const std::string &origin, bool forObfuscation)
{
    const json root = ParseJson(text, origin);
    CheckFormat(root, kPlanFormat, origin, 2);
    CheckFields(root, {"format", "version", "rules", "config", "tensors"}, origin);
    Plan plan;
    plan.config = ReadConfig(root, origin);
    if (root.contains("rules")) {
        if (!root["rules"].is_string()) {
            throw Failure(origin + ": rules is not a string");
        }
        plan.rules = root["rules"].get<std::string>();
    }
    if (!root.contains("tensors") || !root["tensors"].is_array()) {
        throw Failure(origin + ": no tensors array");
    }
    std::set<std::string> names;
    for (size_t i = 0; i < root["tensors"].size(); ++i) {
        const json &t = root["tensors"][i];
        std::string where = origin + ": entry " + std::to_string(i + 1);
        if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) {
            throw Failure(where + ": needs a name");
        }
        PlanEntry e;
        e.name = t["name"].get<std::string>();
        where = origin + ": tensor " + Quote(e.name);
        CheckFields(t,
                    {"name", "dtype", "shape", "bytes", "op", "axis", "window", "start", "note", "accept_clear",
                     "slice_rows", "lib", "sha256"},
                    where);
        if (!names.insert(e.name).second) {
            throw Failure(where + ": named twice");
        }
        if (!t.contains("dtype") || !t["dtype"].is_string() || !t.contains("shape") || !t["shape"].is_array() ||
            !t.contains("op")) {
            throw Failure(where + ": needs dtype, shape and op");
        }
        e.dtype = t["dtype"].get<std::string>();
        for (const json &d : t["shape"]) {
            if (!d.is_number_unsigned()) {
                throw Failure(where + ": shape holds " + d.dump() + ", not a non-negative integer");
            }
            e.shape.push_back(d.get<uint64_t>());
        }
        e.kind = ReadKind(t["op"], where);
        if (const DType *type = FindDType(e.dtype); type != nullptr) {
            e.bytes = type->size;
            for (const uint64_t d : e.shape) {
                e.bytes = d == 0 || e.bytes <= (1ULL << 62) / d ? e.bytes * d : (1ULL << 62);
            }
        }
        if (e.kind != kKeep) {
            if (!t.contains("axis")) {
                throw Failure(where + ": " + OpName(e.kind) + " needs an axis");
            }
            e.axis = ReadU32(t["axis"], "axis", where);
            e.window =
                t.contains("window") ? ReadU32(t["window"], "window", where) : DefaultWindow(e.kind, e.shape, e.axis);
            e.start = t.contains("start") ? ReadU32(t["start"], "start", where) : 0;
            if (const std::string why = WhyNot(e, plan.config); !why.empty()) {
                throw Failure(where + " (" + Describe(e) + "): " + why);
            }
            e.sliceRows = SliceRowsOf(e);
        }
        if (t.contains("accept_clear")) {
            if (!t["accept_clear"].is_boolean()) {
                throw Failure(where + ": accept_clear is not true or false");
            }
            e.acceptClear = t["accept_clear"].get<bool>();
        }
        if (forObfuscation && (e.kind == MUL_MASK || e.kind == MUL_MASK_2) && !e.acceptClear) {
            throw Failure(where + ": " + OpName(e.kind) +
                          " copies the tensor unchanged, in the clear; say \"accept_clear\": true in its entry to "
                          "use it anyway, or choose a shuffling kind");
        }
        if (t.contains("note")) {
            if (!t["note"].is_string()) {
                throw Failure(where + ": note is not a string");
            }
            e.note = t["note"].get<std::string>();
        }
        if (t.contains("bytes") && !t["bytes"].is_number_unsigned()) {
            throw Failure(where + ": bytes is not a non-negative integer");
        }
        if (t.contains("slice_rows") && !t["slice_rows"].is_number_unsigned()) {
            throw Failure(where + ": slice_rows is not a non-negative integer");
        }
        if (t.contains("sha256")) {
            const json &d = t["sha256"];
            if (!d.is_string() || d.get<std::string>().size() != 64 ||
                d.get<std::string>().find_first_not_of("0123456789abcdef") != std::string::npos) {
                throw Failure(where + ": sha256 is not 64 lower-case hex digits");
            }
            e.sha256 = d.get<std::string>();
        }
        if (t.contains("lib")) {
            if (e.kind == kKeep || FindDType(e.dtype) == nullptr) {
                throw Failure(where + ": a kept tensor has no lib fields");
            }
            if (json::parse(EntryJson(e, plan.config, true)["lib"].dump()) != t["lib"]) {
                throw Failure(where + ": its lib fields " + t["lib"].dump() + " do not match " + Describe(e));
            }
        }
        plan.entries.push_back(std::move(e));
    }
    return plan;
}

// Uses json rather than ordered_json, because its sorted keys make the text independent of the
// order in a file. The order of the entries does count. Windows are hashed as resolved by
// LoadPlan, so leaving out a default window gives the same digest as writing it. Changing any key
// or value format here changes the digest of existing plans.
std::string PlanDigest(const Plan &plan)
{
    json canon;
    canon["version"] = 1;
    canon["config"] = {{"block_num", plan.config.blockNum}, {"shuffle_ratio", plan.config.shuffleRatio}};
    canon["tensors"] = json::array();
    for (const PlanEntry &e : plan.entries) {
        json t = {{"name", e.name}, {"dtype", e.dtype}, {"shape", e.shape}, {"op", OpName(e.kind)}};
        if (e.kind != kKeep) {
            t["axis"] = e.axis;
            t["window"] = e.window;
            t["start"] = e.start;
        }
        canon["tensors"].push_back(std::move(t));
    }
    const std::string text = canon.dump();
    return Sha256Hex(text.data(), text.size());
}

ObfOperation MakeOperation(const PlanEntry &e, uint64_t rows)
{
    ObfOperation op{};
    op.obfType = static_cast<uint32_t>(e.kind);
    op.axis = static_cast<int32_t>(e.axis);
    op.startIdx = static_cast<int32_t>(e.start);
    // A positive customLen gives the per-tensor list length to the kinds that
    // take it and turns the window start on; the others take their length
    // from the configuration (MakeConfig).
    op.customLen = static_cast<int32_t>(e.window);
    op.dimNum = static_cast<int32_t>(e.shape.size());
    for (size_t i = 0; i < e.shape.size() && i < KESTREL_MAX_DIMS; ++i) {
        op.dims[i] = static_cast<uint32_t>(e.shape[i]);
    }
    if (rows != 0) {
        op.dims[0] = static_cast<uint32_t>(rows);
    }
    op.dataType = FindDType(e.dtype)->dataType;
    return op;
}

ObfConfig MakeConfig(const PlanEntry &e, const PlanConfig &config, bool obfuscate)
{
    ObfConfig c{};
    c.blockNum = config.blockNum;
    c.shuffleRatio = config.shuffleRatio;
    c.segmentDivisor = 1;
    c.isObfuscate = obfuscate ? 1 : 0;
    // The kinds that take no customLen find the window where their length
    // comes from.
    switch (FactsOf(e.kind).length) {
    case kestrel::ObfLengthSource::kRows:
        c.rowNum = e.window;
        break;
    case kestrel::ObfLengthSource::kCols:
        c.colNum = e.window;
        break;
    case kestrel::ObfLengthSource::kSegment:
        c.segmentLen = e.window;
        break;
    case kestrel::ObfLengthSource::kVl:
        c.vlColNum = e.window;
        break;
    case kestrel::ObfLengthSource::kColsOrCustom:
    case kestrel::ObfLengthSource::kCustom:
    case kestrel::ObfLengthSource::kMoe:
        break;
    }
    return c;
}

// Within one plan and one direction, the other fields are the same for all entries, so these four
// lengths tell configurations apart. segment_neg and segment_switch with window 512 both give {0,
// 0, 512, 0}. A new field that depends on the entry must be added here, or entries with different
// settings would count as equal.
ConfigKey KeyOf(const ObfConfig &c)
{
    return {c.rowNum, c.colNum, c.segmentLen, c.vlColNum};
}

std::string Sha256Hex(const void *data, size_t len)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(data, len, md, &mdLen, EVP_sha256(), nullptr) != 1) {
        throw Failure("SHA-256 failed");
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < mdLen; ++i) {
        // The high half of each byte comes first: 0xa7 becomes "a7". The 32 bytes of SHA-256 give
        // 64 characters.
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

}  // namespace kobf
