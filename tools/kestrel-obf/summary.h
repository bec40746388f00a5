// What a plan protects: how many tensors and bytes are transformed, how many
// kept in the clear, and which entries deserve a word (kept tensors of 4 GiB
// or more, kinds that leave the values readable, tensors done in slices).
#ifndef KESTREL_TOOLS_OBF_SUMMARY_H
#define KESTREL_TOOLS_OBF_SUMMARY_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plan.h"

namespace kobf {

struct Summary {
    uint64_t tensors = 0;
    uint64_t bytes = 0;
    uint64_t transformedTensors = 0;  // by any kind
    uint64_t transformedBytes = 0;
    uint64_t hiddenBytes = 0;  // by a kind that hides the values
    uint64_t keptTensors = 0;
    uint64_t keptBytes = 0;
    std::vector<std::string> largeKept;  // kept tensors of 4 GiB or more
    std::vector<std::string> notHidden;  // transformed by a kind that leaves values readable
    std::vector<std::string> sliced;     // transformed in slices of rows

    // Coverage is the percentage of the bytes a hiding kind transforms.
    double Coverage() const { return bytes == 0 ? 100.0 : 100.0 * static_cast<double>(hiddenBytes) / bytes; }
};

Summary Summarize(const Plan &plan);

// PrintSummary writes the summary to stderr in a few lines.
void PrintSummary(const Summary &summary, const char *verb);

nlohmann::ordered_json SummaryJson(const Summary &summary, const char *command);

}  // namespace kobf

#endif  // KESTREL_TOOLS_OBF_SUMMARY_H
