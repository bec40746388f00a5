// The in-memory TLS client against a simulated die, and the size limit of
// the records handed to the agent.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "devtools/internal.h"
#include "devtools/scripted_host.h"
#include "kestrel/devtools.h"
#include "support/agent_sim_fixture.h"

namespace kestrel::testing {
namespace {

// SelectDie names die 0 of the agent, as the device operations do before
// they start a client.
void SelectDie(HostConnection &host, SimAgent &agent)
{
    // The body is the word 18 in little-endian order followed directly by the raw die id, and
    // MsgSend gets it as one message.
    std::vector<uint8_t> msg = Le32(18);
    const auto id = agent.server().DieId(0);
    msg.insert(msg.end(), id.begin(), id.end());
    const OrxProcCtx ctx = host.procCtx();
    // A gtest ASSERT returns from the function it stands in, which is why this helper has to
    // return void.
    ASSERT_EQ(MsgSend(&ctx, msg.data(), static_cast<uint32_t>(msg.size())), 0);
    uint8_t *reply = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(MsgRecv(&ctx, &reply, &len), 0);
    // Only the arrival of a reply matters here, so its content is dropped. MsgRecv passes the
    // buffer to the caller, who has to free it.
    free(reply);
}

TEST(TlsClient, HandshakeWithADieAndShutdownTwice)
{
    SimAgent agent(1);
    HostConnection host(agent.port());
    SelectDie(host, agent);
    DevSslConfHolder ssl;
    TlsClient client{};
    const OrxProcCtx ctx = host.procCtx();
    RunLog log;
    ASSERT_EQ(StartTlsClient(&client, &ctx, ssl.get()), 0);
    EXPECT_TRUE(log.Has("The handshake is over!"));
    EXPECT_EQ(SSL_version(client.ssl), TLS1_3_VERSION);
    // Shutdown must reset all four pointers. The second call then works on a cleared client and
    // the third on a null one, and both must simply return.
    SslClientShutdown(&client);
    EXPECT_EQ(client.ssl, nullptr);
    EXPECT_EQ(client.sslCtx, nullptr);
    EXPECT_EQ(client.inBio, nullptr);
    EXPECT_EQ(client.outBio, nullptr);
    SslClientShutdown(&client);
    SslClientShutdown(nullptr);
}

TEST(TlsClient, SetUpFailuresSendNothing)
{
    // Each case spoils one setting of an otherwise default configuration and pins both the result
    // code and the log message. Two cases share a message, so the code is what tells a missing CA
    // file (11) from an unusable one (911).
    struct Case {
        const char *what;
        std::function<void(DevSslConfHolder &)> mutate;
        int32_t result;
        const char *message;
    } cases[] = {
        {"suite unknown to the engine", [](DevSslConfHolder &h) { h.suites = "TLS_NOT_A_SUITE"; }, 99,
         "Failed to set tls cipher list."},
        {"missing CA file", [](DevSslConfHolder &h) { h.ca = SharedPki().dir + "/absent.pem"; }, 11,
         "Set certificate verification failed."},
        {"CA file that is a key", [](DevSslConfHolder &h) { h.ca = SharedPki().dieKey; }, 911,
         "Set certificate verification failed."},
        {"CRL file that is a certificate",
         [](DevSslConfHolder &h) {
             // The CRL path is set together with withCrl, so this case goes through CRL loading
             // with a file of the wrong kind.
             h.withCrl = true;
             h.crl = SharedPki().dieCert;
         },
         944, "Load crl file failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DevSslConfHolder ssl;
        c.mutate(ssl);
        // The script stays empty, so a set-up that wrongly went on to the handshake would show up
        // as sent bytes.
        ScriptedHost host;
        const OrxProcCtx ctx = host.procCtx();
        TlsClient client{};
        RunLog log;
        EXPECT_EQ(StartTlsClient(&client, &ctx, ssl.get()), c.result);
        EXPECT_TRUE(log.Has(c.message));
        EXPECT_TRUE(host.sent().empty());
        // Shutdown has to cope with a client whose start failed partway, and still leave sslCtx
        // null.
        SslClientShutdown(&client);
        EXPECT_EQ(client.sslCtx, nullptr);
    }
}

TEST(TlsClient, EmptyReplyFrameEndsTheHandshakeWith111)
{
    ScriptedHost host;
    // Four zero bytes form a complete frame header announcing an empty body. The receive itself
    // therefore succeeds, and it is the lack of handshake data that ends the start with 111.
    host.Script({0, 0, 0, 0});
    const OrxProcCtx ctx = host.procCtx();
    DevSslConfHolder ssl;
    TlsClient client{};
    RunLog log;
    EXPECT_EQ(StartTlsClient(&client, &ctx, ssl.get()), 111);
    EXPECT_TRUE(log.Has("Recv handshake message failed, ret = 111"));
    // The client hello went out tagged 15.
    const auto frames = host.Frames();
    // Must be an ASSERT, since the next line indexes frames[0].
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(frames[0].begin(), frames[0].begin() + 4), Le32(15));
    SslClientShutdown(&client);
}

// The records and the TLV around them must fit one frame together.
TEST(TlsClient, PendingRecordsAreCappedSoTheBodyFitsAFrame)
{
    // 23 bytes of the frame body go to what surrounds the records. With the limit at 2097152,
    // 2097129 bytes of records still fit and 2097130, the number in the expected log message, is
    // one too many.
    const uint32_t maxRecords = KESTREL_DEV_MAX_FRAME - 23;
    for (const uint32_t n : {maxRecords, maxRecords + 1}) {
        SCOPED_TRACE(n);
        ScriptedHost host;
        const OrxProcCtx ctx = host.procCtx();
        BIO *bio = BIO_new(BIO_s_mem());
        std::vector<uint8_t> records(n, 0x17);
        ASSERT_EQ(BIO_write(bio, records.data(), static_cast<int>(n)), static_cast<int>(n));
        RunLog log;
        const Status st = devtools::SendPendingTlsData(&bio, &ctx, 3);
        if (n == maxRecords) {
            EXPECT_EQ(st, 0);
            // The largest accepted input must fill the frame body exactly, which shows that the 23
            // bytes are neither too few nor too many.
            ASSERT_EQ(host.Frames().size(), 1u);
            EXPECT_EQ(host.Frames()[0].size(), KESTREL_DEV_MAX_FRAME);
        } else {
            EXPECT_EQ(st, -1);
            EXPECT_TRUE(log.Has("Get pending failed while sending  msg, pending = 2097130"));
            // The size is checked before anything is written, so a refused call leaves no partial
            // frame behind.
            EXPECT_TRUE(host.sent().empty());
        }
        // SendPendingTlsData takes the address of the BIO pointer, but the BIO still belongs to
        // the test after success and failure alike.
        BIO_free(bio);
    }
}

}  // namespace
}  // namespace kestrel::testing
