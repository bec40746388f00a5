// The device tools' function table bound to a TLS connection to the agent:
// reads across records, refusals without a connection, log lines taken as
// text, and RegSeed run through it against the simulated agent over mutual
// TLS with its replies split into many records.
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "kestrel/devtools.h"
#include "seedclient/agent_transport.h"
#include "support/agent_sim_fixture.h"

namespace kestrel::testing {
namespace {

using seedclient::AgentFuncs;
using seedclient::AgentRecvData;
using seedclient::AgentSendData;
using seedclient::AgentWriteLog;

SSL_CTX *ClientContext()
{
    const auto &pki = SharedPki();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(ctx, pki.agentCaCert.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_use_certificate_file(ctx, pki.clientCert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, pki.clientKeyPem.c_str(), SSL_FILETYPE_PEM);
    return ctx;
}

// A TLS pair over a socket pair; the server side writes what the test asks,
// one SSL_write (one record) per piece, then reads back what it is sent.
TEST(AgentTransport, ReadsAcrossRecordsAndWritesWhole)
{
    // The pair is written with plain write(): a write after the peer left
    // must not end the test binary.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const auto &pki = SharedPki();
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(sctx, pki.agentServerCert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(sctx, pki.agentServerKey.c_str(), SSL_FILETYPE_PEM);
    std::vector<uint8_t> request(300);
    for (size_t i = 0; i < request.size(); ++i) {
        request[i] = static_cast<uint8_t>(i * 7);
    }
    std::vector<uint8_t> echoed(5);
    std::thread server([&] {
        SSL *s = SSL_new(sctx);
        SSL_set_fd(s, fds[1]);
        if (SSL_accept(s) == 1) {
            (void)SSL_write(s, request.data(), 120);
            (void)SSL_write(s, request.data() + 120, 180);
            size_t got = 0;
            while (got < echoed.size()) {
                const int n = SSL_read(s, echoed.data() + got, static_cast<int>(echoed.size() - got));
                if (n <= 0) {
                    break;
                }
                got += static_cast<size_t>(n);
            }
        }
        SSL_free(s);
        ::close(fds[1]);
    });
    SSL_CTX *cctx = ClientContext();
    SSL *c = SSL_new(cctx);
    SSL_set_fd(c, fds[0]);
    ASSERT_EQ(SSL_connect(c), 1);
    std::vector<uint8_t> got(300);
    EXPECT_EQ(AgentRecvData(c, got.data(), 300), 0);
    EXPECT_EQ(got, request);
    const uint8_t reply[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(AgentSendData(c, reply, 5), 0);
    server.join();
    EXPECT_EQ(echoed, std::vector<uint8_t>(reply, reply + 5));
    // The peer is gone: a read fails with 309.
    LogCapture log;
    EXPECT_EQ(AgentRecvData(c, got.data(), 1), 309);
    EXPECT_TRUE(log.Has("Osprey receive authentication request from plover failed, msgLen = 0.\n"));
    SSL_free(c);
    ::close(fds[0]);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}

TEST(AgentTransport, NoConnectionObjectIsRefused)
{
    LogCapture log;
    uint8_t buf[4] = {0};
    EXPECT_EQ(AgentRecvData(nullptr, buf, 4), 309);
    EXPECT_EQ(AgentSendData(nullptr, buf, 4), 308);
    // Through the device tools: refused before any record is touched.
    OrxProcFunc funcs = AgentFuncs();
    DevSslConfHolder ssl;
    std::vector<uint8_t> psk(128, 1), hash(32, 2), seed(64, 3);
    std::string name = "n";
    pskInfo p{psk.data(), 128, hash.data(), 32};
    RegSeedInfo info{1, name.data(), seed.data(), 64, nullptr, 0, 0};
    EXPECT_EQ(RegSeed(nullptr, &funcs, &p, &info, ssl.get()), -1);
}

TEST(AgentTransport, LogLinesAreTextAndLevelsMapped)
{
    LogCapture log;
    AgentWriteLog(1, "100%s done %n");
    AgentWriteLog(9, "odd level");
    AgentWriteLog(1, nullptr);
    EXPECT_TRUE(log.Has("100%s done %n"));
    EXPECT_TRUE(log.Has("odd level"));
}

// The whole table over mutual TLS to the simulated agent, whose replies
// arrive in pieces (several records per frame, the length prefix split).
TEST(AgentTransport, RegSeedOverMutualTlsWithSplitRecords)
{
    agentsim::Knobs k;
    k.splitFrames = true;
    SimAgent agent(14, k, /*tls=*/true);
    SSL_CTX *cctx = ClientContext();
    HostConnection tcp(agent.port());
    SSL *c = SSL_new(cctx);
    SSL_set_fd(c, tcp.fd());
    ASSERT_EQ(SSL_connect(c), 1);
    OrxProcFunc funcs = AgentFuncs();
    DevSslConfHolder ssl;
    std::vector<uint8_t> psk(128, 1), hash(32, 2), seed(64, 3);
    std::string name = "split";
    std::vector<uint32_t> ids = {13, 0};
    pskInfo p{psk.data(), 128, hash.data(), 32};
    RegSeedInfo info{1, name.data(), seed.data(), 64, ids.data(), 2, 0};
    EXPECT_EQ(RegSeed(c, &funcs, &p, &info, ssl.get()), 0);
    (void)SSL_shutdown(c);
    SSL_free(c);
    tcp.Close();
    EXPECT_TRUE(agent.server().WaitServed(1, 60000));
    EXPECT_EQ(agent.server().Entries(13).size(), 1u);
    EXPECT_EQ(agent.server().Entries(0).size(), 1u);
    SSL_CTX_free(cctx);
}

}  // namespace
}  // namespace kestrel::testing
