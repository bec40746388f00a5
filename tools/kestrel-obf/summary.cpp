#include "summary.h"

#include <cstdio>

#include "text.h"

namespace kobf {

Summary Summarize(const Plan &plan)
{
    Summary s;
    for (const PlanEntry &e : plan.entries) {
        ++s.tensors;
        s.bytes += e.bytes;
        if (e.kind == kKeep) {
            ++s.keptTensors;
            s.keptBytes += e.bytes;
            if (e.bytes >= (4ULL << 30)) {
                s.largeKept.push_back(e.name);
            }
            continue;
        }
        ++s.transformedTensors;
        s.transformedBytes += e.bytes;
        if (HidesValues(e.kind)) {
            s.hiddenBytes += e.bytes;
        } else {
            s.notHidden.push_back(e.name + " (" + OpName(e.kind) + ")");
        }
        if (e.sliceRows != 0) {
            s.sliced.push_back(e.name);
        }
    }
    return s;
}

namespace {

std::string List(const std::vector<std::string> &names)
{
    std::string out;
    for (size_t i = 0; i < names.size() && i < 8; ++i) {
        out += (i ? ", " : "") + Quote(names[i]);
    }
    if (names.size() > 8) {
        out += " and " + std::to_string(names.size() - 8) + " more";
    }
    return out;
}

}  // namespace

void PrintSummary(const Summary &s, const char *verb)
{
    std::fprintf(stderr,
                 "kestrel-obf: %llu of %llu tensors %s (%s of %s), %llu kept in the clear (%s); %.1f %% of the "
                 "bytes hidden\n",
                 static_cast<unsigned long long>(s.transformedTensors), static_cast<unsigned long long>(s.tensors),
                 verb, HumanBytes(static_cast<double>(s.transformedBytes)).c_str(),
                 HumanBytes(static_cast<double>(s.bytes)).c_str(), static_cast<unsigned long long>(s.keptTensors),
                 HumanBytes(static_cast<double>(s.keptBytes)).c_str(), s.Coverage());
    if (!s.largeKept.empty()) {
        std::fprintf(stderr, "kestrel-obf: kept in the clear although 4 GiB or more: %s\n", List(s.largeKept).c_str());
    }
    if (!s.notHidden.empty()) {
        std::fprintf(stderr, "kestrel-obf: transformed by a kind that leaves the values readable: %s\n",
                     List(s.notHidden).c_str());
    }
}

nlohmann::ordered_json SummaryJson(const Summary &s, const char *command)
{
    return {{"command", command},
            {"tensors", s.tensors},
            {"bytes", s.bytes},
            {"transformed_tensors", s.transformedTensors},
            {"transformed_bytes", s.transformedBytes},
            {"hidden_bytes", s.hiddenBytes},
            {"kept_tensors", s.keptTensors},
            {"kept_bytes", s.keptBytes},
            {"coverage_percent", s.Coverage()},
            {"large_kept", s.largeKept},
            {"values_readable", s.notHidden},
            {"sliced", s.sliced}};
}

}  // namespace kobf
