// kestrel-agent-sim as a program: run as a child on port 0, it generates or
// reuses a PKI, reports where it listens, speaks mutual TLS only, records
// frames and stops on SIGTERM or when idle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/child.h"
#include "support/temp_dir.h"

namespace kestrel::testing {
namespace {

struct Sim {
    std::unique_ptr<Program> program;
    std::string ready;
};

// Launch starts the program with args, its standard output captured.
Sim Launch(const std::vector<std::string> &args, const std::string &ready)
{
    std::vector<std::string> argv{KESTREL_AGENT_SIM_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramOptions options;
    options.timeout = std::chrono::seconds(10);
    return Sim{std::make_unique<Program>(std::move(argv), options), ready};
}

// WaitReady waits for the ready file and gives the port in it; -1 when the
// program ended first or 60 s passed (a loaded machine under the sanitizers
// can take seconds to generate the PKI).
int WaitReady(const Sim &sim)
{
    int port = -1;
    (void)WaitUntil(
        [&] {
            // Whether it ended is asked before the file is read: a program
            // that wrote the file and then ended is still seen ready.
            const bool ended = sim.program->Ended();
            std::ifstream f(sim.ready);
            int p = 0;
            if (f >> p && p > 0) {
                port = p;
                return true;
            }
            return ended;
        },
        std::chrono::seconds(60));
    return port;
}

int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    return fd;
}

// Handshake tries TLS 1.3 against the agent, with or without the client
// certificate of the development PKI; true when the agent then answers a
// die-list request.
bool AskDieList(int port, const std::string &dir, bool withCert)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(ctx, (dir + "/agent_ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (withCert) {
        SSL_CTX_use_certificate_file(ctx, (dir + "/client.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, (dir + "/client.key").c_str(), SSL_FILETYPE_PEM);
    }
    const int fd = Connect(port);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1;
    const uint8_t req[8] = {0, 0, 0, 4, 48, 0, 0, 0};
    uint8_t prefix[4] = {0};
    ok = ok && SSL_write(ssl, req, sizeof req) == sizeof req && SSL_read(ssl, prefix, 4) == 4;
    std::vector<uint8_t> body(ok ? (prefix[2] << 8 | prefix[3]) : 0);
    size_t got = 0;
    while (ok && got < body.size()) {
        const int n = SSL_read(ssl, body.data() + got, static_cast<int>(body.size() - got));
        ok = n > 0;
        got += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && body.size() > 4 && body[0] == 50;
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return ok;
}

TEST(AgentSimProgram, DevModeServesMutualTlsRecordsFramesAndStopsOnSigterm)
{
    TempDir tmp("agent_sim");
    const std::string dir = tmp / "pki";
    const std::string ready = tmp / "ready";
    const std::string record = tmp / "frames.jsonl";
    Sim sim = Launch({"--dev", dir, "--port", "0", "--dies", "5", "--ready-file", ready, "--record", record}, ready);
    const int port = WaitReady(sim);
    ASSERT_GT(port, 0);
    EXPECT_TRUE(AskDieList(port, dir, true));
    EXPECT_FALSE(AskDieList(port, dir, false));  // no client certificate, no service
    ASSERT_EQ(::kill(sim.program->pid(), SIGTERM), 0);
    const ProgramResult r = sim.program->Wait();
    EXPECT_EQ(r.ExitCode(), 0);
    const std::string &out = r.out;
    EXPECT_NE(out.find("5 dies, mutual TLS 1.3 on 127.0.0.1:" + std::to_string(port)), std::string::npos) << out;
    EXPECT_NE(out.find("serverPort    = " + std::to_string(port)), std::string::npos);
    EXPECT_NE(out.find("priKeyFile    = " + dir + "/client.key.enc"), std::string::npos);
    EXPECT_NE(out.find("stopped (signal)"), std::string::npos);
    // The password stays in its owner-only file.
    std::string password;
    std::ifstream(dir + "/client.key.password") >> password;
    EXPECT_EQ(password.size(), 24u);
    EXPECT_EQ(out.find(password), std::string::npos);
    EXPECT_EQ(std::filesystem::status(dir + "/client.key.password").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ifstream rec(record);
    std::string line;
    ASSERT_TRUE(std::getline(rec, line));
    EXPECT_EQ(line, "{\"seq\":1,\"conn\":1,\"tag\":48,\"len\":4}");
}

TEST(AgentSimProgram, ReusesAPkiAndStopsWhenIdle)
{
    TempDir tmp("agent_sim");
    const std::string dir = tmp / "pki";
    {
        Sim first = Launch({"--dev", dir, "--idle-exit", "1", "--ready-file", tmp / "r1"}, tmp / "r1");
        ASSERT_GT(WaitReady(first), 0);
        const ProgramResult r = first.program->Wait();
        EXPECT_EQ(r.ExitCode(), 0);
        EXPECT_NE(r.out.find("stopped (idle)"), std::string::npos);
    }
    // Idle long enough that a slow machine still finds it; SIGTERM ends it.
    Sim second = Launch({"--pki", dir, "--idle-exit", "60", "--ready-file", tmp / "r2"}, tmp / "r2");
    const int port = WaitReady(second);
    ASSERT_GT(port, 0);
    EXPECT_TRUE(AskDieList(port, dir, true));
    ::kill(second.program->pid(), SIGTERM);
    EXPECT_EQ(second.program->Wait().ExitCode(), 0);
}

TEST(AgentSimProgram, RefusesBadArguments)
{
    TempDir tmp("agent_sim");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--dev", tmp / "a", "--pki", tmp / "b"},
        {"--pki", tmp / "missing"},
        {"--dev", tmp / "a", "--dies", "0"},
        {"--dev", tmp / "a", "--max-connections", "0"},
        {"--dev", tmp / "a", "--port", "70000"},
        {"--dev", tmp / "a", "--short-reply", "48=4"},
        {"--dev", tmp / "a", "--die-cert", "1=bogus"},
        {"--dev", tmp / "a", "--unknown"},
    };
    for (const auto &args : cases) {
        std::string joined;
        for (const auto &a : args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        const ProgramResult r = Launch(args, "").program->Wait();
        EXPECT_NE(r.ExitCode(), 0);
        EXPECT_TRUE(r.Exited());
    }
}

}  // namespace
}  // namespace kestrel::testing
