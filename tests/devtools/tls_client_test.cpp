// The in-memory TLS client against a simulated die, and the size limit of
// the records handed to the agent.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "devpki/devpki.h"
#include "devtools/internal.h"
#include "devtools/scripted_host.h"
#include "kestrel/devtools.h"
#include "support/agent_sim_fixture.h"
#include "support/temp_dir.h"

namespace kestrel::testing {
namespace {

// SelectDie names die 0 of the agent, as the device operations do before
// they start a client.
void SelectDie(HostConnection &host, SimAgent &agent)
{
    // The message body is the little-endian tag 18 followed by the id of die 0; MsgSend puts the
    // frame around it.
    std::vector<uint8_t> msg = Le32(18);
    const auto id = agent.server().DieId(0);
    msg.insert(msg.end(), id.begin(), id.end());
    const OrxProcCtx ctx = host.procCtx();
    ASSERT_EQ(MsgSend(&ctx, msg.data(), static_cast<uint32_t>(msg.size())), 0);
    // The content of the reply is not checked, but it has to be read: left on the connection, it
    // would be the first thing the handshake receives. The buffer becomes the caller's to free.
    uint8_t *reply = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(MsgRecv(&ctx, &reply, &len), 0);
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
    LogCapture log;
    ASSERT_EQ(StartTlsClient(&client, &ctx, ssl.get()), 0);
    EXPECT_TRUE(log.Has("The handshake is over!"));
    EXPECT_EQ(SSL_version(client.ssl), TLS1_3_VERSION);
    SslClientShutdown(&client);
    EXPECT_EQ(client.ssl, nullptr);
    EXPECT_EQ(client.sslCtx, nullptr);
    EXPECT_EQ(client.inBio, nullptr);
    EXPECT_EQ(client.outBio, nullptr);
    // The second call finds the null pointers the first one left, and the third gets no client at
    // all. Both must return without releasing anything again.
    SslClientShutdown(&client);
    SslClientShutdown(nullptr);
}

TEST(TlsClient, SetUpFailuresSendNothing)
{
    // Each case spoils one setting of a fresh configuration and expects the exact code of the step
    // that notices. The two CA cases share a message and differ only in the code: 11 when the file
    // is absent, 911 when it exists but holds a key.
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
             h.withCrl = true;
             h.crl = SharedPki().dieCert;
         },
         944, "Load crl file failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DevSslConfHolder ssl;
        c.mutate(ssl);
        ScriptedHost host;
        const OrxProcCtx ctx = host.procCtx();
        TlsClient client{};
        LogCapture log;
        EXPECT_EQ(StartTlsClient(&client, &ctx, ssl.get()), c.result);
        EXPECT_TRUE(log.Has(c.message));
        // No reply is scripted, and nothing may have been sent: the configuration has to be
        // rejected before the client hello leaves.
        EXPECT_TRUE(host.sent().empty());
        // Shutdown also follows a failed start, where the client may be only partly set up, and
        // must still leave sslCtx null.
        SslClientShutdown(&client);
        EXPECT_EQ(client.sslCtx, nullptr);
    }
}

TEST(TlsClient, EmptyReplyFrameEndsTheHandshakeWith111)
{
    ScriptedHost host;
    // Four zero bytes are a length prefix of 0, so the client receives a complete frame without a
    // body. It is queued first because StartTlsClient reads it during the call.
    host.Script({0, 0, 0, 0});
    const OrxProcCtx ctx = host.procCtx();
    DevSslConfHolder ssl;
    TlsClient client{};
    LogCapture log;
    EXPECT_EQ(StartTlsClient(&client, &ctx, ssl.get()), 111);
    EXPECT_TRUE(log.Has("Recv handshake message failed, ret = 111"));
    // The client hello went out tagged 15.
    const auto frames = host.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(frames[0].begin(), frames[0].begin() + 4), Le32(15));
    SslClientShutdown(&client);
}

// The records and the TLV around them must fit one frame together.
TEST(TlsClient, PendingRecordsAreCappedSoTheBodyFitsAFrame)
{
    // 23 is what SendPendingTlsData adds to the records, as the frame size check below confirms.
    // With a frame limit of 2097152 bytes, 2097129 bytes of records just fit.
    const uint32_t maxRecords = KESTREL_DEV_MAX_FRAME - 23;
    for (const uint32_t n : {maxRecords, maxRecords + 1}) {
        SCOPED_TRACE(n);
        ScriptedHost host;
        const OrxProcCtx ctx = host.procCtx();
        BIO *bio = BIO_new(BIO_s_mem());
        std::vector<uint8_t> records(n, 0x17);
        ASSERT_EQ(BIO_write(bio, records.data(), static_cast<int>(n)), static_cast<int>(n));
        LogCapture log;
        const Status st = devtools::SendPendingTlsData(&bio, &ctx, 3);
        if (n == maxRecords) {
            EXPECT_EQ(st, 0);
            ASSERT_EQ(host.Frames().size(), 1u);
            EXPECT_EQ(host.Frames()[0].size(), KESTREL_DEV_MAX_FRAME);
        } else {
            EXPECT_EQ(st, -1);
            // The number is maxRecords + 1, that is 2097152 - 23 + 1, written out. It has to
            // change together with KESTREL_DEV_MAX_FRAME or the 23 bytes of overhead.
            EXPECT_TRUE(log.Has("Get pending failed while sending  msg, pending = 2097130"));
            // Records over the limit are refused as a whole; no shortened frame goes out.
            EXPECT_TRUE(host.sent().empty());
        }
        BIO_free(bio);
    }
}

// MemoryDie is a die's TLS 1.3 server in memory behind a host transport:
// every handshake frame the client sends (tag 15) goes into the server,
// and what the server answers comes back as one frame (one zero byte when
// it has nothing to say, as the agent relays it).
class MemoryDie {
public:
    MemoryDie(const std::string &chainFile, const std::string &keyFile)
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ != nullptr) {
            // The die's own certificate may be below the server's defaults.
            SSL_CTX_set_security_level(ctx_, 0);
        }
        // The chain stops at the first step that fails, and ok() then reports it. With zero
        // session tickets the server writes nothing after the client's last handshake message, so
        // that message is answered by the single zero byte from Send.
        ok_ = ctx_ != nullptr && SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION) == 1 &&
              SSL_CTX_use_certificate_chain_file(ctx_, chainFile.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_set_num_tickets(ctx_, 0) == 1;
        ssl_ = ok_ ? SSL_new(ctx_) : nullptr;
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // An empty memory BIO then reports "retry" instead of end of file, so a handshake waiting
        // for the client's next message pauses rather than fails.
        BIO_set_mem_eof_return(in_, -1);
        BIO_set_mem_eof_return(out_, -1);
        if (ssl_ != nullptr) {
            // From here ssl_ owns both BIOs, and SSL_free in the destructor releases them; freeing
            // them there as well would be a double free.
            SSL_set_bio(ssl_, in_, out_);
            SSL_set_accept_state(ssl_);
        }
    }
    ~MemoryDie()
    {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    MemoryDie(const MemoryDie &) = delete;
    MemoryDie &operator=(const MemoryDie &) = delete;
    [[nodiscard]] bool ok() const { return ok_ && ssl_ != nullptr; }
    // The context holds this object's address and that of its funcs_ member, so the MemoryDie must
    // outlive every use of it.
    OrxProcCtx procCtx() { return OrxProcCtx{this, &funcs_}; }

private:
    // Collects bytes until a whole frame is there, however the client splits its writes, then runs
    // the server one step and queues its answer. The handshake therefore advances inside the
    // client's own send call, without a thread.
    static int Send(void *ctx, const void *data, uint32_t length)
    {
        auto *self = static_cast<MemoryDie *>(ctx);
        const auto *p = static_cast<const uint8_t *>(data);
        self->pending_.insert(self->pending_.end(), p, p + length);
        if (self->pending_.size() < 4) {
            return 0;
        }
        // The length prefix is big-endian and does not count itself. For 00 00 01 04, n is 260:
        // Send waits for 264 bytes, skips the 4-byte tag of the body without checking it and feeds
        // 256 bytes to the server.
        const uint32_t n = (uint32_t{self->pending_[0]} << 24) | (uint32_t{self->pending_[1]} << 16) |
                           (uint32_t{self->pending_[2]} << 8) | self->pending_[3];
        if (self->pending_.size() < 4 + size_t{n}) {
            return 0;
        }
        std::vector<uint8_t> body(self->pending_.begin() + 4, self->pending_.begin() + 4 + n);
        // Clearing the whole buffer relies on the client waiting for an answer before it starts
        // another frame.
        self->pending_.clear();
        if (body.size() > 4) {
            BIO_write(self->in_, body.data() + 4, static_cast<int>(body.size() - 4));
        }
        (void)SSL_do_handshake(self->ssl_);
        // The result of SSL_do_handshake is ignored because it is not 1 while the server still
        // waits for the client. Whatever the step wrote, alerts included, is now in out_ and
        // reaches the client as the reply.
        std::vector<uint8_t> reply(static_cast<size_t>(BIO_ctrl_pending(self->out_)));
        if (!reply.empty()) {
            (void)BIO_read(self->out_, reply.data(), static_cast<int>(reply.size()));
        } else {
            // An empty reply would become a frame of length 0, which ends the client's handshake
            // with 111.
            reply.push_back(0);
        }
        const std::vector<uint8_t> frame = Frame(reply);
        self->replies_.insert(self->replies_.end(), frame.begin(), frame.end());
        return 0;
    }
    static int Recv(void *ctx, void *buffer, uint32_t length)
    {
        auto *self = static_cast<MemoryDie *>(ctx);
        // Reads are all or nothing: too few queued bytes give -1 and consume nothing, where a
        // socket would block. pos_ never passes the end of replies_, so the subtraction cannot
        // wrap.
        if (self->replies_.size() - self->pos_ < length) {
            return -1;
        }
        std::memcpy(buffer, self->replies_.data() + self->pos_, length);
        self->pos_ += length;
        return 0;
    }
    static void WriteLog(uint32_t, const char *) {}

    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    BIO *in_ = nullptr;
    BIO *out_ = nullptr;
    bool ok_ = false;
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> replies_;
    size_t pos_ = 0;
    OrxProcFunc funcs_{&MemoryDie::WriteLog, &MemoryDie::Recv, &MemoryDie::Send};
};

// The library's minimum holds for the device CA and every intermediate a
// die presents; the die's own certificate, the vendor's, needs only the
// 112-bit floor of the context's security level.
TEST(TlsClient, DieChainsMeetThePolicyAndLeavesTheFloor)
{
    using devpki::KeyKind;
    TempDir dir;
    const devpki::Key rootKey = devpki::GenerateKey(KeyKind::kP256);
    devpki::CertOptions ro;
    ro.cn = "device root";
    ro.key = rootKey.get();
    ro.ca = true;
    ro.leafKeyUsage = nullptr;
    const devpki::Cert root = devpki::IssueCert(ro);
    ASSERT_TRUE(root && devpki::WriteCerts(dir.path() + "/ca.pem", {root.get()}));

    // Issue makes a certificate for key under issuer (null: the root).
    long serial = 10;
    auto issue = [&](EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey, bool ca) {
        devpki::CertOptions o;
        o.cn = "die";
        o.key = key;
        o.issuer = issuer != nullptr ? issuer : root.get();
        o.issuerKey = issuerKey != nullptr ? issuerKey : rootKey.get();
        o.ca = ca;
        if (ca) {
            o.leafKeyUsage = nullptr;
        }
        // Certificates under the same issuer need distinct serials; the first one issued here gets
        // 11.
        o.serial = ++serial;
        return devpki::IssueCert(o);
    };
    const devpki::Key rsa2048 = devpki::GenerateKey(KeyKind::kRsa, 2048);
    const devpki::Key rsa1024 = devpki::GenerateKey(KeyKind::kRsa, 1024);
    const devpki::Key ed25519 = devpki::GenerateKey(KeyKind::kEd25519);
    const devpki::Key p256 = devpki::GenerateKey(KeyKind::kP256);
    const devpki::Cert rsaLeaf = issue(rsa2048.get(), nullptr, nullptr, false);
    // RSA-1024 counts as 80 bits of security and RSA-2048 as 112, so these two leaves lie on
    // either side of the 112-bit floor.
    const devpki::Cert weakLeaf = issue(rsa1024.get(), nullptr, nullptr, false);
    const devpki::Cert edLeaf = issue(ed25519.get(), nullptr, nullptr, false);
    // This is the same key that is accepted in rsaLeaf, so the position in the chain alone
    // decides. The leaf below it has a P-256 key, which leaves depth 1 as the only reason to
    // refuse.
    const devpki::Cert weakInter = issue(rsa2048.get(), nullptr, nullptr, true);
    const devpki::Cert underWeak = issue(p256.get(), weakInter.get(), rsa2048.get(), false);
    const devpki::Cert goodInter = issue(p256.get(), nullptr, nullptr, true);
    const devpki::Cert underGood = issue(ed25519.get(), goodInter.get(), p256.get(), false);

    struct Case {
        const char *what;
        // The leaf comes first, and key must be its private key, since the server loads the first
        // certificate of the file as its own. The pointers are borrowed from the certificates
        // above.
        std::vector<X509 *> chain;
        EVP_PKEY *key;
        int32_t result;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"RSA-2048 die leaf", {rsaLeaf.get()}, rsa2048.get(), 0, "The handshake is over!"},
        {"Ed25519 die leaf", {edLeaf.get()}, ed25519.get(), 0, "The handshake is over!"},
        {"leaf under a P-256 intermediate",
         {underGood.get(), goodInter.get()},
         ed25519.get(),
         0,
         "The handshake is over!"},
        {"RSA-2048 intermediate",
         {underWeak.get(), weakInter.get()},
         p256.get(),
         1,
         "The certificate at depth 1 of the peer's chain is below the policy, ret = 901."},
        {"RSA-1024 die leaf, below the floor",
         {weakLeaf.get()},
         rsa1024.get(),
         1,
         "Verify cert failed error: EE certificate key too weak"},
    };
    DevSslConfHolder ssl;
    // The client trusts only this root; the chains leave it out and end at a certificate it
    // issued.
    ssl.ca = dir.path() + "/ca.pem";
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string chain = dir.path() + "/chain" + std::to_string(i) + ".pem";
        const std::string key = dir.path() + "/key" + std::to_string(i) + ".pem";
        ASSERT_TRUE(devpki::WriteCerts(chain, c.chain));
        ASSERT_TRUE(devpki::WritePrivateKey(key, c.key));
        MemoryDie die(chain, key);
        // The server has to accept even the RSA-1024 leaf, so that the refusal under test comes
        // from the client.
        ASSERT_TRUE(die.ok());
        const OrxProcCtx ctx = die.procCtx();
        TlsClient client{};
        LogCapture log;
        EXPECT_EQ(StartTlsClient(&client, &ctx, ssl.get()), c.result) << ::testing::PrintToString(log.All());
        EXPECT_TRUE(log.Has(c.message)) << ::testing::PrintToString(log.All());
        SslClientShutdown(&client);
    }
}

}  // namespace
}  // namespace kestrel::testing
