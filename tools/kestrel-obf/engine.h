// Running a plan over a whole model file: the input is memory-mapped and read
// once, the output preallocated, written tensor by tensor from several
// threads, flushed and only then given its final name.
#ifndef KESTREL_TOOLS_OBF_ENGINE_H
#define KESTREL_TOOLS_OBF_ENGINE_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "plan.h"
#include "progress.h"
#include "seed.h"
#include "summary.h"

namespace kobf {

// How the output is written: through a shared mapping where the output's
// file system keeps it in memory (auto), or always one way.
enum class OutputMode { kAuto, kMapped, kWrite };

struct RunOptions {
    unsigned jobs = 1;
    ProgressStyle progress = ProgressStyle::kQuiet;
    uint64_t maxMemory = UINT64_MAX;  // scratch bytes all threads together may hold
    bool dryRun = false;              // check everything, write nothing
    OutputMode output = OutputMode::kAuto;
    Progress *sharedProgress = nullptr;  // the whole model's, for a shard of a directory
};

// SetTempDir names the model directory being built, which SIGINT, SIGTERM
// and SIGHUP remove before the tool dies ("" when there is none).
void SetTempDir(const std::string &path);

// CurrentUmask is the process's umask (first called before threads start).
mode_t CurrentUmask();

// CheckOutputPath refuses, before any work, an output that exists and is
// not a regular file (device, FIFO, socket, directory, or a link to one),
// or that is the input file itself.
void CheckOutputPath(const std::string &out, const struct stat *input);

// WriteFileAtomically writes text to path as the model outputs are written:
// a temporary file renamed into place, refusing what CheckOutputPath refuses.
void WriteFileAtomically(const std::string &path, const std::string &text, const struct stat *input);

// The largest plan, rule or configuration file the tool reads.
inline constexpr size_t kMaxTextFile = 64 << 20;

// ReadTextFile reads a small file to its end: a regular file, or with
// pipeAllowed also a pipe or FIFO. Opened without blocking (a FIFO nobody
// writes is empty, never waited on); an empty file is refused.
std::string ReadTextFile(const std::string &path, const std::string &what, bool pipeAllowed);

// ReadModelHeader reads a model file's checked header (and its stat).
Header ReadModelHeader(const std::string &path, struct stat *st = nullptr);

// PlanOfFile is the plan an obfuscated file carries; throws for a file of
// format 1 or none.
Plan PlanOfFile(const Header &header, const std::string &path);

// Transform writes out: in with every tensor transformed by its plan entry
// (obfuscate true) or restored (false). Restoring takes the plan the file
// carries unless plan is given, and refuses a wrong seed before writing. A
// failure throws with one line and leaves nothing under out; in is only read.
Summary Transform(bool obfuscate, const Seed &seed, const Plan *plan, const std::string &in, const std::string &out,
                  const RunOptions &options);

// Verify restores obfuscated in memory and compares it with original tensor
// by tensor. Returns the number of differences, each reported as one line
// on stderr.
uint32_t Verify(const Seed &seed, const Plan *plan, const std::string &original, const std::string &obfuscated,
                const RunOptions &options);

// VerifyDigests checks every tensor of an obfuscated file against the digest
// its plan records (and the seed against its seed check, when given).
uint32_t VerifyDigests(const Seed *seed, const std::string &obfuscated, const RunOptions &options);

}  // namespace kobf

#endif  // KESTREL_TOOLS_OBF_ENGINE_H
