// ObfQuerySeed against the simulated agent on loopback, with three dies
// and with none, beside the parts every query has to pay for anyway,
// measured in the same binary: the agent TLS context from the encrypted
// key file (10000 PBKDF2 iterations), GetPskInfo with its keystore import
// and erase, two mutual TLS 1.3 handshakes (the die list's connection and
// the exchange's), and the PBKDF2 derivations of both sides (two each,
// 10000 iterations of HMAC-SHA-512). The reporter prints each query's time
// over the sum of those parts.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_conf.h"
#include "bench_support.h"
#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "tools/kestrel-agent-sim/sim.h"

namespace {

using namespace kestrel::agentsim;

// Replaces the log callbacks in main, so log output neither mixes with the result table nor adds
// its cost to the timings.
void Quiet(const char *, int, const char *, va_list) {}

// The world's directory, removed at exit. On tmpfs when there is one: the
// keystore of GetPskInfo syncs every write.
const std::string &MakeDir()
{
    static const kestrel::bench::ScratchDir dir("kestrel_query_bench");
    return dir.path();
}

// World is the agent, its PKI, a secret file and a registered seed.
struct World {
    // Members are initialised in declaration order, so dir has to stay ahead of secretFile and
    // pskFile, which are built from it.
    std::string dir = MakeDir();
    PkiFiles pki;
    std::vector<uint8_t> key = std::vector<uint8_t>(32, 0x5C);
    std::string secretFile = dir + "/secret.hex";
    std::string pskFile = dir + "/psk.txt";
    std::unique_ptr<Server> server;
    // Owns the text that the pointers in conf refer to. It is filled once; changing it later would
    // leave conf dangling.
    std::vector<std::string> strings;
    AgentConnConf conf{};
    SecretInfo secret{};

    World()
    {
        std::string error;
        if (!GeneratePki(dir, &pki, &error)) {
            std::abort();
        }
        std::filesystem::current_path(dir);
        std::ofstream(dir + "/key.bin", std::ios::binary)
            .write(reinterpret_cast<const char *>(key.data()), static_cast<std::streamsize>(key.size()));
        std::ofstream(pskFile) << "a benchmark psk";
        if (!kestrel::bench::RunToEnd({KESTREL_SECRET_FILE_TOOL, "--key-file", dir + "/key.bin", "--psk-file", pskFile,
                                       "--out", secretFile, "--work-dir", dir})) {
            std::abort();
        }
        SimConfig config;
        config.dies = 3;
        config.pki = pki;
        config.secrets.emplace_back(secretFile, pskFile);
        server = std::make_unique<Server>(std::move(config));
        if (!server->Start(0, true, 0, &error)) {
            std::abort();
        }
        kestrel::bench::FillAgentConf(pki, server->port(), &strings, &conf);
        secret = SecretInfo{secretFile.c_str(), key.data(), static_cast<uint32_t>(key.size())};

        std::vector<uint8_t> seed(64, 0xA7);
        std::string name = "bench-seed";
        RegSeedInfo info{};
        info.domainId = 3;
        info.mkName = name.data();
        info.seed = seed.data();
        info.seedLen = static_cast<uint32_t>(seed.size());
        info.mkType = 1;
        if (ObfRegSeed(&conf, &info, &secret) != 0) {
            std::abort();
        }
    }
};

World &TheWorld()
{
    static World *w = new World();  // lives until exit
    return *w;
}

// Starts from default Knobs, so a call also resets every other knob. The configured number of dies
// stays at three; only what the agent reports changes.
void SetNoDies(bool none)
{
    Knobs k;
    k.keys.reportNoDies = none;
    TheWorld().server->SetKnobs(k);
}

// The knob is set on each entry because the library may call this function several times while it
// looks for an iteration count. The error path uses break, not return, so the knob is put back for
// later benchmarks.
void BM_QuerySeed(benchmark::State &state)
{
    World &w = TheWorld();
    SetNoDies(state.range(0) == 0);
    for (auto _ : state) {
        ByteBuf out{};
        if (ObfQuerySeed(&w.conf, &w.secret, &out, nullptr) != 0) {
            state.SkipWithError("query failed");
            break;
        }
        SecureFreeBytes(&out);
    }
    SetNoDies(false);
}
// The argument becomes part of the name, as in BM_QuerySeed/dies:3, which is why Finalize matches
// queries by prefix.
BENCHMARK(BM_QuerySeed)->ArgName("dies")->Arg(3)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ContextFromKeyFile(benchmark::State &state)
{
    World &w = TheWorld();
    for (auto _ : state) {
        if (InitGlobalSslCtx(&w.conf, true) != 0) {
            state.SkipWithError("context failed");
            break;
        }
        // Inside the loop, so each pass starts without the previous context; the teardown is
        // therefore part of the figure.
        DestroySslCtx();
    }
}
BENCHMARK(BM_ContextFromKeyFile)->Unit(benchmark::kMillisecond);

void BM_GetPskInfo(benchmark::State &state)
{
    World &w = TheWorld();
    for (auto _ : state) {
        char psk[KESTREL_PSK_BUF_LEN] = {};
        uint8_t hash[KESTREL_PSK_HASH_LEN];
        if (GetPskInfo(w.secretFile.c_str(), w.key.data(), static_cast<uint32_t>(w.key.size()), psk, hash) != 0) {
            state.SkipWithError("GetPskInfo failed");
            break;
        }
    }
}
BENCHMARK(BM_GetPskInfo)->Unit(benchmark::kMillisecond);

void BM_MutualHandshake(benchmark::State &state)
{
    World &w = TheWorld();
    // Built once outside the loop: its cost is already measured by BM_ContextFromKeyFile and would
    // otherwise be counted twice in the sum.
    if (InitGlobalSslCtx(&w.conf, true) != 0) {
        state.SkipWithError("context failed");
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(w.conf.serverPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto _ : state) {
        PeerConnection *conn = ConnectServer(addr);
        if (conn == nullptr) {
            state.SkipWithError("handshake failed");
            break;
        }
        CloseHandle(&conn);
    }
    DestroySslCtx();
}
BENCHMARK(BM_MutualHandshake)->Unit(benchmark::kMillisecond);

// The client's derivation, run twice: the agent derives the same way.
void BM_DerivationBothSides(benchmark::State &state)
{
    uint8_t cr[16] = {1};
    uint8_t sr[16] = {2};
    ByteBuf crb{cr, sizeof cr};
    ByteBuf srb{sr, sizeof sr};
    NegotInfo negot{};
    negot.deriveKeyIterNum = 10000;
    negot.deriveHmacAlgId = KESTREL_DIGEST_SHA512;
    negot.encAlgId = KESTREL_CIPHER_AES_256_GCM;
    negot.hmacAlgId = KESTREL_DIGEST_SHA256;
    char psk[] = "a benchmark psk";
    CalParam param{&crb, &srb, &negot, psk};
    for (auto _ : state) {
        // One timed iteration covers both sides, so Finalize adds this part once, unlike the
        // handshake.
        for (int side = 0; side < 2; ++side) {
            ByteBuf c{};
            ByteBuf s{};
            ByteBuf k{};
            if (CalcAuthData(&param, &c, &s, &k) != 0) {
                state.SkipWithError("derivation failed");
                // A return leaves both loops; break would end only the inner one and go on timing.
                return;
            }
            SecureFreeBytes(&c);
            SecureFreeBytes(&s);
            SecureFreeBytes(&k);
        }
    }
}
BENCHMARK(BM_DerivationBothSides)->Unit(benchmark::kMillisecond);

// Reporter prints the ratio of each query to the sum of its parts.
class Reporter : public benchmark::ConsoleReporter {
public:
    // The base class prints the usual table first. Failed runs and aggregates such as means are
    // not stored; with repetitions, the last one wins. Times are in milliseconds because each
    // benchmark here sets that unit.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
                ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // The handshake is listed twice because a query makes two connections. With parts of 12,
        // 5, 3 and 20 ms the sum is 12 + 5 + 3 + 3 + 20 = 43, and a query of 50 ms prints as 1.16.
        const char *parts[] = {"BM_ContextFromKeyFile", "BM_GetPskInfo", "BM_MutualHandshake", "BM_MutualHandshake",
                               "BM_DerivationBothSides"};
        double sum = 0;
        for (const char *p : parts) {
            if (ms_.count(p) == 0) {
                return;
            }
            sum += ms_[p];
        }
        std::printf(
            "unavoidable parts: %.2f ms (context %.2f, GetPskInfo %.2f, 2 x handshake %.2f, derivations %.2f)\n", sum,
            ms_["BM_ContextFromKeyFile"], ms_["BM_GetPskInfo"], 2 * ms_["BM_MutualHandshake"],
            ms_["BM_DerivationBothSides"]);
        for (const auto &[name, ms] : ms_) {
            if (name.rfind("BM_QuerySeed/", 0) == 0) {
                std::printf("%s: %.2f ms, %.2f x the parts (target at most 1.30)\n", name.c_str(), ms, ms / sum);
            }
        }
    }

private:
    std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char **argv)
{
    // The in-process agent writes to sockets its clients may have closed.
    std::signal(SIGPIPE, SIG_IGN);
    // Set before the benchmarks run, and so before the World is built, which keeps its setup quiet
    // as well.
    g_logWrapper.runLogFunc = Quiet;
    g_logWrapper.secLogFunc = Quiet;
    g_logWrapper.opLogFunc = Quiet;
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
