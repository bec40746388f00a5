// kestrel-obf: obfuscates and restores whole model files by plan.
// Exit codes: 0 done, 1 failed (one line on stderr says why), 2 bad usage.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "agent.h"
#include "engine.h"
#include "plan.h"
#include "safetensors.h"
#include "seed.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Plans and rule files are small; anything past this is not one.
constexpr std::streamsize kMaxTextFile = 64 << 20;

// Opening at the end lets tellg give the size before anything is allocated, so a file past
// kMaxTextFile is refused without being read. The what argument is the noun used in messages, such
// as "plan" or "rule file". An empty file yields an empty string, which the JSON parser later
// refuses.
std::string ReadTextFile(const std::string &path, const char *what)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        throw kobf::Failure(path + ": cannot open the " + what);
    }
    const std::streamsize size = in.tellg();
    // A failed tellg gives -1, which is reported without a reason; only a size that really exceeds
    // the limit gets the suffix. A file of exactly 67108864 bytes is still accepted.
    if (size < 0 || size > kMaxTextFile) {
        throw kobf::Failure(path + ": cannot read the " + what + (size < 0 ? "" : ": larger than 64 MiB"));
    }
    std::string text(static_cast<size_t>(size), '\0');
    in.seekg(0);
    in.read(text.data(), size);
    // A short read, for instance when the file shrank after its size was taken, must fail here, or
    // the rest of the string would be passed on as zero bytes.
    if (in.gcount() != size) {
        throw kobf::Failure(path + ": cannot read the " + what);
    }
    return text;
}

void WriteTextFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the test brings a write error out of the stream's buffer, so a full disk is
    // reported instead of being lost in the destructor.
    out.flush();
    if (!out) {
        throw kobf::Failure(path + ": cannot write the plan");
    }
}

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

struct RunFlags {
    // hardware_concurrency may return 0 when the number is not known, so at least one thread is
    // used.
    unsigned jobs = std::max(1U, std::thread::hardware_concurrency());
    bool quiet = false;
};

void AddRunOptions(CLI::App *cmd, RunFlags &f)
{
    // The range check turns 0 jobs into a usage error while parsing, before any file is opened.
    cmd->add_option("-j,--jobs", f.jobs, "threads working on tensors (default: the number of cores)")
        ->check(CLI::Range(1U, 4096U))
        ->capture_default_str();
    cmd->add_flag("-q,--quiet", f.quiet, "print nothing but errors");
}

kobf::RunOptions ToRunOptions(const RunFlags &f)
{
    return {f.jobs, kobf::ChooseStyle(f.quiet)};
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"kestrel-obf: obfuscate and restore model files (safetensors) by plan.\n"
                 "Exit codes: 0 done, 1 failed, 2 bad usage."};
    // Exactly one subcommand must be given, which lets the code after parsing test them one by one
    // in any order.
    app.require_subcommand(1);

    auto *plan = app.add_subcommand("plan", "Write a plan template for a model: every tensor with its operation");
    std::string planModel;
    std::string planOut;
    std::string rulesPath;
    plan->add_option("MODEL", planModel, "model file (.safetensors)")->required();
    plan->add_option("-o,--output", planOut, "plan file to write (default: standard output)");
    plan->add_option("--rules", rulesPath, "rule file (default: the built-in rules)");

    struct Transfer {
        SeedOptions seed;
        RunFlags run;
        std::string plan;
        std::string in;
        std::string out;
    };
    Transfer obf;
    Transfer res;
    // Binds the options to t by reference, so each subcommand needs its own Transfer, and that
    // object must outlive app.parse. The returned pointer is how main later finds out which
    // subcommand ran.
    auto addTransfer = [&](const char *name, const char *help, Transfer &t) {
        auto *cmd = app.add_subcommand(name, help);
        AddSeedOptions(cmd, t.seed);
        cmd->add_option("--plan", t.plan, "plan file (from 'plan')")->required();
        cmd->add_option("IN", t.in, "model file to read")->required();
        cmd->add_option("OUT", t.out, "model file to write (replaced only once complete)")->required();
        AddRunOptions(cmd, t.run);
        return cmd;
    };
    auto *obfuscate = addTransfer("obfuscate", "Obfuscate every tensor of IN by the plan, writing OUT", obf);
    auto *restore = addTransfer("restore", "Restore an obfuscated IN with the same seed and plan, writing OUT", res);

    auto *verify = app.add_subcommand("verify", "Restore OBFUSCATED in memory and compare it with ORIGINAL");
    Transfer ver;
    AddSeedOptions(verify, ver.seed);
    verify->add_option("--plan", ver.plan, "plan file (from 'plan')")->required();
    verify->add_option("ORIGINAL", ver.in, "the model before obfuscation")->required();
    verify->add_option("OBFUSCATED", ver.out, "the obfuscated model")->required();
    AddRunOptions(verify, ver.run);

    auto *seed = app.add_subcommand("seed", "Manage seeds");
    seed->require_subcommand(1);
    auto *seedNew = seed->add_subcommand("new", "Write a new random seed (64 bytes, mode 0600) to a new file");
    std::string seedOut;
    seedNew->add_option("-o,--output", seedOut, "seed file to create (never overwritten)")->required();
    auto *seedRegister = seed->add_subcommand("register", "Register a seed file's seed on the agent's dies");
    std::string regAgent;
    std::string regSeedFile;
    std::vector<uint32_t> regDies;
    seedRegister->add_option("--agent", regAgent, "agent configuration (JSON)")->required();
    seedRegister->add_option("--seed-file", regSeedFile, "the seed to register (mode 0600)")->required();
    // With the delimiter, "2,0" arrives as two numbers, 2 then 0. Without the option the vector
    // stays empty.
    seedRegister->add_option("--dies", regDies, "indexes of the dies to register on, e.g. 2,0 (default: every die)")
        ->delimiter(',');

    // Parsing has its own try block because its errors mean bad usage, not a failed run. CLI11
    // also reports --help as a ParseError, with code 0; app.exit prints the text, and any nonzero
    // CLI11 code becomes 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }
    // The option counts are filled in by parsing, so this check has to follow it. It looks only at
    // the subcommand that was given, as the others have no seed source either.
    for (const auto &[cmd, options] :
         {std::pair{obfuscate, &obf.seed}, std::pair{restore, &res.seed}, std::pair{verify, &ver.seed}}) {
        if (cmd->parsed() && !HasSeedSource(*options)) {
            std::fprintf(stderr,
                         "kestrel-obf: %s needs --seed-file SEED or --agent CONF.json\nRun with --help for "
                         "more information.\n",
                         cmd->get_name().c_str());
            return kExitUsage;
        }
    }

    try {
        if (plan->parsed()) {
            const kobf::RuleSet rules = rulesPath.empty()
                                            ? kobf::LoadRules(kobf::DefaultRules(), "built-in rules")
                                            : kobf::LoadRules(ReadTextFile(rulesPath, "rule file"), rulesPath);
            // Only the model's header is needed for a plan. The whole text is built before the
            // output file is opened, so an unreadable model or a bad rule leaves an existing plan
            // file as it was.
            const std::string json = kobf::PlanToJson(kobf::MakePlan(kobf::ReadModelHeader(planModel), rules));
            if (planOut.empty()) {
                std::fwrite(json.data(), 1, json.size(), stdout);
            } else {
                WriteTextFile(planOut, json);
            }
            return 0;
        }
        if (obfuscate->parsed() || restore->parsed()) {
            const Transfer &t = obfuscate->parsed() ? obf : res;
            // The plan is loaded before the seed, so a plan with an error is refused before the
            // agent is asked for anything.
            const kobf::Plan p = kobf::LoadPlan(ReadTextFile(t.plan, "plan"), t.plan);
            const kobf::Seed s = LoadSeed(t.seed);
            // The same test that chose between obf and res sets the direction, so options and
            // direction cannot disagree.
            kobf::Transform(obfuscate->parsed(), s, p, t.in, t.out, ToRunOptions(t.run));
            return 0;
        }
        if (verify->parsed()) {
            const kobf::Plan p = kobf::LoadPlan(ReadTextFile(ver.plan, "plan"), ver.plan);
            const kobf::Seed s = LoadSeed(ver.seed);
            const uint32_t differences = kobf::Verify(s, p, ver.in, ver.out, ToRunOptions(ver.run));
            // This line sums up the differences Verify has already reported one by one. Any
            // difference makes the exit code 1, so a script can rely on the code alone.
            if (differences != 0) {
                std::fprintf(stderr, "kestrel-obf: %u difference%s: %s does not restore to %s\n", differences,
                             differences == 1 ? "" : "s", ver.out.c_str(), ver.in.c_str());
                return kExitFailed;
            }
            return 0;
        }
        if (seedNew->parsed()) {
            kobf::WriteNewSeed(seedOut);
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
    // A fallback for a subcommand that has no branch above; each one defined now returns earlier.
    // A new subcommand needs its own branch or it ends here as bad usage.
    return kExitUsage;
}
