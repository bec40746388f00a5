// Running a plan over a whole model file: the input is memory-mapped and read
// once, the output preallocated, written tensor by tensor from several
// threads, flushed and only then given its final name.
#ifndef KESTREL_TOOLS_OBF_ENGINE_H
#define KESTREL_TOOLS_OBF_ENGINE_H

#include <cstdint>
#include <string>

#include "plan.h"
#include "progress.h"
#include "seed.h"

namespace kobf {

struct RunOptions {
    unsigned jobs = 1;
    ProgressStyle progress = ProgressStyle::kQuiet;
};

// ReadModelHeader maps a model file and returns its checked header.
Header ReadModelHeader(const std::string &path);

// Transform writes out: in with every tensor transformed by its plan entry
// (obfuscate true) or restored (false). A failure throws with one line and
// leaves nothing under out; in is only read.
void Transform(bool obfuscate, const Seed &seed, const Plan &plan, const std::string &in, const std::string &out,
               const RunOptions &options);

// Verify restores obfuscated in memory and compares it with original tensor
// by tensor (SHA-256). Returns the number of differences, each reported as
// one line on stderr.
uint32_t Verify(const Seed &seed, const Plan &plan, const std::string &original, const std::string &obfuscated,
                const RunOptions &options);

}  // namespace kobf

#endif  // KESTREL_TOOLS_OBF_ENGINE_H
