// ObfDelSeed end to end: the library's agent connection (mutual TLS 1.3 with
// the client key from its encrypted file) to the simulated agent, the
// device tools over it, and the context released on every path.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "kestrel/devtools.h"
#include "kestrel/seedclient.h"
#include "seedclient/agent_transport.h"
#include "support/agent_sim_fixture.h"
#include "support/unused_port.h"

namespace kestrel::testing {
namespace {

struct Conf {
    std::string password;
    std::string ip = "127.0.0.1";
    AgentConnConf conf{};
    explicit Conf(uint16_t port)
    {
        const auto &pki = SharedPki();
        password = pki.clientKeyPassword;
        conf.certFile = pki.clientCert.c_str();
        conf.priKeyFile = pki.clientKeyFile.c_str();
        conf.caFile = pki.agentCaCert.c_str();
        conf.crlFile = pki.combinedCrl.c_str();
        conf.devCaFile = pki.deviceCaCert.c_str();
        conf.devTlsVersion = "TLSv1.3";
        conf.cipherSuites = nullptr;  // the agent's default; the dies get the standard list
        conf.priKeyPwd = reinterpret_cast<const uint8_t *>(password.data());
        conf.priKeyPwdLen = static_cast<uint32_t>(password.size());
        conf.serverIp = ip.c_str();
        conf.serverPort = port;
    }
};

// Register puts a seed on the given dies through a TLS connection of the
// test's own, with the same function table.
void Register(SimAgent &agent, const std::string &name, std::vector<uint32_t> ids)
{
    const auto &pki = SharedPki();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate_file(ctx, pki.clientCert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, pki.clientKeyPem.c_str(), SSL_FILETYPE_PEM);
    const uint64_t before = agent.server().Connections();
    {
        HostConnection tcp(agent.port());
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, tcp.fd());
        ASSERT_EQ(SSL_connect(ssl), 1);
        OrxProcFunc funcs = seedclient::AgentFuncs();
        std::vector<uint8_t> psk(128, 1), hash(32, static_cast<uint8_t>(name.size())), seed(48, 3);
        std::string n = name;
        pskInfo p{psk.data(), 128, hash.data(), 32};
        RegSeedInfo info{5, n.data(), seed.data(), 48, ids.data(), static_cast<uint32_t>(ids.size()), 0};
        DevSslConfHolder dev;
        EXPECT_EQ(RegSeed(ssl, &funcs, &p, &info, dev.get()), 0);
        SSL_free(ssl);
    }
    EXPECT_TRUE(agent.server().WaitServed(before + 1, 60000));
    SSL_CTX_free(ctx);
}

DelSeedInfo DelInfo(std::string &name)
{
    return DelSeedInfo{5, name.data(), nullptr, 0, 1};
}

TEST(ObfDelSeed, DeletesEverywhereOverTheAgentConnectionAndReleasesTheContext)
{
    SimAgent agent(3, {}, /*tls=*/true);
    Register(agent, "model-a", {0, 2});
    Conf c(agent.port());
    std::string name = "model-a";
    const DelSeedInfo del = DelInfo(name);
    LogCapture log;
    EXPECT_EQ(ObfDelSeed(&c.conf, &del), 0);
    EXPECT_EQ(g_sslCtx, nullptr);
    for (uint32_t d = 0; d < 3; ++d) {
        EXPECT_TRUE(agent.server().Entries(d).empty()) << d;
    }
    EXPECT_TRUE(agent.server().WaitServed(2, 60000));
    EXPECT_EQ(agent.Tags().back(), 45u);
    EXPECT_TRUE(log.Has("The master key is not found."));  // die 1 never held it
}

TEST(ObfDelSeed, AFailedDeletionIsReportedAndTheNextOneStillRuns)
{
    SimAgent agent(2, {}, /*tls=*/true);
    Register(agent, "model-b", {});
    Conf c(agent.port());
    const std::string otherCa = SharedPki().otherCaCert;
    c.conf.devCaFile = otherCa.c_str();  // no die verifies
    std::string name = "model-b";
    const DelSeedInfo del = DelInfo(name);
    EXPECT_EQ(ObfDelSeed(&c.conf, &del), -1);
    EXPECT_EQ(g_sslCtx, nullptr);
    EXPECT_EQ(agent.server().Entries(0).size(), 1u);
    // The name went with tag 5, the seed stayed on the dies; a deletion
    // with the right CA now finds the name gone.
    Conf good(agent.port());
    EXPECT_EQ(ObfDelSeed(&good.conf, &del), 0);
    EXPECT_EQ(g_sslCtx, nullptr);
}

TEST(ObfDelSeed, RefusedBeforeConnecting)
{
    SimAgent agent(1, {}, /*tls=*/true);
    std::string name = "x";
    const DelSeedInfo del = DelInfo(name);
    Conf badIp(agent.port());
    badIp.ip = "300.0.0.1";
    badIp.conf.serverIp = badIp.ip.c_str();
    EXPECT_EQ(ObfDelSeed(&badIp.conf, &del), 1);
    EXPECT_EQ(g_sslCtx, nullptr);
    EXPECT_EQ(ObfDelSeed(nullptr, &del), 1);
    Conf c(agent.port());
    EXPECT_EQ(ObfDelSeed(&c.conf, nullptr), -1);

    // Plain TCP selected: the device tools would have no TLS object.
    ASSERT_EQ(InitGlobalSslCtx(&c.conf, false), 0);
    LogCapture log;
    EXPECT_EQ(ObfDelSeed(&c.conf, &del), 1);
    EXPECT_TRUE(log.Has("ObfDelSeed needs a TLS connection to the agent; plain TCP is refused."));
    DestroySslCtx();
    EXPECT_EQ(agent.server().Connections(), 0u);

    // Nobody listening.
    const UnusedPort dead;
    ASSERT_TRUE(dead.ok());
    Conf nobody(dead.port());
    EXPECT_EQ(ObfDelSeed(&nobody.conf, &del), 1);
    EXPECT_EQ(g_sslCtx, nullptr);
}

}  // namespace
}  // namespace kestrel::testing
