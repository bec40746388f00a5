// The simulator serves many hosts at once: open connections are answered
// side by side, the bound holds further clients in the listen queue, Stop
// ends what is still open, and host processes registering and fetching
// seeds at the same time leave every die consistent.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_sim_fixture.h"
#include "support/child.h"
#include "support/seed_agent.h"
#include "support/temp_dir.h"

namespace kestrel::testing {
namespace {

using agentsim::Knobs;
using agentsim::SimConfig;

const agentsim::PkiFiles &Pki()
{
    return SharedPki();
}

// A die-list request: tag 48, nothing else.
const std::vector<uint8_t> kDieListRequest = {0, 0, 0, 4, 48, 0, 0, 0};

bool SendDieListRequest(HostConnection &c)
{
    return HostConnection::Send(c.ctx(), kDieListRequest.data(), static_cast<uint32_t>(kDieListRequest.size())) == 0;
}

// ReadReply reads one length-prefixed reply; false when none comes.
bool ReadReply(HostConnection &c)
{
    uint8_t prefix[4];
    if (HostConnection::Recv(c.ctx(), prefix, sizeof prefix) != 0) {
        return false;
    }
    const uint32_t len =
        (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
    std::vector<uint8_t> body(len);
    return len > 0 && len < 4096 && HostConnection::Recv(c.ctx(), body.data(), len) == 0;
}

std::unique_ptr<agentsim::Server> StartPlain(uint32_t maxConnections)
{
    SimConfig config;
    config.dies = 2;
    config.pki = Pki();
    config.ioTimeoutMs = 30000;
    config.maxConnections = maxConnections;
    auto server = std::make_unique<agentsim::Server>(std::move(config));
    std::string error;
    EXPECT_TRUE(server->Start(0, false, 60000, &error)) << error;
    return server;
}

bool WaitOpen(const agentsim::Server &server, size_t n)
{
    return WaitUntil([&] { return server.Open() == n; }, std::chrono::seconds(10));
}

TEST(ConcurrentSim, OpenConnectionsAreAnsweredSideBySide)
{
    auto server = StartPlain(32);
    constexpr size_t kClients = 8;
    std::vector<std::unique_ptr<HostConnection>> clients;
    for (size_t i = 0; i < kClients; ++i) {
        // A short read limit: a server that serves one connection at a time
        // would leave all but the first unanswered.
        clients.push_back(std::make_unique<HostConnection>(server->port(), 5000));
    }
    // Answered from the last opened to the first, while all stay open.
    for (size_t i = kClients; i-- > 0;) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(SendDieListRequest(*clients[i]));
        ASSERT_TRUE(ReadReply(*clients[i]));
    }
    EXPECT_EQ(server->Open(), kClients);
    std::set<uint64_t> conns;
    for (const auto &r : server->Records()) {
        conns.insert(r.conn);
    }
    EXPECT_EQ(conns.size(), kClients);
    clients.clear();
    EXPECT_TRUE(server->WaitServed(kClients, 10000));
    EXPECT_TRUE(WaitOpen(*server, 0));
}

TEST(ConcurrentSim, ClientsBeyondTheBoundWaitForAFreeSlot)
{
    auto server = StartPlain(2);
    HostConnection first(server->port(), 5000);
    HostConnection second(server->port(), 5000);
    ASSERT_TRUE(SendDieListRequest(first) && ReadReply(first));
    ASSERT_TRUE(SendDieListRequest(second) && ReadReply(second));
    ASSERT_TRUE(WaitOpen(*server, 2));
    // The third is connected (the listen queue takes it) but not served.
    HostConnection third(server->port(), 200);
    ASSERT_TRUE(SendDieListRequest(third));
    EXPECT_FALSE(ReadReply(third));
    EXPECT_EQ(server->Open(), 2u);
    // A slot frees: the third's request is answered now.
    first.Close();
    const timeval longer{5, 0};
    ASSERT_EQ(::setsockopt(third.fd(), SOL_SOCKET, SO_RCVTIMEO, &longer, sizeof longer), 0);
    EXPECT_TRUE(ReadReply(third));
    EXPECT_TRUE(WaitOpen(*server, 2));
}

TEST(ConcurrentSim, StopEndsOpenConnectionsAtOnce)
{
    auto server = StartPlain(32);
    std::vector<std::unique_ptr<HostConnection>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<HostConnection>(server->port(), 5000));
        ASSERT_TRUE(SendDieListRequest(*clients.back()) && ReadReply(*clients.back()));
    }
    ASSERT_TRUE(WaitOpen(*server, 3));
    // Every connection waits in a read with a 30 s limit; Stop does not.
    const auto start = std::chrono::steady_clock::now();
    server->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(server->running());
    EXPECT_EQ(server->Connections(), 3u);
    for (auto &c : clients) {
        uint8_t byte;
        EXPECT_NE(HostConnection::Recv(c->ctx(), &byte, 1), 0);  // end of stream, not a time-out
    }
}

// ---- Host processes over mutual TLS ----

// Hosts is a mutual-TLS agent and a set of host processes, each with its
// own secret file (so its own PSK) and working directory.
class Hosts {
public:
    explicit Hosts(Knobs knobs = {})
    {
        SimConfig config;
        config.dies = 3;
        config.pki = Pki();
        config.knobs = std::move(knobs);
        config.ioTimeoutMs = 30000;
        server_ = std::make_unique<agentsim::Server>(std::move(config));
        std::string error;
        EXPECT_TRUE(server_->Start(0, true, 120000, &error)) << error;
    }
    agentsim::Server &sim() { return *server_; }

    // Start launches a host registering name under the PSK psk.
    void Start(const std::string &name, const std::string &psk, int queries)
    {
        const std::string home = dir_.path() + "/host" + std::to_string(hosts_.size());
        std::filesystem::create_directory(home);
        const std::string keyFile = home + "/key.bin";
        const std::string pskFile = home + "/psk.txt";
        const std::string secretFile = home + "/secret.hex";
        std::string key(32, '\0');
        for (size_t i = 0; i < key.size(); ++i) {
            key[i] = static_cast<char>(psk[i % psk.size()] ^ (i * 13));
        }
        std::ofstream(keyFile, std::ios::binary) << key;
        std::ofstream(pskFile, std::ios::binary) << psk;
        const ProgramResult tool = RunProgram({KESTREL_SECRET_FILE_TOOL, "--key-file", keyFile, "--psk-file", pskFile,
                                               "--out", secretFile, "--work-dir", home});
        ASSERT_EQ(tool.ExitCode(), 0);
        ProgramOptions options;
        options.stdoutFile = home + "/out.txt";
        options.timeout = std::chrono::seconds(120);
        hosts_.push_back(std::make_unique<Program>(
            std::vector<std::string>{KESTREL_AGENT_SIM_HOST, std::to_string(server_->port()), Pki().dir, home,
                                     secretFile, keyFile, name, std::to_string(queries)},
            options));
    }
    // Finish waits for every host and returns their exit codes in order.
    std::vector<int> Finish()
    {
        std::vector<int> codes;
        for (auto &host : hosts_) {
            codes.push_back(host->Wait().ExitCode());
        }
        hosts_.clear();
        return codes;
    }
    ~Hosts() { (void)Finish(); }

private:
    TempDir dir_{"kestrel_hosts", TempDir::kPreferTmpfs};
    std::unique_ptr<agentsim::Server> server_;
    std::vector<std::unique_ptr<Program>> hosts_;
};

TEST(ConcurrentSim, HostProcessesRegisterAndFetchTheirOwnSeeds)
{
    // The die list of every exchange waits a little, so that the hosts'
    // connections are certainly open at the same time.
    Knobs knobs;
    knobs.stallMs[2] = 50;
    Hosts hosts(knobs);
    constexpr int kHosts = 4;
    for (int i = 0; i < kHosts; ++i) {
        hosts.Start("host-" + std::to_string(i), "psk of host " + std::to_string(i), 2);
    }
    EXPECT_EQ(hosts.Finish(), std::vector<int>(kHosts, 0));
    for (uint32_t die = 0; die < 3; ++die) {
        SCOPED_TRACE(die);
        std::set<std::string> names;
        std::set<std::vector<uint8_t>> hashes;
        for (const auto &e : hosts.sim().Entries(die)) {
            names.insert(e.mkName);
            hashes.insert(e.pskHash);
        }
        EXPECT_EQ(names.size(), size_t{kHosts});
        EXPECT_EQ(hashes.size(), size_t{kHosts});
        EXPECT_EQ(hosts.sim().Entries(die).size(), size_t{kHosts});
    }
    EXPECT_EQ(hosts.sim().Open(), 0u);
}

TEST(ConcurrentSim, OneNameRacedByTwoHostsLandsAtMostOncePerDie)
{
    // Both hosts pass the name check of mkInfo before either registers.
    Knobs knobs;
    knobs.stallMs[53] = 150;
    Hosts hosts(knobs);
    hosts.Start("contested", "the first psk", 0);
    hosts.Start("contested", "the second psk", 0);
    const std::vector<int> codes = hosts.Finish();
    EXPECT_LE(std::count(codes.begin(), codes.end(), 0), 1);
    size_t held = 0;
    for (uint32_t die = 0; die < 3; ++die) {
        const auto entries = hosts.sim().Entries(die);
        EXPECT_LE(entries.size(), 1u) << die;
        held += entries.size();
    }
    EXPECT_GE(held, 1u);
}

}  // namespace
}  // namespace kestrel::testing
