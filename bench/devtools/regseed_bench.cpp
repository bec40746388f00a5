// RegSeed on 8 simulated dies over loopback, per die, beside what each
// attempt has to do anyway: build the client context from the same files
// and run one bare TLS 1.3 handshake over memory streams with the same die
// context. The difference is the cost of the framing, the TLV messages and
// the relay round trips.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "kestrel/devtools.h"
#include "bench_support.h"
#include "kestrel/log.h"
#include "tools/kestrel-agent-sim/sim.h"

namespace {

using namespace kestrel::agentsim;

// Measures seed registration against an in-process simulator server: every iteration opens a new
// loopback connection, lets RegSeed drive it through the Host callbacks, and closes it. The second
// benchmark uses no sockets and shuttles handshake bytes between two memory-backed TLS ends. Both
// take their certificates from Pki(), which the first caller generates. One iteration of the first
// covers all kDies dies, while one of the second covers a single die, so the baseline belongs
// beside the per_die counter, not beside the iteration time.
constexpr uint32_t kDies = 8;

// The simulator's PKI, in a directory removed at exit.
const PkiFiles &Pki()
{
    // Must be declared before pki, whose initializer writes into this directory. As a static it
    // keeps the files in place until exit, for every later reader of the paths.
    static const kestrel::bench::ScratchDir dir("kestrel_bench", std::filesystem::temp_directory_path().string());
    static PkiFiles pki = [] {
        PkiFiles f;
        std::string error;
        if (!GeneratePki(dir.path(), &f, &error)) {
            std::abort();
        }
        return f;
    }();
    return pki;
}

// Discards log messages, so that writing them does not enter the timings.
void Quiet(const char *, int, const char *, va_list) {}

struct Host {
    int fd = -1;
    // A stream may deliver fewer bytes than asked, so this loops until all n have arrived: for n =
    // 100 and a first read of 60, p moves on by 60 and 40 remain. A closed peer (0) and an error
    // both give -1.
    static int Recv(void *ctx, void *buf, uint32_t n)
    {
        auto *p = static_cast<uint8_t *>(buf);
        while (n > 0) {
            const ssize_t r = ::recv(static_cast<Host *>(ctx)->fd, p, n, 0);
            if (r <= 0) {
                return -1;
            }
            p += r;
            n -= static_cast<uint32_t>(r);
        }
        return 0;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process. A short send also counts as failure.
    static int Send(void *ctx, const void *buf, uint32_t n)
    {
        return ::send(static_cast<Host *>(ctx)->fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n) ? 0 : -1;
    }
    static void Log(uint32_t, const char *) {}
};

int Connect(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without this, Nagle's algorithm could hold back small messages until an acknowledgement, and
    // that delay would be timed as protocol cost.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Also catches a failed socket(), since connect on -1 fails.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::abort();
    }
    return fd;
}

void BM_RegSeedPerDie(benchmark::State &state)
{
    g_logWrapper.runLogFunc = &Quiet;
    SimConfig config;
    config.dies = kDies;
    config.pki = Pki();
    Server server(config);
    std::string error;
    if (!server.Start(0, false, 0, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::string ca = Pki().deviceCaCert;
    std::string version = "TLSv1.3";
    std::string suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
    // conf points into the strings above, so they must outlive the loop.
    devSslConf conf{ca.data(), nullptr, version.data(), suites.data()};
    std::vector<uint8_t> psk(128, 'p');
    std::vector<uint8_t> hash(32, 0);
    std::vector<uint8_t> seed(64, 's');
    uint32_t round = 0;
    for (auto _ : state) {
        // A fresh name and PSK hash per round, so no die refuses a duplicate.
        ++round;
        std::memcpy(hash.data(), &round, sizeof round);
        std::string name = "bench-" + std::to_string(round);
        pskInfo p{psk.data(), 128, hash.data(), 32};
        RegSeedInfo info{1, name.data(), seed.data(), 64, nullptr, 0, 1};
        Host host{Connect(server.port())};
        OrxProcFunc funcs{&Host::Log, &Host::Recv, &Host::Send};
        if (RegSeed(&host, &funcs, &p, &info, &conf) != 0) {
            state.SkipWithError("RegSeed failed");
        }
        ::close(host.fd);
    }
    // Rate plus invert yields seconds per die: 10 iterations in 0.8 s are 80 dies, 100 per second,
    // inverted to 0.01 s.
    state.counters["per_die"] = benchmark::Counter(static_cast<double>(state.iterations() * kDies),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    server.Stop();
}
BENCHMARK(BM_RegSeedPerDie)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline, per die: the client context as the device client builds it
// (CA file and certificate check included) and one bare handshake with the
// die's server context over two memory-stream pairs.
void BM_ContextAndBareHandshake(benchmark::State &state)
{
    SSL_CTX *server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(server, TLS1_3_VERSION);
    SSL_CTX_use_certificate_chain_file(server, Pki().dieCert.c_str());
    SSL_CTX_use_PrivateKey_file(server, Pki().dieKey.c_str(), SSL_FILETYPE_PEM);
    for (auto _ : state) {
        SSL_CTX *client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(client, TLS1_3_VERSION);
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_options(client, SSL_OP_NO_TICKET);
        FILE *fp = std::fopen(Pki().deviceCaCert.c_str(), "r");
        X509 *caCert = PEM_read_X509(fp, nullptr, nullptr, nullptr);
        std::fclose(fp);
        EVP_PKEY *key = X509_get_pubkey(caCert);
        benchmark::DoNotOptimize(EVP_PKEY_get_bits(key));
        EVP_PKEY_free(key);
        X509_free(caCert);
        SSL_CTX_load_verify_locations(client, Pki().deviceCaCert.c_str(), nullptr);
        SSL_CTX_set_ciphersuites(client, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
        SSL *c = SSL_new(client);
        SSL *s = SSL_new(server);
        BIO *cIn = BIO_new(BIO_s_mem());
        BIO *cOut = BIO_new(BIO_s_mem());
        BIO *sIn = BIO_new(BIO_s_mem());
        BIO *sOut = BIO_new(BIO_s_mem());
        // An empty input must read as "retry later" (-1); 0 would mean end of stream and fail the
        // handshake.
        BIO_set_mem_eof_return(cIn, -1);
        BIO_set_mem_eof_return(sIn, -1);
        // SSL_set_bio takes ownership of both BIOs, so SSL_free below releases them.
        SSL_set_bio(c, cIn, cOut);
        SSL_set_bio(s, sIn, sOut);
        SSL_set_connect_state(c);
        SSL_set_accept_state(s);
        std::vector<uint8_t> buf(65536);
        // Normally two passes suffice: hello and server flight, then the client's Finished. The
        // limit of 8 ends a handshake that cannot complete. Return values are ignored because
        // waiting for input is normal midway.
        for (int i = 0; i < 8 && !(SSL_is_init_finished(c) && SSL_is_init_finished(s)); ++i) {
            (void)SSL_do_handshake(c);
            int n = BIO_read(cOut, buf.data(), static_cast<int>(buf.size()));
            if (n > 0) {
                BIO_write(sIn, buf.data(), n);
            }
            (void)SSL_do_handshake(s);
            n = BIO_read(sOut, buf.data(), static_cast<int>(buf.size()));
            if (n > 0) {
                BIO_write(cIn, buf.data(), n);
            }
        }
        if (SSL_is_init_finished(c) == 0) {
            state.SkipWithError("bare handshake failed");
        }
        SSL_free(c);
        SSL_free(s);
        SSL_CTX_free(client);
    }
    SSL_CTX_free(server);
}
// Wall time, as above, keeps the two figures comparable.
BENCHMARK(BM_ContextAndBareHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
