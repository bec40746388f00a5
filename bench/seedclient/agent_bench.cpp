// The agent connection and the protocol's cryptography, each beside the
// bare OpenSSL calls it is built on, in the same binary:
//   ConnectServer + CloseHandle      vs  socket, connect, SSL_connect, SSL_shutdown
//   SendMsgToPeer / RecvMsgFromPeer  vs  SSL_write / SSL_read of the same bytes
//   CalcAuthData (10000 iterations)  vs  the two PKCS5_PBKDF2_HMAC calls it must make
//   Encrypt / Decrypt of 1 MiB       vs  one EVP AES-256-GCM pass
// The server is the loopback test server with the generated test PKI.
// Each benchmark runs the library call and its baseline alternately in
// every iteration and reports both times and their ratio ("ratio", library
// over baseline), so a drifting machine load hits both alike.
#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "bench_support.h"
#include "support/key_file.h"
#include "support/pki.h"
#include "support/tls_server.h"

namespace {

using kestrel::testing::Bytes;
using kestrel::testing::LoopbackServer;
using kestrel::testing::PeerStream;
using kestrel::testing::ServerOptions;
using kestrel::testing::TestPki;

constexpr size_t kFrame = 1u << 20;

// The client context, set up once for the whole run.
struct Client {
    Client()
    {
        const TestPki &pki = TestPki::Get();
        keyFile = dir / "client.keyfile";
        kestrel::testing::KeyFileOptions k;
        k.plaintext = kestrel::testing::ReadText(pki.Key("client"));
        kestrel::testing::WriteKeyFile(keyFile, k);
        password = k.password;
        cert = pki.Cert("client");
        ca = pki.Cert("agent_ca");
        AgentConnConf conf{};
        conf.certFile = cert.c_str();
        conf.priKeyFile = keyFile.c_str();
        conf.caFile = ca.c_str();
        conf.priKeyPwd = reinterpret_cast<const uint8_t *>(password.data());
        conf.priKeyPwdLen = static_cast<uint32_t>(password.size());
        if (InitGlobalSslCtx(&conf, true) != 0) {
            std::abort();
        }
    }
    ~Client() { DestroySslCtx(); }
    kestrel::bench::ScratchDir dir{"kestrel_agent_bench", "/tmp"};
    std::string keyFile, password, cert, ca;
};

Client &TheClient()
{
    static Client c;
    return c;
}

ServerOptions Agent()
{
    const TestPki &pki = TestPki::Get();
    ServerOptions o;
    o.certFile = pki.Cert("server");
    o.keyFile = pki.Key("server");
    o.clientCaFile = pki.Cert("client_ca");
    o.maxLifetime = std::chrono::minutes(5);
    return o;
}

// Paired times lib() and bare() once per iteration and reports the mean of
// each in microseconds and lib/bare; a step that fails stops the run.
void Paired(benchmark::State &state, const std::function<bool()> &lib, const std::function<bool()> &bare,
            size_t bytesPerStep = 0)
{
    using Clock = std::chrono::steady_clock;
    double libNs = 0;
    double bareNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool a = lib();
        const auto t1 = Clock::now();
        const bool b = bare();
        const auto t2 = Clock::now();
        if (!a || !b) {
            state.SkipWithError(a ? "baseline failed" : "library call failed");
            return;
        }
        libNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        bareNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["lib_us"] = libNs / n / 1000.0;
    state.counters["bare_us"] = bareNs / n / 1000.0;
    state.counters["ratio"] = libNs / bareNs;
    if (bytesPerStep != 0) {
        state.counters["lib_MiBps"] = static_cast<double>(bytesPerStep) * n / (libNs / 1e9) / (1 << 20);
        state.counters["bare_MiBps"] = static_cast<double>(bytesPerStep) * n / (bareNs / 1e9) / (1 << 20);
    }
}

// The bare baselines' read: SSL_read until *buf is full.
bool SslReadExactly(SSL *ssl, Bytes *buf)
{
    size_t have = 0;
    while (have < buf->size()) {
        const int r = SSL_read(ssl, buf->data() + have, static_cast<int>(buf->size() - have));
        if (r <= 0) {
            return false;
        }
        have += static_cast<size_t>(r);
    }
    return true;
}

// Mutual TLS 1.3 handshakes: ConnectServer + CloseHandle against a bare
// OpenSSL client with the same context, certificates and suite.
void BM_Handshake(benchmark::State &state)
{
    TheClient();
    LoopbackServer server(Agent(), nullptr);
    const sockaddr_in addr = server.address();
    Paired(
        state,
        [&] {
            PeerConnection *conn = ConnectServer(addr);
            CloseHandle(&conn);
            return true;
        },
        [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            SSL *ssl = SSL_new(g_sslCtx);
            const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
                            SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
            (void)SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(fd);
            return ok;
        });
}
BENCHMARK(BM_Handshake)->MinTime(2.0)->UseRealTime();

// 1 MiB frames sent to a server that drains them: SendMsgToPeer against
// one SSL_write of prefix and body on the same connection.
void BM_SendFrame(benchmark::State &state)
{
    TheClient();
    LoopbackServer server(Agent(), [](PeerStream &s) {
        while (s.ReadFrame(kFrame)) {
        }
    });
    PeerConnection *conn = ConnectServer(server.address());
    if (conn == nullptr) {
        state.SkipWithError("ConnectServer failed");
        return;
    }
    Bytes body(kFrame, 0x42);
    const Bytes frame = kestrel::testing::Frame(body);
    ByteBuf msg{body.data(), static_cast<uint32_t>(body.size())};
    Paired(
        state, [&] { return SendMsgToPeer(conn, &msg) == 0; },
        [&] { return SSL_write(conn->ssl, frame.data(), static_cast<int>(frame.size())) > 0; }, kFrame);
    CloseHandle(&conn);
}
BENCHMARK(BM_SendFrame)->MinTime(1.0)->UseRealTime();

// 1 MiB frames from a server that writes them back to back:
// RecvMsgFromPeer against a bare SSL_read loop over the same bytes.
void BM_RecvFrame(benchmark::State &state)
{
    TheClient();
    LoopbackServer server(Agent(), [](PeerStream &s) {
        const Bytes frame = kestrel::testing::Frame(Bytes(kFrame, 0x42));
        for (int i = 0; i < 100000 && s.WriteRaw(frame); ++i) {
        }
    });
    PeerConnection *conn = ConnectServer(server.address());
    if (conn == nullptr) {
        state.SkipWithError("ConnectServer failed");
        return;
    }
    Bytes buf(kFrame + 4);
    Paired(
        state,
        [&] {
            ByteBuf got{};
            const bool ok = RecvMsgFromPeer(conn, &got, kFrame) == 0;
            FreeBytes(&got);
            return ok;
        },
        [&] { return SslReadExactly(conn->ssl, &buf); }, kFrame);
    CloseHandle(&conn);
}
BENCHMARK(BM_RecvFrame)->MinTime(1.0)->UseRealTime();

// Small request-response exchanges with an echoing agent: SendMsgToPeer
// and RecvMsgFromPeer against one SSL_write of the whole frame and a bare
// read of the reply. A frame leaves as two writes; this shows whether the
// second waits for the peer's acknowledgement of the first.
void BM_SmallExchange(benchmark::State &state)
{
    TheClient();
    LoopbackServer server(Agent(), [](PeerStream &s) {
        while (auto body = s.ReadFrame(kFrame)) {
            if (!s.WriteFrame(*body)) {
                return;
            }
        }
    });
    PeerConnection *conn = ConnectServer(server.address());
    if (conn == nullptr) {
        state.SkipWithError("ConnectServer failed");
        return;
    }
    constexpr size_t kSmall = 64;
    Bytes body(kSmall, 0x42);
    const Bytes frame = kestrel::testing::Frame(body);
    ByteBuf msg{body.data(), static_cast<uint32_t>(body.size())};
    Bytes reply(frame.size());
    Paired(
        state,
        [&] {
            ByteBuf got{};
            const bool ok = SendMsgToPeer(conn, &msg) == 0 && RecvMsgFromPeer(conn, &got, kFrame) == 0;
            FreeBytes(&got);
            return ok;
        },
        [&] {
            return SSL_write(conn->ssl, frame.data(), static_cast<int>(frame.size())) > 0 &&
                   SslReadExactly(conn->ssl, &reply);
        });
    CloseHandle(&conn);
}
BENCHMARK(BM_SmallExchange)->MinTime(1.0)->UseRealTime();

// The 10000-iteration negotiation: CalcAuthData against the two
// PKCS5_PBKDF2_HMAC calls it must make (mk, then the 48-byte key block).
void BM_CalcAuthData(benchmark::State &state)
{
    Bytes client(32, 1), server(32, 2);
    ByteBuf c{client.data(), 32}, s{server.data(), 32};
    NegotInfo negot{10000, 0, 2, 0, {}};
    char psk[] = "a pre-shared key of the agent";
    CalParam param{&c, &s, &negot, psk};
    uint8_t salt[16] = {3};
    uint8_t mk[32];
    uint8_t block[48];
    Paired(
        state,
        [&] {
            ByteBuf ct{}, st{}, kb{};
            const bool ok = CalcAuthData(&param, &ct, &st, &kb) == 0;
            SecureFreeBytes(&ct);
            SecureFreeBytes(&st);
            SecureFreeBytes(&kb);
            return ok;
        },
        [&] {
            return PKCS5_PBKDF2_HMAC(psk, static_cast<int>(sizeof psk - 1), salt, 16, 10000, EVP_sha256(), 32, mk) ==
                       1 &&
                   PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(mk), 32, salt, 16, 10000, EVP_sha256(), 48,
                                     block) == 1;
        });
}
BENCHMARK(BM_CalcAuthData)->MinTime(2.0)->UseRealTime();

// AES-256-GCM over 1 MiB: Encrypt and Decrypt against one bare EVP pass
// in the same direction (init, update, tag, final) of the same size.
bool BareSeal(EVP_CIPHER_CTX *ctx, const Bytes &key, const Bytes &iv, const Bytes &in, Bytes &out)
{
    int n = 0;
    int m = 0;
    return EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) == 1 &&
           EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
           EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size()) == 1;
}

bool BareOpen(EVP_CIPHER_CTX *ctx, const Bytes &key, const Bytes &iv, const Bytes &sealed, Bytes &out)
{
    int n = 0;
    int m = 0;
    const int textLen = static_cast<int>(sealed.size() - 16);
    return EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) == 1 &&
           EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), textLen) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t *>(sealed.data()) + textLen) == 1 &&
           EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
}

void BM_Gcm1MiB(benchmark::State &state, bool encrypt)
{
    Bytes key(32, 7), iv(12, 9), plain(kFrame, 0x33), sealed(kFrame + 16), out(kFrame + 16);
    ByteBuf k{key.data(), 32}, v{iv.data(), 12}, p{plain.data(), static_cast<uint32_t>(kFrame)};
    ByteBuf s{sealed.data(), static_cast<uint32_t>(sealed.size())};
    if (Encrypt(2, &p, &s, &k, &v) != 0) {
        state.SkipWithError("Encrypt failed");
        return;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Paired(
        state,
        [&] {
            ByteBuf o{out.data(), static_cast<uint32_t>(out.size())};
            return encrypt ? Encrypt(2, &p, &o, &k, &v) == 0 : Decrypt(2, &s, &o, &k, &v) == 0;
        },
        [&] { return encrypt ? BareSeal(ctx, key, iv, plain, out) : BareOpen(ctx, key, iv, sealed, out); }, kFrame);
    EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK_CAPTURE(BM_Gcm1MiB, Encrypt, true)->MinTime(1.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_Gcm1MiB, Decrypt, false)->MinTime(1.0)->UseRealTime();

}  // namespace
