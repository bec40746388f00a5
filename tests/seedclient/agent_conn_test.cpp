// The agent TLS connection against the loopback server: context set-up from
// real key files, mutual TLS 1.3, refused agents, framing through a server
// that splits, truncates and stalls, and a host that survives a peer that
// closed early.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "support/child.h"
#include "support/key_file.h"
#include "support/log_capture.h"
#include "support/pki.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "support/unused_port.h"

namespace {

using kestrel::testing::Bytes;
using kestrel::testing::KeyFileOptions;
using kestrel::testing::LogCapture;
using kestrel::testing::LoopbackServer;
using kestrel::testing::PeerStream;
using kestrel::testing::ServerOptions;
using kestrel::testing::TempDir;
using kestrel::testing::TestPki;

// Drives the client library's global TLS context and its connections against a loopback server
// whose handler plays the agent. The fixture writes a fresh encrypted key file and fills conf_; a
// test then calls InitGlobalSslCtx, ConnectServer, SendMsgToPeer or RecvMsgFromPeer, CloseHandle
// and finally DestroySslCtx, in that order. The context and the TLS switch are process-wide, so a
// context left behind makes the next initialisation fail. Tests that need signals, timers or
// closed standard streams run the client in a child process and report through its exit code.
// Values set by a handler are read after the server has been stopped.
const TestPki &Pki()
{
    return TestPki::Get();
}

std::string Pem(const std::string &path)
{
    return kestrel::testing::ReadText(path);
}

// The leaf chooses which certificate the agent shows; client_ca is what it checks the client's
// certificate against, which makes the exchange mutual.
ServerOptions AgentServer(const std::string &leaf = "server")
{
    ServerOptions o;
    o.certFile = Pki().Cert(leaf);
    o.keyFile = Pki().Key(leaf);
    o.clientCaFile = Pki().Cert("client_ca");
    return o;
}

// A client configuration with a fresh key file; the context is always
// destroyed afterwards.
class AgentConn : public ::testing::Test {
protected:
    void SetUp() override
    {
        keyFile_ = dir_ / "client.keyfile";
        KeyFileOptions k;
        k.plaintext = Pem(Pki().Key("client"));
        kestrel::testing::WriteKeyFile(keyFile_, k);
        // k ends with this function, so the password is copied into a member before conf_ points
        // at it.
        password_ = k.password;
        // conf_ holds bare pointers into the fixture's strings; changing one of those strings
        // afterwards would leave it pointing at stale memory.
        conf_.certFile = certFile_.c_str();
        conf_.priKeyFile = keyFile_.c_str();
        conf_.caFile = caFile_.c_str();
        conf_.crlFile = nullptr;
        conf_.priKeyPwd = reinterpret_cast<const uint8_t *>(password_.data());
        conf_.priKeyPwdLen = static_cast<uint32_t>(password_.size());
    }
    // Clears the global context and turns the TLS switch back on, so the next test starts from the
    // same state.
    void TearDown() override { DestroySslCtx(); }

    TempDir dir_;
    std::string certFile_ = Pki().Cert("client");
    std::string caFile_ = Pki().Cert("agent_ca");
    std::string keyFile_;
    std::string password_;
    // Zeroed, so cipherSuites stays null and the default suite applies unless a test sets it.
    AgentConnConf conf_{};
};

// ---- the context ----

TEST_F(AgentConn, ContextLifecycle)
{
    LogCapture log;
    ASSERT_EQ(0, InitGlobalSslCtx(&conf_, true));
    SSL_CTX *first = g_sslCtx;
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(log.Has("Will use default cipher suite.", KESTREL_LOG_INFO));
    EXPECT_TRUE(log.Has("Init ssl ctx success", KESTREL_LOG_INFO));
    EXPECT_EQ(SSL_CTX_get_min_proto_version(first), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(first), TLS1_3_VERSION);
    // 3 is SSL_VERIFY_PEER (1) together with SSL_VERIFY_FAIL_IF_NO_PEER_CERT (2).
    EXPECT_EQ(SSL_CTX_get_verify_mode(first), 3);

    // A second initialisation is refused and leaves the first context in place instead of
    // replacing or freeing it.
    EXPECT_EQ(1, InitGlobalSslCtx(&conf_, true));
    EXPECT_TRUE(log.Has("Ssl ctx is not null"));
    EXPECT_EQ(g_sslCtx, first);
    DestroySslCtx();
    EXPECT_EQ(g_sslCtx, nullptr);
    EXPECT_TRUE(g_isTlsConn);

    // Without TLS only the switch moves, and it stays off until destroyed.
    EXPECT_EQ(0, InitGlobalSslCtx(nullptr, false));
    EXPECT_FALSE(g_isTlsConn);
    EXPECT_EQ(g_sslCtx, nullptr);
    // Asking for TLS succeeds here but does not turn the switch back on, so a host that goes from
    // plain to TLS has to call DestroySslCtx first.
    ASSERT_EQ(0, InitGlobalSslCtx(&conf_, true));
    EXPECT_FALSE(g_isTlsConn);
    DestroySslCtx();
    EXPECT_TRUE(g_isTlsConn);

    // A null configuration is accepted for plain connections, as above, but not when TLS is
    // wanted.
    EXPECT_EQ(1, InitGlobalSslCtx(nullptr, true));
}

// One row of the key file table. make receives options that already describe a valid file for the
// client, changes what the row is about and writes the file, or leaves it absent.
struct KeyFileCase {
    const char *name;
    std::function<void(const std::string &path, KeyFileOptions &o)> make;
    int32_t result;
    // Text looked for in the log; null where a row expects success and checks no message.
    const char *message;
};

TEST_F(AgentConn, KeyFileTable)
{
    const std::string clientPem = Pem(Pki().Key("client"));
    auto write = [](const std::string &p, KeyFileOptions &o) { kestrel::testing::WriteKeyFile(p, o); };
    // Writes the bytes as they are, bypassing the key file format, for files that are malformed as
    // a whole.
    auto raw = [](const std::string &p, const Bytes &b) {
        kestrel::testing::WriteText(p, std::string(b.begin(), b.end()));
    };
    // The accepted rows sit on the edges of the iteration range, 10000 and 100000, and the refused
    // ones a single step outside. Likewise 2097153 bytes is one more than 2 * 1024 * 1024.
    const KeyFileCase cases[] = {
        {"alg 0, 10000 iterations", write, 0, nullptr},
        {"alg 1, 100000 iterations",
         [&](const std::string &p, KeyFileOptions &o) {
             o.algId = 1;
             o.iterCount = 100000;
             write(p, o);
         },
         0, nullptr},
        {"50 bytes",
         [&](const std::string &p, KeyFileOptions &o) {
             // A valid file cut short, so the length alone is what makes it unacceptable.
             const Bytes whole = kestrel::testing::KeyFileBytes(o);
             raw(p, Bytes(whole.begin(), whole.begin() + 50));
         },
         1, "Invalid cipher private key"},
        {"over 2 MiB", [&](const std::string &p, KeyFileOptions &) { raw(p, Bytes(2097153, 1)); }, 1,
         "PriKeyFile size is invalid"},
        {"empty", [&](const std::string &p, KeyFileOptions &) { raw(p, Bytes{}); }, 1, "PriKeyFile size is invalid"},
        {"alg 2",
         [&](const std::string &p, KeyFileOptions &o) {
             o.algId = 2;
             write(p, o);
         },
         1, "Not support alg, algId = 2"},
        {"9999 iterations",
         [&](const std::string &p, KeyFileOptions &o) {
             o.iterCount = 9999;
             write(p, o);
         },
         1, "Invalid iterCount"},
        {"100001 iterations",
         [&](const std::string &p, KeyFileOptions &o) {
             o.iterCount = 100001;
             write(p, o);
         },
         1, "Invalid iterCount"},
        {"wrong password",
         [&](const std::string &p, KeyFileOptions &o) {
             // The file is encrypted under this password while conf_ still supplies the fixture's.
             // The result is the same 97 as for the flipped tag, so a caller cannot tell a wrong
             // password from altered data.
             o.password = "another";
             write(p, o);
         },
         1, "Failed to dec private key, ret = 97."},
        {"flipped tag",
         [&](const std::string &p, KeyFileOptions &o) {
             o.flipTag = true;
             write(p, o);
         },
         1, "Failed to dec private key, ret = 97."},
        {"plain text not PEM",
         [&](const std::string &p, KeyFileOptions &o) {
             // Decryption succeeds here; the refusal comes one step later, when the result is
             // parsed as a private key.
             o.plaintext = "just some bytes";
             write(p, o);
         },
         1, "Failed to covert priKey to evpKey, ret = 911"},
        {"encrypted PKCS#8 plain text",
         [&](const std::string &p, KeyFileOptions &o) {
             auto key = kestrel::testing::LoadKey(Pki().Key("client"));
             kestrel::UniquePtr<BIO> b(BIO_new(BIO_s_mem()));
             // Produces a PEM key that is itself encrypted. It must be refused: OpenSSL's default
             // callback would otherwise stop and ask for a passphrase on the terminal.
             PEM_write_bio_PKCS8PrivateKey(b.get(), key.get(), EVP_aes_256_cbc(), "x", 1, nullptr, nullptr);
             char *d = nullptr;
             // d points into the BIO's own memory, so the text is copied out before b is released.
             const long n = BIO_get_mem_data(b.get(), &d);
             o.plaintext.assign(d, static_cast<size_t>(n));
             write(p, o);
         },
         1, "Failed to covert priKey to evpKey, ret = 911"},
        {"key of another certificate",
         [&](const std::string &p, KeyFileOptions &o) {
             o.plaintext = Pem(Pki().Key("server"));
             write(p, o);
         },
         // OpenSSL already refuses a key that does not match the certificate.
         1, "Set private key failed, ret = 0"},
        {"symbolic link",
         [&](const std::string &p, KeyFileOptions &o) {
             // The link's target is a perfectly good key file, so the link itself is the reason
             // for the refusal.
             write(p + ".real", o);
             std::filesystem::create_symlink(p + ".real", p);
         },
         1, "Open priKeyFile failed"},
        {"missing", [&](const std::string &, KeyFileOptions &) {}, 1, "Stat priKeyFile failed, errno = 2"},
    };
    // Each row gets its own file name, so no earlier row's file can stand in for the one that is
    // meant to be missing.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ / ("key" + std::to_string(n++));
        KeyFileOptions o;
        o.plaintext = clientPem;
        o.password = password_;
        c.make(path, o);
        conf_.priKeyFile = path.c_str();
        LogCapture log;
        EXPECT_EQ(InitGlobalSslCtx(&conf_, true), c.result);
        // A refused initialisation must not leave a half-built context in the global.
        EXPECT_EQ(g_sslCtx != nullptr, c.result == 0);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Has(c.message)) << ::testing::PrintToString(log.All());
        }
        // Without this the row after an accepted one would fail with "Ssl ctx is not null" instead
        // of its own reason.
        DestroySslCtx();
    }
}

TEST_F(AgentConn, RefusedCertificatesCaAndCrl)
{
    struct Case {
        const char *what;
        // An empty crl stands for no CRL at all and is turned into a null pointer in the loop.
        std::string cert, ca, crl;
        const char *suites;
        int32_t result;
        const char *message;
    };
    // Absence is treated differently by file: a missing CRL is passed over and initialisation
    // succeeds, while a missing CA or client certificate ends it. A CRL that is there but cannot
    // be parsed is refused too.
    const Case cases[] = {
        {"weak client certificate", Pki().Cert("rsa2048"), caFile_, "", nullptr, 1,
         "Check the X509 cert alg failed, ret = 901."},
        {"missing client certificate", dir_ / "none.pem", caFile_, "", nullptr, 1,
         "Get X509 cert from certFile failed, ret = 11."},
        {"missing CA", certFile_, dir_ / "none.pem", "", nullptr, 1, "Load ca cert failed"},
        {"missing CRL is accepted", certFile_, caFile_, dir_ / "none.pem", nullptr, 0, nullptr},
        {"garbage CRL", certFile_, caFile_, Pki().Path("crl_garbage.pem"), nullptr, 1, "X509 load crl file failed."},
        {"unknown suite", certFile_, caFile_, "", "TLS_NOPE", 1, "Set cipher suite failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        conf_.certFile = c.cert.c_str();
        conf_.caFile = c.ca.c_str();
        conf_.crlFile = c.crl.empty() ? nullptr : c.crl.c_str();
        conf_.cipherSuites = c.suites;
        LogCapture log;
        EXPECT_EQ(InitGlobalSslCtx(&conf_, true), c.result);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Has(c.message)) << ::testing::PrintToString(log.All());
        }
        DestroySslCtx();
    }
    // The loop leaves conf_ on its last row, so the changed fields are put back first; otherwise
    // the unknown suite could cause the refusal instead of the missing password.
    AgentConnConf noKey = conf_;
    noKey.certFile = certFile_.c_str();
    noKey.caFile = caFile_.c_str();
    noKey.crlFile = nullptr;
    noKey.cipherSuites = nullptr;
    noKey.priKeyPwd = nullptr;  // a length without a password
    EXPECT_EQ(1, InitGlobalSslCtx(&noKey, true));
    noKey.priKeyFile = nullptr;
    EXPECT_EQ(1, InitGlobalSslCtx(&noKey, true));
}

// ---- connections ----

TEST_F(AgentConn, MutualTlsExchangeWithTheDefaultSuite)
{
    // Filled in by the handler while the client waits for its reply, and read below once the
    // server has stopped.
    std::string seenCn;
    std::string seenSuite;
    LoopbackServer server(AgentServer(), [&](PeerStream &s) {
        seenCn = s.PeerCn();
        seenSuite = SSL_CIPHER_get_name(SSL_get_current_cipher(s.ssl()));
        auto body = s.ReadFrame();
        if (body) {
            s.WriteFrame(*body);
        }
    });
    conf_.crlFile = nullptr;
    ASSERT_EQ(0, InitGlobalSslCtx(&conf_, true));
    PeerConnection *conn = ConnectServer(server.address());
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(conn->isTls);
    ASSERT_NE(conn->ssl, nullptr);
    timeval rcv{}, snd{};
    socklen_t len = sizeof rcv;
    ASSERT_EQ(0, getsockopt(*conn->socketFd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len));
    ASSERT_EQ(0, getsockopt(*conn->socketFd, SOL_SOCKET, SO_SNDTIMEO, &snd, &len));
    // Both directions carry a 200 second limit, which bounds a blocking send or receive on this
    // socket.
    EXPECT_EQ(rcv.tv_sec, 200);
    EXPECT_EQ(snd.tv_sec, 200);
    int noDelay = 0;
    socklen_t intLen = sizeof noDelay;
    ASSERT_EQ(0, getsockopt(*conn->socketFd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &intLen));
    EXPECT_NE(noDelay, 0) << "a frame's body would wait for the peer's acknowledgement of its length";
    EXPECT_EQ(SSL_version(conn->ssl), TLS1_3_VERSION);

    Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    ByteBuf msg{hello.data(), 5};
    ASSERT_EQ(0, SendMsgToPeer(conn, &msg));
    ByteBuf back{};
    // 100 is the largest body the caller will take, not the expected size; the 5-byte reply fits.
    // The receive allocates the buffer, and FreeBytes gives it back.
    ASSERT_EQ(0, RecvMsgFromPeer(conn, &back, 100));
    EXPECT_EQ(Bytes(back.data, back.data + back.len), hello);
    FreeBytes(&back);
    CloseHandle(&conn);
    // CloseHandle clears the caller's pointer as well, so a later call on the same variable finds
    // null.
    EXPECT_EQ(conn, nullptr);
    server.Stop();
    EXPECT_EQ(seenCn, "client");
    EXPECT_EQ(seenSuite, "TLS_AES_256_GCM_SHA384");

    // A server without the default suite cannot be reached.
    ServerOptions only128 = AgentServer();
    // By default the client negotiates the AES-256 suite, so with a server limited to this one
    // they share no suite and the handshake fails.
    only128.cipherSuites = "TLS_AES_128_GCM_SHA256";
    LoopbackServer other(only128, nullptr);
    EXPECT_EQ(ConnectServer(other.address()), nullptr);
}

TEST_F(AgentConn, RefusedAgents)
{
    struct Case {
        const char *leaf;
        const char *crl;
    };
    // Most rows fail because of the leaf itself. In the last one the leaf is the good one and the
    // expired CRL alone keeps it out.
    const Case cases[] = {
        {"server_foreign", nullptr},
        {"server_expired", nullptr},
        {"server_notyet", nullptr},
        {"server_selfsigned", nullptr},
        {"server_revoked", "crl_revoking.pem"},
        {"server", "crl_expired.pem"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.leaf);
        // Declared outside the conditional so that the pointer stored in conf_ stays valid through
        // the initialisation.
        const std::string crl = c.crl != nullptr ? Pki().Path(c.crl) : "";
        conf_.crlFile = c.crl != nullptr ? crl.c_str() : nullptr;
        // Initialisation succeeds even with the expired CRL; the refusal has to come from the
        // connection attempt.
        ASSERT_EQ(0, InitGlobalSslCtx(&conf_, true));
        LoopbackServer server(AgentServer(c.leaf), nullptr);
        LogCapture log;
        EXPECT_EQ(ConnectServer(server.address()), nullptr);
        EXPECT_TRUE(log.All().size() >= 1);
        DestroySslCtx();
    }
    // The same CRL lets the good agent in.
    const std::string crl = Pki().Path("crl_revoking.pem");
    // With this CRL loaded a leaf that is not on it must still connect, which shows that the
    // earlier refusal was about that one certificate.
    conf_.crlFile = crl.c_str();
    ASSERT_EQ(0, InitGlobalSslCtx(&conf_, true));
    LoopbackServer server(AgentServer(), nullptr);
    PeerConnection *conn = ConnectServer(server.address());
    EXPECT_NE(conn, nullptr);
    CloseHandle(&conn);
}

// The library's minimum holds for every certificate the agent presents
// (and the anchor its chain ends in), not only for the configured files:
// OpenSSL's security level alone lets these through.
TEST_F(AgentConn, AgentChainsAreHeldToThePolicy)
{
    // A CA file of two CAs: the second one's leaves are trusted too, and
    // vetted like the first one's.
    const std::string twoCas = dir_ / "two_cas.pem";
    // A PEM file may hold several certificates one after another, so joining the two texts gives a
    // valid CA file.
    kestrel::testing::WriteText(twoCas, Pem(Pki().Cert("agent_ca")) + Pem(Pki().Cert("rsa_ca")));
    conf_.caFile = twoCas.c_str();
    struct Case {
        const char *leaf;
        const char *message;  // null: accepted
    };
    // Depth 0 is the agent's own certificate. The two accepted rows use the same CA file, so the
    // refusals above them cannot be put down to that file.
    const Case cases[] = {
        {"rsa2048_under_ec", "The certificate at depth 0 of the peer's chain is below the policy, ret = 901."},
        {"ed25519_under_ec", "The certificate at depth 0 of the peer's chain is below the policy, ret = 902."},
        {"v2", "The certificate at depth 0 of the peer's chain is below the policy, ret = 900."},
        {"rsa2048", "The certificate at depth 0 of the peer's chain is below the policy, ret = 901."},
        {"rsa_leaf", nullptr},
        {"server", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.leaf);
        // The context is built anew for each row and succeeds, since the policy on the agent's
        // chain can be applied only once a connection shows it.
        ASSERT_EQ(0, InitGlobalSslCtx(&conf_, true));
        LoopbackServer server(AgentServer(c.leaf), nullptr);
        LogCapture log;
        PeerConnection *conn = ConnectServer(server.address());
        if (c.message == nullptr) {
            EXPECT_NE(conn, nullptr) << ::testing::PrintToString(log.All());
        } else {
            EXPECT_EQ(conn, nullptr);
            EXPECT_TRUE(log.Has(c.message)) << ::testing::PrintToString(log.All());
        }
        // conn is null after a refusal, which CloseHandle accepts.
        CloseHandle(&conn);
        DestroySslCtx();
    }
}

TEST_F(AgentConn, PlainConnectionsAndConnectFailures)
{
    ServerOptions plain;
    plain.tls = false;
    LoopbackServer server(plain, [](PeerStream &s) {
        auto body = s.ReadFrame();
        if (body) {
            // Cuts the 10-byte reply inside its 4-byte length prefix and again one byte into the
            // body, so the client has to join partial reads.
            s.WriteFrame(*body, {2, 5});
        }
    });
    ASSERT_EQ(0, InitGlobalSslCtx(nullptr, false));
    PeerConnection *conn = ConnectServer(server.address());
    ASSERT_NE(conn, nullptr);
    EXPECT_FALSE(conn->isTls);
    EXPECT_EQ(conn->ssl, nullptr);
    Bytes body = {1, 2, 3, 4, 5, 6};
    ByteBuf msg{body.data(), 6};
    ASSERT_EQ(0, SendMsgToPeer(conn, &msg));
    ByteBuf back{};
    // The limit equals the body's length, so it is inclusive.
    ASSERT_EQ(0, RecvMsgFromPeer(conn, &back, 6));
    EXPECT_EQ(Bytes(back.data, back.data + back.len), body);
    FreeBytes(&back);
    CloseHandle(&conn);
    server.Stop();
    // Also turns the TLS switch back on, which the last connection attempt in this test relies on.
    DestroySslCtx();

    // Nobody listens.
    {
        // Supplies an address on which nothing listens; it stays in scope for the attempt.
        const kestrel::testing::UnusedPort dead;
        ASSERT_TRUE(dead.ok());
        LogCapture log;
        EXPECT_EQ(ConnectServer(dead.address()), nullptr);
        // 111 is ECONNREFUSED on Linux.
        EXPECT_TRUE(log.Has("Connect to the server failed, errno = 111."));
    }
    // TLS wanted but no context.
    EXPECT_EQ(ConnectServer(server.address()), nullptr);
    // Both a null argument and a pointer to a null connection must be accepted without effect.
    CloseHandle(nullptr);
    PeerConnection *none = nullptr;
    CloseHandle(&none);
}

// A host started with standard output closed: the connection must not take
// descriptor 1, where the console records (standard output until InitLog)
// would go into the agent's stream. With standard input closed as well,
// neither 0 nor 1 is taken, and CloseHandle closes what it made.
TEST_F(AgentConn, ConnectionsStayOffTheStandardStreams)
{
    std::atomic<bool> gotBytes{false};
    ServerOptions plain;
    plain.tls = false;
    LoopbackServer server(plain, [&](PeerStream &s) {
        uint8_t b = 0;
        // The client sends nothing on purpose, so one byte arriving here means that console output
        // reached the socket.
        if (s.ReadExact(&b, 1)) {
            gotBytes = true;
        }
    });
    for (const std::vector<int> &closed : {std::vector<int>{1}, std::vector<int>{0, 1}}) {
        SCOPED_TRACE(closed.size());
        // Runs in a child because closing descriptors 0 and 1 here would take them from the test
        // runner as well. Exit codes 2, 3 and 4 tell a failed set-up, a bad descriptor and a
        // failed release apart.
        const auto r = kestrel::testing::RunInChild(
            [&] {
                if (InitGlobalSslCtx(nullptr, false) != 0) {
                    return 2;
                }
                // Closed before connecting: the kernel gives a new socket the lowest free number,
                // which would now be 1 or 0.
                for (int fd : closed) {
                    ::close(fd);
                }
                PeerConnection *conn = ConnectServer(server.address());
                if (conn == nullptr || *conn->socketFd <= 2) {
                    return 3;
                }
                // Saved because CloseHandle clears conn, and the number is needed to check that it
                // was released.
                const int fd = *conn->socketFd;
                LogMsg(KESTREL_LOG_ERROR, "a console record that must not reach the agent");
                CloseHandle(&conn);
                // fcntl failing with EBADF is how an unopened descriptor shows itself.
                const bool released = ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
                // Descriptor 1 must be free again, so nothing opened to keep the socket off it may
                // be left behind.
                const bool oneFree = ::fcntl(1, F_GETFD) == -1 && errno == EBADF;
                return released && oneFree ? 0 : 4;
            },
            std::chrono::seconds(20));
        EXPECT_EQ(r.ExitCode(), 0);
    }
    // Stopping first ensures that a late byte has been seen before the flag is read.
    server.Stop();
    EXPECT_FALSE(gotBytes.load());
}

// ---- framing through a misbehaving server, on TLS and on plain TCP ----

class Framing : public AgentConn, public ::testing::WithParamInterface<bool> {
protected:
    // Connects to a server running handler; the connection is closed and
    // the server stopped by the caller's scope.
    std::unique_ptr<LoopbackServer> Start(LoopbackServer::Handler handler)
    {
        // The certificate options are filled in for both variants; tls decides whether the server
        // uses TLS.
        ServerOptions o = AgentServer();
        o.tls = GetParam();
        auto server = std::make_unique<LoopbackServer>(o, std::move(handler));
        EXPECT_EQ(0, InitGlobalSslCtx(&conf_, GetParam()));
        // Overwrites conn_, so a test that calls Start in a loop has to close the connection and
        // destroy the context before the next round.
        conn_ = ConnectServer(server->address());
        // A fatal assertion cannot be used in a function that returns a value, so tests check
        // conn_ themselves where they depend on it.
        EXPECT_NE(conn_, nullptr);
        return server;
    }
    // The connection goes first, while the context it was made from still exists. A test that has
    // already closed it leaves null here, which is accepted.
    void TearDown() override
    {
        CloseHandle(&conn_);
        AgentConn::TearDown();
    }
    PeerConnection *conn_ = nullptr;
};

TEST_P(Framing, FramesCutAnywhereArriveWhole)
{
    // The body is 3004 bytes, so 3008 travel with the prefix. Cuts at 1, 2 and 3 split the prefix,
    // 4 separates it from the body, and the larger ones fall inside the body.
    const Bytes body = kestrel::testing::Frame(Bytes(3000, 0x5A));  // any bytes will do
    const std::vector<std::vector<size_t>> cutsList = {
        {}, {1}, {2}, {3}, {1, 2, 3}, {4}, {5, 100, 1000, 2999}, {2, 6, 3003},
    };
    auto server = Start([&](PeerStream &s) {
        // The frames follow each other on one connection, so a receive that took a byte too many
        // or too few would spoil the next one.
        for (const auto &cuts : cutsList) {
            if (!s.WriteFrame(body, cuts)) {
                return;
            }
        }
    });
    ASSERT_NE(conn_, nullptr);
    for (const auto &cuts : cutsList) {
        SCOPED_TRACE(::testing::PrintToString(cuts));
        ByteBuf got{};
        ASSERT_EQ(0, RecvMsgFromPeer(conn_, &got, 1u << 20));
        EXPECT_EQ(Bytes(got.data, got.data + got.len), body);
        FreeBytes(&got);
    }
}

TEST_P(Framing, LengthLimits)
{
    constexpr uint32_t kMax = 64;
    struct Case {
        uint32_t len;
        int32_t code;
    };
    // Accepted lengths run from 4 up to the caller's maximum, both included; 3 and 65 lie just
    // outside.
    const Case cases[] = {{0, 151}, {3, 151}, {4, 0}, {kMax, 0}, {kMax + 1, 151}, {0xFFFFFFFFu, 151}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        auto server = Start([&](PeerStream &s) {
            // For a refused length no body follows, so the receiver has to decide from the prefix
            // alone instead of waiting for the data.
            s.WritePrefix(c.len);
            if (c.code == 0) {
                s.WriteRaw(Bytes(c.len, 7));
            }
            // Keeps the socket open for a while, so that a refusal comes from the length and not
            // from the peer closing.
            s.Stall(std::chrono::milliseconds(200));
        });
        LogCapture log;
        ByteBuf got{};
        EXPECT_EQ(RecvMsgFromPeer(conn_, &got, kMax), c.code);
        EXPECT_EQ(got.len, c.code == 0 ? c.len : 0u);
        if (c.code == 151) {
            // The length is logged as a signed number: 0xFFFFFFFF appears as -1, while 65 stays
            // 65.
            EXPECT_TRUE(log.Has("Receive msg len is invalid, len = " + std::to_string(static_cast<int>(c.len)) + "."));
        }
        FreeBytes(&got);
        CloseHandle(&conn_);
        // Start initialises the context again in the next round, and that fails while one exists.
        DestroySslCtx();
    }
}

TEST_P(Framing, PeerClosingMidFrameFailsAndLeavesNothing)
{
    struct Case {
        const char *what;
        Bytes sent;  // then the server closes
        const char *message;
    };
    // The prefix is big-endian, so 0, 0, 0, 10 announces ten body bytes. The rows stop before the
    // prefix, within it, right after it and three bytes into the body.
    const Case cases[] = {
        {"nothing", {}, "Receive msg len failed"},
        {"half a prefix", {0, 0}, "Receive msg len failed"},
        {"prefix only", {0, 0, 0, 10}, "Receive msg failed"},
        {"part of the body", {0, 0, 0, 10, 1, 2, 3}, "Receive msg failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto server = Start([&](PeerStream &s) {
            s.WriteRaw(c.sent);
            s.Close();
        });
        LogCapture log;
        ByteBuf got{};
        // The code is 309 wherever the peer stopped; the log message alone tells a broken prefix
        // from a broken body.
        EXPECT_EQ(RecvMsgFromPeer(conn_, &got, 100), 309);
        // A buffer allocated for the body must be released on failure, so the caller has nothing
        // to free.
        EXPECT_EQ(got.data, nullptr);
        EXPECT_EQ(got.len, 0u);
        bool found = false;
        for (const auto &m : log.All()) {
            // Matches the start of a record, which leaves room for details after the message.
            found = found || m.rfind(c.message, 0) == 0;
        }
        EXPECT_TRUE(found) << ::testing::PrintToString(log.All());
        CloseHandle(&conn_);
        DestroySslCtx();
    }
}

TEST_P(Framing, StalledPeerEndsAtTheReceiveTimeout)
{
    // The server stalls until it is stopped (60 s at most), so only the
    // time-out can end the receive within the bound below; the bound is far
    // above the time-out so that a loaded machine stays inside it.
    auto server = Start([](PeerStream &s) {
        // Half a prefix puts the receive in the middle of a frame before the silence begins.
        s.WriteRaw(Bytes{0, 0});
        s.Stall(std::chrono::seconds(60));
    });
    ASSERT_NE(conn_, nullptr);
    timeval shortWait{0, 200000};  // the test's own bound instead of 200 s
    ASSERT_EQ(0, setsockopt(*conn_->socketFd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait));
    ByteBuf got{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RecvMsgFromPeer(conn_, &got, 100), 309);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Ends the stall early, so the test does not wait out the full minute.
    server->Stop();
}

// A host with a periodic timer (handler installed without SA_RESTART) gets
// EINTR on every tick; the receive time-out still bounds the whole frame,
// against a silent peer and against one that drips a frame a byte at a
// time, each byte well inside the time-out.
TEST_P(Framing, CaughtSignalsDoNotStretchTheTimeout)
{
    struct Case {
        const char *what;
        bool drip;
    };
    for (const Case c : {Case{"silent", false}, Case{"drip", true}}) {
        SCOPED_TRACE(c.what);
        auto server = Start([&](PeerStream &s) {
            if (!c.drip) {
                s.Stall(std::chrono::seconds(30));
                return;
            }
            // Eight body bytes and the prefix make 12 bytes, the last one sent about 11 * 150 =
            // 1650 ms after the first. A time-out that restarted with every byte would let the
            // whole frame through and return 0.
            const Bytes frame = kestrel::testing::Frame(Bytes(8, 3));
            for (uint8_t b : frame) {
                if (!s.WriteRaw(&b, 1)) {
                    return;
                }
                s.Stall(std::chrono::milliseconds(150));
            }
        });
        ASSERT_NE(conn_, nullptr);
        // The signal handler and the timer belong to the child, so the test process is not
        // interrupted by them.
        const auto r = kestrel::testing::RunInChild(
            [&] {
                struct sigaction sa {};
                sa.sa_handler = [](int) {};
                sa.sa_flags = 0;
                sigaction(SIGALRM, &sa, nullptr);
                const timeval wait{0, 400000};
                if (setsockopt(*conn_->socketFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
                    return 2;
                }
                // A tick every 20 ms comes about twenty times within the 400 ms limit. Restarting
                // the full wait after each EINTR would therefore never reach it.
                itimerval it{{0, 20000}, {0, 20000}};
                setitimer(ITIMER_REAL, &it, nullptr);
                const auto start = std::chrono::steady_clock::now();
                ByteBuf got{};
                const int32_t rc = RecvMsgFromPeer(conn_, &got, 100);
                const auto took = std::chrono::steady_clock::now() - start;
                // Switches the timer off before the cleanup, which needs no interruption.
                itimerval off{};
                setitimer(ITIMER_REAL, &off, nullptr);
                FreeBytes(&got);
                if (rc != 309) {
                    return 3;
                }
                // Allows well over the 400 ms limit for a slow machine, yet ends before the
                // dripped frame would be complete.
                return took < std::chrono::milliseconds(1500) ? 0 : 4;
            },
            std::chrono::seconds(10));
        EXPECT_EQ(r.ExitCode(), 0);
        server->Stop();
        // The child worked on its own copy of the connection, so the parent still has to close
        // this one.
        CloseHandle(&conn_);
        DestroySslCtx();
    }
}

TEST_P(Framing, RefusedArguments)
{
    // The first frame the server reads must be the one sent last: none of
    // the refusals (an empty body among them) put a byte on the wire.
    std::atomic<int> firstLen{-1};
    auto server = Start([&](PeerStream &s) {
        // Sent at once, so a frame is waiting while the refused receives are tried.
        s.WriteFrame(Bytes(8, 1));
        auto got = s.ReadFrame();
        // -2 means that no frame came, and the initial -1 that the handler never got this far.
        firstLen = got ? static_cast<int>(got->size()) : -2;
    });
    ASSERT_NE(conn_, nullptr);
    Bytes b(4, 1);
    ByteBuf msg{b.data(), 4};
    ByteBuf nullData{nullptr, 4};
    int minusOne = -1;
    // Three unusable connections: no descriptor pointer, a negative descriptor, and TLS claimed
    // without an SSL object. The last one is marked as TLS in the plain run too.
    PeerConnection noFd{nullptr, GetParam(), conn_->ssl};
    PeerConnection badFd{&minusOne, GetParam(), conn_->ssl};
    PeerConnection tlsNoSsl{conn_->socketFd, true, nullptr};
    for (const PeerConnection *c : std::vector<const PeerConnection *>{nullptr, &noFd, &badFd, &tlsNoSsl}) {
        EXPECT_EQ(SendMsgToPeer(c, &msg), 308);
        ByteBuf out{};
        EXPECT_EQ(RecvMsgFromPeer(c, &out, 100), 309);
    }
    EXPECT_EQ(SendMsgToPeer(conn_, nullptr), 308);
    EXPECT_EQ(SendMsgToPeer(conn_, &nullData), 308);
    ByteBuf empty{nullptr, 0};
    EXPECT_EQ(SendMsgToPeer(conn_, &empty), 308);
    ByteBuf emptyWithData{b.data(), 0};
    EXPECT_EQ(SendMsgToPeer(conn_, &emptyWithData), 308);
    // An output record that is null or already holds data gets 71, not 309. Writing over an
    // occupied one would lose the caller's buffer.
    EXPECT_EQ(RecvMsgFromPeer(conn_, nullptr, 100), 71);
    ByteBuf occupied{b.data(), 4};
    EXPECT_EQ(RecvMsgFromPeer(conn_, &occupied, 100), 71);
    ByteBuf out{};  // the frame was not eaten by the refusals
    EXPECT_EQ(RecvMsgFromPeer(conn_, &out, 100), 0);
    EXPECT_EQ(out.len, 8u);
    FreeBytes(&out);
    Bytes five(5, 2);
    ByteBuf last{five.data(), 5};
    EXPECT_EQ(SendMsgToPeer(conn_, &last), 0);
    server->Stop();
    // The refused messages were 4 or 0 bytes long, so a length of 5 can come only from the last
    // send.
    EXPECT_EQ(firstLen.load(), 5);
}

// A large frame written while a timer interrupts the writer arrives whole:
// short and interrupted writes are resumed.
TEST_P(Framing, InterruptedLargeWritesAreResumed)
{
    constexpr uint32_t kLen = 16u << 20;
    std::atomic<uint32_t> received{0};
    std::atomic<bool> intact{false};
    ServerOptions o = AgentServer();
    o.tls = GetParam();
    LoopbackServer server(o, [&](PeerStream &s) {
        auto body = s.ReadFrame(kLen);
        if (body) {
            received = static_cast<uint32_t>(body->size());
            bool ok = true;
            // Samples about 4100 positions. The values repeat every 251 bytes, which fits no power
            // of two, so a block written twice or left out would shift the pattern and be noticed.
            for (size_t i = 0; i < body->size(); i += 4093) {
                ok = ok && (*body)[i] == static_cast<uint8_t>(i % 251);
            }
            intact = ok;
            // This reply keeps the client from closing before the whole frame has been read.
            s.WriteFrame(Bytes{1, 2, 3, 4});
        }
    });
    const auto r = kestrel::testing::RunInChild(
        [&] {
            struct sigaction sa {};
            sa.sa_handler = [](int) {};
            sa.sa_flags = 0;  // no SA_RESTART: writes see EINTR or return short
            sigaction(SIGALRM, &sa, nullptr);
            if (InitGlobalSslCtx(&conf_, GetParam()) != 0) {
                return 2;
            }
            PeerConnection *conn = ConnectServer(server.address());
            if (conn == nullptr) {
                return 3;
            }
            Bytes big(kLen);
            for (size_t i = 0; i < big.size(); ++i) {
                big[i] = static_cast<uint8_t>(i % 251);
            }
            // Fires every 200 microseconds. It is armed after the connection is made, so the
            // interruptions fall on the transfer and not on the set-up.
            itimerval it{{0, 200}, {0, 200}};
            setitimer(ITIMER_REAL, &it, nullptr);
            ByteBuf msg{big.data(), kLen};
            const int32_t sent = SendMsgToPeer(conn, &msg);
            ByteBuf ack{};
            const int32_t got = RecvMsgFromPeer(conn, &ack, 16);
            itimerval off{};
            setitimer(ITIMER_REAL, &off, nullptr);
            FreeBytes(&ack);
            CloseHandle(&conn);
            // Success needs the reply as well as the send, since a send can return while data
            // still waits in the socket's buffer.
            return sent == 0 && got == 0 ? 0 : 4;
        },
        std::chrono::seconds(30));
    server.Stop();
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(received.load(), kLen);
    EXPECT_TRUE(intact.load());
}

// A host whose agent hung up keeps running: its writes fail with 308 and
// the close still completes, where SIGPIPE would have killed it. The host
// writes only once the server has closed its socket, so no write waits on
// a peer that is still there, and it goes on writing until the reset has
// reached it (bounded in time, not in a count that a slow machine uses up).
TEST_P(Framing, HostSurvivesAPeerThatClosed)
{
    ServerOptions o = AgentServer();
    o.tls = GetParam();
    LoopbackServer server(o, [](PeerStream &s) { s.Abort(); });
    // This pipe holds the child back: it blocks reading until the parent has seen the server close
    // its side.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = kestrel::testing::StartChild([&] {
        ::close(go[1]);
        if (InitGlobalSslCtx(&conf_, GetParam()) != 0) {
            return 2;
        }
        PeerConnection *conn = ConnectServer(server.address());
        if (conn == nullptr) {
            return 3;
        }
        char c = 0;
        // The child has closed its own write end, so if the parent goes away this read returns 0
        // and the child leaves with 5 instead of hanging.
        if (::read(go[0], &c, 1) != 1) {
            return 5;
        }
        Bytes b(65536, 1);
        ByteBuf msg{b.data(), static_cast<uint32_t>(b.size())};
        int32_t last = 0;
        (void)kestrel::testing::WaitUntil(
            [&] {
                // The first send after the peer has closed may still succeed, because the kernel
                // takes the data before the reset arrives.
                last = SendMsgToPeer(conn, &msg);
                return last != 0;
            },
            std::chrono::seconds(15));
        CloseHandle(&conn);  // the TLS shutdown writes too
        DestroySslCtx();
        // The last status must be 308. A status still at 0 when the time runs out gives 4.
        return last == 308 ? 0 : 4;
    });
    ::close(go[0]);
    (void)kestrel::testing::WaitUntil([&] { return server.closed() != 0; }, std::chrono::seconds(30));
    // Checked before the go-ahead is written, so the child's first send meets a socket that is
    // already closed.
    EXPECT_EQ(server.closed(), 1);
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    const auto r = kestrel::testing::WaitChild(pid, std::chrono::seconds(20));
    // A child killed by SIGPIPE is reported as signaled and has no exit code of its own, so this
    // is checked separately.
    EXPECT_FALSE(r.Signaled()) << "signal " << r.Signal();
    EXPECT_EQ(r.ExitCode(), 0);
}

// Bool() yields false and true, so each Framing test runs once as Plain and once as Tls.
INSTANTIATE_TEST_SUITE_P(TlsAndPlain, Framing, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Tls" : "Plain"; });

}  // namespace
