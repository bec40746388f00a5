// kestrel-obf: obfuscates and restores whole model files by plan.
// Exit codes: 0 done, 1 failed (one line on stderr says why), 2 bad usage.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "agent.h"
#include "engine.h"
#include "model_dir.h"
#include "plan.h"
#include "safetensors.h"
#include "seed.h"
#include "summary.h"

#ifndef KESTREL_OBF_VERSION
#define KESTREL_OBF_VERSION "2.0.0"
#endif

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// PrintFailure writes the one line of a failure. Names are quoted where they
// are put into messages; this also keeps a parser's echo of hostile header
// bytes from reaching the terminal as control sequences.
void PrintFailure(const char *what)
{
    std::string line = what;
    for (char &c : line) {
        // The cast matters where char is signed: the UTF-8 byte 0xC3 would otherwise be -61, count
        // as below 0x20 and be replaced. A newline does become '?', which keeps the failure on one
        // line.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    std::fprintf(stderr, "kestrel-obf: %s\n", line.c_str());
}

// The seed comes from exactly one place: a seed file, or the agent.
struct SeedOptions {
    std::string seedFile;
    std::string agentConf;
    // CLI11 owns the options; these pointers are kept so that HasSeedSource can ask, after
    // parsing, how often each was given.
    CLI::Option *fileOption = nullptr;
    CLI::Option *agentOption = nullptr;
};

// The options write straight into o, so o must stay in place until parsing is over. Neither option
// is marked as required, because either one will do: giving both is refused by excludes during
// parsing, giving neither by HasSeedSource afterwards.
void AddSeedOptions(CLI::App *cmd, SeedOptions &o)
{
    o.fileOption =
        cmd->add_option("--seed-file", o.seedFile, "file holding the raw seed bytes (mode 0600; see 'seed new')");
    o.agentOption = cmd->add_option("--agent", o.agentConf,
                                    "agent configuration (JSON): fetch the seed from the agent instead; it stays in "
                                    "memory only");
    o.fileOption->excludes(o.agentOption);
}

bool HasSeedSource(const SeedOptions &o)
{
    return o.fileOption->count() + o.agentOption->count() == 1;
}

// Relies on HasSeedSource having passed: an empty agentConf is taken to mean that the seed file
// was named.
kobf::Seed LoadSeed(const SeedOptions &o)
{
    if (!o.agentConf.empty()) {
        return kobf::QueryAgentSeed(kobf::LoadAgentSettings(o.agentConf), {});
    }
    return kobf::ReadSeedFile(o.seedFile);
}

// DefaultMaxMemory is half the memory the kernel reports available.
uint64_t DefaultMaxMemory()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib >> unit) {
        if (key == "MemAvailable:") {
            return std::max<uint64_t>(kib * 1024 / 2, 256ULL << 20);
        }
    }
    return 4ULL << 30;
}

// ParseSize reads 123, 512K, 64M, 8G, 1T (powers of 1024).
std::string ParseSize(const std::string &text, uint64_t &out)
{
    size_t used = 0;
    unsigned long long n = 0;
    try {
        n = std::stoull(text, &used);
    } catch (const std::exception &) {
        return "not a size: " + text;
    }
    const std::string unit = text.substr(used);
    int shift = 0;
    if (unit == "K" || unit == "KiB") {
        shift = 10;
    } else if (unit == "M" || unit == "MiB") {
        shift = 20;
    } else if (unit == "G" || unit == "GiB") {
        shift = 30;
    } else if (unit == "T" || unit == "TiB") {
        shift = 40;
    } else if (!unit.empty()) {
        return "unknown unit in " + text + " (K, M, G or T)";
    }
    if (n == 0 || n > (UINT64_MAX >> shift)) {
        return "size out of range: " + text;
    }
    out = static_cast<uint64_t>(n) << shift;
    return "";
}

struct RunFlags {
    unsigned jobs = std::max(1U, std::thread::hardware_concurrency());
    bool quiet = false;
    bool json = false;
    bool jsonProgress = false;
    std::string maxMemory;
};

void AddRunOptions(CLI::App *cmd, RunFlags &f)
{
    cmd->add_option("-j,--jobs", f.jobs, "threads working on tensors (default: the number of cores)")
        ->check(CLI::Range(1U, 4096U))
        ->capture_default_str();
    cmd->add_option("--max-memory", f.maxMemory,
                    "scratch memory all threads together may hold, e.g. 8G (default: half the available memory)")
        ->check([](const std::string &v) {
            uint64_t n = 0;
            return ParseSize(v, n);
        });
    cmd->add_flag("-q,--quiet", f.quiet, "print nothing but errors");
    cmd->add_flag("--json", f.json, "write a summary as one JSON object on standard output");
    cmd->add_flag("--json-progress", f.jsonProgress, "report progress as JSON lines on standard error");
}

kobf::RunOptions ToRunOptions(const RunFlags &f)
{
    kobf::RunOptions o{f.jobs, f.jsonProgress ? kobf::ProgressStyle::kJson : kobf::ChooseStyle(f.quiet),
                       DefaultMaxMemory()};
    if (!f.maxMemory.empty()) {
        (void)ParseSize(f.maxMemory, o.maxMemory);
    }
    return o;
}

void PrintJson(const nlohmann::ordered_json &j)
{
    const std::string text = j.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    // A file-size limit makes writes fail with EFBIG, reported in one line,
    // rather than killing the tool with its temporary file left behind.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    (void)kobf::CurrentUmask();

    CLI::App app{"kestrel-obf: obfuscate and restore model files (safetensors) by plan.\n"
                 "Exit codes: 0 done, 1 failed, 2 bad usage.",
                 "kestrel-obf"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("kestrel-obf ") + KESTREL_OBF_VERSION + " (file format " +
                                          std::string(kobf::kFormatVersion) + ", rules " +
                                          std::string(kobf::kBuiltinRules) + ")");
    app.footer(
        "Examples:\n"
        "  kestrel-obf seed new -o model.seed\n"
        "  kestrel-obf plan model.safetensors -o plan.json\n"
        "  kestrel-obf obfuscate --seed-file model.seed --plan plan.json model.safetensors model.obf.safetensors\n"
        "  kestrel-obf restore --seed-file model.seed model.obf.safetensors restored.safetensors\n"
        "  kestrel-obf verify --seed-file model.seed model.safetensors model.obf.safetensors");

    auto *plan = app.add_subcommand("plan", "Write a plan template for a model: every tensor with its operation");
    plan->footer("Example:\n  kestrel-obf plan model.safetensors -o plan.json\n"
                 "  kestrel-obf plan --check --min-coverage 90 model.safetensors");
    std::string planModel;
    std::string planOut;
    std::string rulesPath;
    std::string rulesSet;
    bool planJson = false;
    bool planCheck = false;
    double minCoverage = -1;
    bool planQuiet = false;
    plan->add_option("MODEL", planModel, "model file (.safetensors) or model directory")->required();
    plan->add_option("-o,--output", planOut, "plan file to write (default: standard output)");
    auto *rulesOpt = plan->add_option("--rules", rulesPath, "rule file (default: the built-in rules)");
    plan->add_option("--rule-set", rulesSet, "a built-in rule set by name: builtin-2 (default) or builtin-1")
        ->excludes(rulesOpt);
    plan->add_flag("--json", planJson, "write the summary as one JSON object on standard output (needs -o or --check)");
    plan->add_flag("--check", planCheck, "write no plan, only the summary");
    plan->add_option("--min-coverage", minCoverage,
                     "fail (exit 1) when less than this percentage of the bytes is transformed by a hiding kind")
        ->check(CLI::Range(0.0, 100.0));
    plan->add_flag("-q,--quiet", planQuiet, "print no summary");

    struct Transfer {
        SeedOptions seed;
        RunFlags run;
        std::string plan;
        std::string in;
        std::string out;
        bool dryRun = false;
        bool digestsOnly = false;
    };
    Transfer obf;
    Transfer res;
    auto addTransfer = [&](const char *name, const char *help, Transfer &t, bool planRequired, const char *example) {
        auto *cmd = app.add_subcommand(name, help);
        AddSeedOptions(cmd, t.seed);
        auto *p = cmd->add_option("--plan", t.plan,
                                  planRequired ? "plan file (from 'plan'; a pipe will do)"
                                               : "plan file (default: the plan the file carries)");
        if (planRequired) {
            p->required();
        }
        cmd->add_option("IN", t.in, "model file or directory to read")->required();
        cmd->add_option("OUT", t.out,
                        "model file to write (replaced only once complete), or for a directory a new or empty "
                        "directory (appears only once complete)")
            ->required();
        cmd->add_flag("--dry-run", t.dryRun, "check everything and print the summary, write nothing");
        AddRunOptions(cmd, t.run);
        cmd->footer(std::string("Example:\n  ") + example);
        return cmd;
    };
    auto *obfuscate = addTransfer("obfuscate", "Obfuscate every tensor of IN by the plan, writing OUT", obf, true,
                                  "kestrel-obf obfuscate --seed-file model.seed --plan plan.json model.safetensors "
                                  "model.obf.safetensors");
    auto *restore =
        addTransfer("restore", "Restore an obfuscated IN with the same seed, writing OUT", res, false,
                    "kestrel-obf restore --seed-file model.seed model.obf.safetensors restored.safetensors");

    auto *verify = app.add_subcommand(
        "verify", "Restore OBFUSCATED in memory and compare it with ORIGINAL, or check its digests alone");
    verify->footer("Examples:\n  kestrel-obf verify --seed-file model.seed model.safetensors model.obf.safetensors\n"
                   "  kestrel-obf verify --obfuscated-only model.obf.safetensors");
    Transfer ver;
    std::vector<std::string> verFiles;
    AddSeedOptions(verify, ver.seed);
    verify->add_option("--plan", ver.plan, "plan file (default: the plan the file carries)");
    verify->add_flag("--obfuscated-only", ver.digestsOnly,
                     "check the obfuscated file against the digests it carries; no original, no seed needed");
    verify->add_option("FILES", verFiles, "ORIGINAL OBFUSCATED, or OBFUSCATED with --obfuscated-only")->required();
    AddRunOptions(verify, ver.run);

    auto *seed = app.add_subcommand("seed", "Manage seeds");
    seed->require_subcommand(1);
    auto *seedNew = seed->add_subcommand("new", "Write a new random seed (64 bytes, mode 0600) to a new file");
    seedNew->footer("Example:\n  kestrel-obf seed new -o model.seed");
    std::string seedOut;
    seedNew->add_option("-o,--output", seedOut, "seed file to create (never overwritten)")->required();
    auto *seedRegister = seed->add_subcommand("register", "Register a seed file's seed on the agent's dies");
    seedRegister->footer("Example:\n  kestrel-obf seed register --agent agent.json --seed-file model.seed --dies 0,1");
    std::string regAgent;
    std::string regSeedFile;
    std::vector<uint32_t> regDies;
    seedRegister->add_option("--agent", regAgent, "agent configuration (JSON)")->required();
    seedRegister->add_option("--seed-file", regSeedFile, "the seed to register (mode 0600)")->required();
    seedRegister->add_option("--dies", regDies, "indexes of the dies to register on, e.g. 2,0 (default: every die)")
        ->delimiter(',');

    auto *seedDelete =
        seed->add_subcommand("delete", "Delete the seed of the agent configuration from the agent's dies");
    seedDelete->footer("Example:\n  kestrel-obf seed delete --agent agent.json --dies 0");
    std::string delAgent;
    std::vector<uint32_t> delDies;
    seedDelete->add_option("--agent", delAgent, "agent configuration (JSON): its domainId and mkName name the seed")
        ->required();
    seedDelete->add_option("--dies", delDies, "indexes of the dies to delete from, e.g. 2,0 (default: every die)")
        ->delimiter(',');

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }
    auto usage = [&](const std::string &line) {
        std::fprintf(stderr, "kestrel-obf: %s\nRun with --help for more information.\n", line.c_str());
        return kExitUsage;
    };
    for (const auto &[cmd, options] :
         {std::pair{obfuscate, &obf.seed}, std::pair{restore, &res.seed}, std::pair{verify, &ver.seed}}) {
        if (cmd->parsed() && !HasSeedSource(*options) && !(cmd == verify && ver.digestsOnly)) {
            return usage(cmd->get_name() + " needs --seed-file SEED or --agent CONF.json");
        }
    }
    if (verify->parsed() && verFiles.size() != (ver.digestsOnly ? 1U : 2U)) {
        return usage(ver.digestsOnly ? "verify --obfuscated-only takes one file, OBFUSCATED"
                                     : "verify takes two files, ORIGINAL and OBFUSCATED");
    }
    if (plan->parsed() && planJson && planOut.empty() && !planCheck) {
        return usage("plan --json writes the summary on standard output; give the plan -o FILE, or use --check");
    }

    try {
        if (plan->parsed()) {
            const kobf::RuleSet rules =
                rulesPath.empty() ? kobf::LoadRules(kobf::DefaultRules(rulesSet), "built-in rules")
                                  : kobf::LoadRules(kobf::ReadTextFile(rulesPath, "rule file", false), rulesPath);
            struct stat modelSt {};
            const bool isDir = kobf::IsDirectory(planModel);
            if (isDir && ::stat(planModel.c_str(), &modelSt) != 0) {
                throw kobf::Failure(planModel + ": cannot look at the model directory");
            }
            const kobf::Plan p = isDir ? kobf::MakeDirPlan(kobf::ScanModelDir(planModel), rules)
                                       : kobf::MakePlan(kobf::ReadModelHeader(planModel, &modelSt), rules);
            const kobf::Summary sum = kobf::Summarize(p);
            if (!planCheck) {
                const std::string json = kobf::PlanToJson(p);
                if (planOut.empty()) {
                    std::fwrite(json.data(), 1, json.size(), stdout);
                } else {
                    kobf::WriteFileAtomically(planOut, json, &modelSt);
                }
            }
            if (planJson) {
                PrintJson(kobf::SummaryJson(sum, "plan"));
            } else if (!planQuiet) {
                kobf::PrintSummary(sum, "would be transformed");
            }
            if (minCoverage >= 0 && sum.Coverage() < minCoverage) {
                std::fprintf(stderr, "kestrel-obf: %s: %.1f %% of the bytes are hidden, below --min-coverage %g\n",
                             planModel.c_str(), sum.Coverage(), minCoverage);
                return kExitFailed;
            }
            return 0;
        }
        if (obfuscate->parsed() || restore->parsed()) {
            const Transfer &t = obfuscate->parsed() ? obf : res;
            std::optional<kobf::Plan> p;
            if (!t.plan.empty()) {
                p = kobf::LoadPlan(kobf::ReadTextFile(t.plan, "plan", true), t.plan, obfuscate->parsed());
            }
            const kobf::Seed s = LoadSeed(t.seed);
            kobf::RunOptions options = ToRunOptions(t.run);
            options.dryRun = t.dryRun;
            const kobf::Summary sum =
                kobf::IsDirectory(t.in)
                    ? kobf::TransformDir(obfuscate->parsed(), s, p ? &*p : nullptr, t.in, t.out, options)
                    : kobf::Transform(obfuscate->parsed(), s, p ? &*p : nullptr, t.in, t.out, options);
            if (t.run.json) {
                PrintJson(kobf::SummaryJson(sum, obfuscate->parsed() ? "obfuscate" : "restore"));
            } else if (!t.run.quiet && obfuscate->parsed()) {
                kobf::PrintSummary(sum, t.dryRun ? "would be transformed" : "transformed");
            }
            return 0;
        }
        if (verify->parsed()) {
            const kobf::RunOptions options = ToRunOptions(ver.run);
            uint32_t differences = 0;
            if (ver.digestsOnly) {
                std::optional<kobf::Seed> s;
                if (HasSeedSource(ver.seed)) {
                    s.emplace(LoadSeed(ver.seed));
                }
                differences = kobf::IsDirectory(verFiles[0])
                                  ? kobf::VerifyDigestsDir(s ? &*s : nullptr, verFiles[0], options)
                                  : kobf::VerifyDigests(s ? &*s : nullptr, verFiles[0], options);
            } else {
                std::optional<kobf::Plan> p;
                if (!ver.plan.empty()) {
                    p = kobf::LoadPlan(kobf::ReadTextFile(ver.plan, "plan", true), ver.plan);
                }
                const kobf::Seed s = LoadSeed(ver.seed);
                differences = kobf::IsDirectory(verFiles[0])
                                  ? kobf::VerifyDir(s, p ? &*p : nullptr, verFiles[0], verFiles[1], options)
                                  : kobf::Verify(s, p ? &*p : nullptr, verFiles[0], verFiles[1], options);
            }
            if (ver.run.json) {
                PrintJson({{"command", "verify"}, {"differences", differences}});
            }
            if (differences != 0) {
                std::fprintf(stderr, "kestrel-obf: %u difference%s: %s\n", differences, differences == 1 ? "" : "s",
                             ver.digestsOnly ? (verFiles[0] + " does not match the digests it carries").c_str()
                                             : (verFiles[1] + " does not restore to " + verFiles[0]).c_str());
                return kExitFailed;
            }
            return 0;
        }
        if (seedNew->parsed()) {
            kobf::WriteNewSeed(seedOut);
            return 0;
        }
        if (seedDelete->parsed()) {
            kobf::DeleteAgentSeed(kobf::LoadAgentSettings(delAgent), delDies);
            return 0;
        }
        if (seedRegister->parsed()) {
            const kobf::AgentSettings settings = kobf::LoadAgentSettings(regAgent);
            const kobf::Seed s = kobf::ReadSeedFile(regSeedFile);
            kobf::RegisterAgentSeed(settings, s, regDies);
            return 0;
        }
    } catch (const std::exception &e) {
        PrintFailure(e.what());
        return kExitFailed;
    }
    return kExitUsage;
}
