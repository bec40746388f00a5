// Models as directories: the shards a model.safetensors.index.json lists (or
// every *.safetensors without one), one plan for all of them, the other
// files copied as they are. An output directory is built under a temporary
// name beside it and renamed into place at the end, so a loader sees the
// whole model or none.
#ifndef KESTREL_TOOLS_OBF_MODEL_DIR_H
#define KESTREL_TOOLS_OBF_MODEL_DIR_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine.h"
#include "plan.h"
#include "seed.h"
#include "summary.h"

namespace kobf {

inline constexpr const char *kIndexFile = "model.safetensors.index.json";

struct ModelDir {
    std::string dir;
    std::vector<std::string> shards;  // relative to dir, in plan order
    std::vector<std::string> others;  // every other file and directory, relative, parents first
};

// IsDirectory: path names a directory (following a link).
bool IsDirectory(const std::string &path);

// ScanModelDir finds the shards and the other files; a *.safetensors file
// the index does not list, a shard named twice or a file that is neither
// regular nor a directory is refused.
ModelDir ScanModelDir(const std::string &dir);

// MakeDirPlan is one plan over every shard, shard by shard in header order.
Plan MakeDirPlan(const ModelDir &model, const RuleSet &rules);

Summary TransformDir(bool obfuscate, const Seed &seed, const Plan *plan, const std::string &in, const std::string &out,
                     const RunOptions &options);

uint32_t VerifyDir(const Seed &seed, const Plan *plan, const std::string &original, const std::string &obfuscated,
                   const RunOptions &options);

uint32_t VerifyDigestsDir(const Seed *seed, const std::string &obfuscated, const RunOptions &options);

}  // namespace kobf

#endif  // KESTREL_TOOLS_OBF_MODEL_DIR_H
