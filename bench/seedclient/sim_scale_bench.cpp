// How the simulated agent scales with the hosts it serves: P host
// processes each fetch a seed with ObfQuerySeed against one kestrel-agent-sim
// (the program, over mutual TLS), beside the same with one host, in the same
// binary. P runs up to min(16, cores); the reporter prints each throughput
// over the one-host figure, against the target of half of P.
//
// Every host is a process of its own, forked before any thread exists, with
// its own working directory (the library's temporary keystore lives there).
// Each iteration tells every host to run kQueriesPerRound queries and waits
// for all of them.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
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

constexpr int kQueriesPerRound = 4;

void Quiet(const char *, int, const char *, va_list) {}

[[noreturn]] void Die(const char *what)
{
    std::fprintf(stderr, "sim_scale_bench: %s\n", what);
    std::exit(1);
}

int Cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

int MaxHosts()
{
    return std::min(16, Cores());
}

bool WriteByte(int fd, char c)
{
    for (;;) {
        const ssize_t w = ::write(fd, &c, 1);
        if (w == 1) {
            return true;
        }
        if (w < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

bool ReadByte(int fd, char *c)
{
    for (;;) {
        const ssize_t r = ::read(fd, c, 1);
        if (r == 1) {
            return true;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

struct Host {
    pid_t pid = -1;
    int command = -1;  // the bench writes 'q' here
    int done = -1;     // the host answers '0' (all queries returned the seed) or '1'
};

// World is the agent program, its PKI, one secret file, a registered seed
// and the host processes.
struct World {
    // tmpfs when there is one: the keystore of GetPskInfo syncs every write.
    kestrel::bench::ScratchDir scratch{"kestrel_sim_scale"};
    std::string dir = scratch.path();
    PkiFiles pki;
    std::vector<uint8_t> key = std::vector<uint8_t>(32, 0x3A);
    std::vector<uint8_t> seed = std::vector<uint8_t>(64, 0xB4);
    std::string secretFile;
    std::string pskFile;
    pid_t agent = -1;
    uint16_t port = 0;
    std::vector<std::string> strings;
    AgentConnConf conf{};
    SecretInfo secret{};
    std::vector<Host> hosts;

    World()
    {
        secretFile = dir + "/secret.hex";
        pskFile = dir + "/psk.txt";
        std::string error;
        if (!GeneratePki(dir, &pki, &error)) {
            Die(error.c_str());
        }
        std::ofstream(dir + "/key.bin", std::ios::binary)
            .write(reinterpret_cast<const char *>(key.data()), static_cast<std::streamsize>(key.size()));
        std::ofstream(pskFile) << "a scaling benchmark psk";
        if (!kestrel::bench::RunToEnd({KESTREL_SECRET_FILE_TOOL, "--key-file", dir + "/key.bin", "--psk-file", pskFile,
                                       "--out", secretFile, "--work-dir", dir})) {
            Die("kestrel-secret-file failed");
        }
        StartAgent();
        kestrel::bench::FillAgentConf(pki, port, &strings, &conf);
        secret = SecretInfo{secretFile.c_str(), key.data(), static_cast<uint32_t>(key.size())};
        std::filesystem::current_path(dir);
        std::string name = "scale-seed";
        RegSeedInfo info{};
        info.domainId = 5;
        info.mkName = name.data();
        info.seed = seed.data();
        info.seedLen = static_cast<uint32_t>(seed.size());
        info.mkType = 1;
        if (ObfRegSeed(&conf, &info, &secret) != 0) {
            Die("ObfRegSeed failed");
        }
        for (int i = 0; i < MaxHosts(); ++i) {
            hosts.push_back(StartHost(i));
        }
    }

    ~World()
    {
        for (Host &h : hosts) {
            ::close(h.command);  // end of commands: the host exits
            ::close(h.done);
            (void)::waitpid(h.pid, nullptr, 0);
        }
        if (agent > 0) {
            ::kill(agent, SIGTERM);
            (void)::waitpid(agent, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::current_path("/", ec);
    }

    void StartAgent()
    {
        const std::string ready = dir + "/agent.port";
        // The idle limit stops the agent by itself should the bench die.
        agent = kestrel::bench::Spawn({KESTREL_AGENT_SIM_PROGRAM, "--pki", dir, "--dies", "3", "--ready-file", ready,
                                       "--idle-exit", "120", "--secret", secretFile + "=" + pskFile});
        if (agent < 0) {
            Die("cannot start kestrel-agent-sim");
        }
        bool ended = false;
        const bool started = kestrel::bench::WaitFor(
            [&] {
                ended = ended || ::waitpid(agent, nullptr, WNOHANG) == agent;
                return ended || std::filesystem::exists(ready);
            },
            std::chrono::seconds(30), std::chrono::milliseconds(5));
        if (!started || ended) {
            Die("kestrel-agent-sim did not start");
        }
        unsigned p = 0;
        std::ifstream(ready) >> p;
        port = static_cast<uint16_t>(p);
    }

    Host StartHost(int index)
    {
        int command[2];
        int done[2];
        if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
            Die("pipe");
        }
        const std::string home = dir + "/host" + std::to_string(index);
        std::filesystem::create_directory(home);
        const pid_t pid = ::fork();
        if (pid < 0) {
            Die("fork");
        }
        if (pid == 0) {
            ::close(command[1]);
            ::close(done[0]);
            // The bench's ends of the earlier hosts' pipes: held here, they
            // would keep those hosts from seeing the end of their commands.
            for (const Host &h : hosts) {
                ::close(h.command);
                ::close(h.done);
            }
            if (::chdir(home.c_str()) != 0) {
                ::_exit(1);
            }
            char c = 0;
            while (ReadByte(command[0], &c)) {
                bool ok = true;
                for (int q = 0; q < kQueriesPerRound; ++q) {
                    ByteBuf out{};
                    ok = ok && ObfQuerySeed(&conf, &secret, &out, nullptr) == 0 &&
                         std::equal(seed.begin(), seed.end(), out.data, out.data + out.len);
                    SecureFreeBytes(&out);
                }
                if (!WriteByte(done[1], ok ? '0' : '1')) {
                    break;
                }
            }
            ::_exit(0);
        }
        ::close(command[0]);
        ::close(done[1]);
        return Host{pid, command[1], done[0]};
    }

    // Round runs one round on the first n hosts; false when a query failed.
    bool Round(int n)
    {
        for (int i = 0; i < n; ++i) {
            if (!WriteByte(hosts[static_cast<size_t>(i)].command, 'q')) {
                return false;
            }
        }
        bool ok = true;
        for (int i = 0; i < n; ++i) {
            char c = '1';
            ok = ReadByte(hosts[static_cast<size_t>(i)].done, &c) && c == '0' && ok;
        }
        return ok;
    }
};

World *g_world = nullptr;

void BM_HostsQuerying(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!g_world->Round(n)) {
            state.SkipWithError("a query failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * n * kQueriesPerRound);
    state.counters["hosts"] = n;
}

void HostCounts(benchmark::internal::Benchmark *b)
{
    const int most = MaxHosts();
    for (int n = 1; n < most; n *= 2) {
        b->Arg(n);
    }
    b->Arg(most);
}
BENCHMARK(BM_HostsQuerying)
    ->ArgName("hosts")
    ->Apply(HostCounts)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// Reporter prints the median throughput of each host count over the
// one-host median.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
                const auto qps = r.counters.find("items_per_second");
                const auto hosts = r.counters.find("hosts");
                if (qps != r.counters.end() && hosts != r.counters.end()) {
                    perSecond_[static_cast<int>(hosts->second.value)].push_back(qps->second.value);
                }
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (perSecond_.count(1) == 0) {
            return;
        }
        const double one = Median(perSecond_[1]);
        std::printf("%d cores; one host: %.1f queries/s (median of %zu)\n", Cores(), one, perSecond_[1].size());
        for (auto &[hosts, all] : perSecond_) {
            const double qps = Median(all);
            std::printf("%2d hosts: %7.1f queries/s, %5.2f x one host (target at least %.1f)\n", hosts, qps, qps / one,
                        0.5 * hosts);
        }
    }

private:
    static double Median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    std::map<int, std::vector<double>> perSecond_;
};

}  // namespace

int main(int argc, char **argv)
{
    g_logWrapper.runLogFunc = Quiet;
    g_logWrapper.secLogFunc = Quiet;
    g_logWrapper.opLogFunc = Quiet;
    std::signal(SIGPIPE, SIG_IGN);
    // Repeated and interleaved by default, so that the load of the machine
    // falls on every host count alike; flags given on the command line win.
    std::vector<char *> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=3";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    // Before the first benchmark runs: the hosts are forked while this
    // process still has one thread.
    World world;
    g_world = &world;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_world = nullptr;
    return 0;
}
