// The loopback server. It uses OpenSSL directly and frames by itself, so
// it shares no code with the client under test.

#include "support/tls_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "support/child.h"

namespace kestrel::testing {

namespace {

// With these limits a blocked send or recv gives up after ten seconds, so a silent client cannot
// hold a single read, write or handshake step, and with it the join in Stop, for ever.
void SetTimeouts(int fd)
{
    timeval tv{10, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// The prefix counts the body alone, not its own four bytes: a body of 258 bytes gets 00 00 01 02
// and makes 262 bytes in all.
Bytes Frame(const Bytes &body)
{
    const uint32_t n = static_cast<uint32_t>(body.size());
    Bytes out(4 + body.size());
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    if (!body.empty()) {
        std::memcpy(out.data() + 4, body.data(), body.size());
    }
    return out;
}

bool PeerStream::WriteRaw(const void *p, size_t n)
{
    if (closed_) {
        return false;
    }
    const auto *c = static_cast<const uint8_t *>(p);
    if (ssl_ != nullptr) {
        while (n != 0) {
            const int w = SSL_write(ssl_, c, static_cast<int>(n));
            if (w <= 0) {
                return false;
            }
            c += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    while (n != 0) {
        // MSG_NOSIGNAL covers plain sockets only; TLS writes go through OpenSSL and rely on the
        // signal mask set in Run.
        const ssize_t w = ::send(fd_, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool PeerStream::ReadExact(void *p, size_t n)
{
    auto *c = static_cast<uint8_t *>(p);
    while (n != 0) {
        const ssize_t r = ssl_ != nullptr ? SSL_read(ssl_, c, static_cast<int>(n)) : ::recv(fd_, c, n, 0);
        if (r < 0 && ssl_ == nullptr && errno == EINTR) {
            continue;
        }
        // End of stream, time-out and error all end here, and bytes that arrived before them may
        // already be in the buffer.
        if (r <= 0) {
            return false;
        }
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::optional<Bytes> PeerStream::ReadFrame(uint32_t maxLen)
{
    uint8_t p[4];
    if (!ReadExact(p, 4)) {
        return std::nullopt;
    }
    // Each byte is widened before the shift, since a first byte of 0x80 or more would overflow a
    // signed int.
    const uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    // Checked before the allocation, so a huge prefix costs no memory. The body stays unread, and
    // the stream is then no longer at a frame boundary.
    if (n > maxLen) {
        return std::nullopt;
    }
    Bytes body(n);
    // An empty frame is valid and returns an empty vector, which differs from nullopt.
    if (n != 0 && !ReadExact(body.data(), n)) {
        return std::nullopt;
    }
    return body;
}

bool PeerStream::WriteFrame(const Bytes &body, const std::vector<size_t> &cuts)
{
    const Bytes all = Frame(body);
    size_t at = 0;
    for (size_t cut : cuts) {
        // Offsets must rise; repeats and those at or past the end are skipped. A body of 6 bytes
        // makes 10 in all, and cuts {2, 2, 7, 10} then write bytes 0-1, 2-6 and 7-9.
        if (cut <= at || cut >= all.size()) {
            continue;
        }
        if (!WriteRaw(all.data() + at, cut - at)) {
            return false;
        }
        at = cut;
        // TLS keeps record boundaries however TCP joins the bytes, so only plain segments need the
        // pause.
        if (ssl_ == nullptr) {
            Stall(std::chrono::milliseconds(20));
        }
    }
    return WriteRaw(all.data() + at, all.size() - at);
}

bool PeerStream::WritePrefix(uint32_t len)
{
    const uint8_t p[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                          static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    return WriteRaw(p, 4);
}

// The wait watches the server's stop flag, so a long stall does not hold up Stop.
void PeerStream::Stall(std::chrono::milliseconds d) const
{
    (void)WaitUntil([this] { return stopping_.load(); }, d,
                    {std::chrono::milliseconds(5), std::chrono::milliseconds(5)});
}

void PeerStream::Close()
{
    if (closed_) {
        return;
    }
    // Later writes now fail at once, and the Close that Serve makes after the handler does
    // nothing. The descriptor itself stays open until Run closes it.
    closed_ = true;
    if (ssl_ != nullptr) {
        (void)SSL_shutdown(ssl_);
    }
    (void)::shutdown(fd_, SHUT_RDWR);
}

void PeerStream::Abort()
{
    if (closed_) {
        return;
    }
    // Also keeps the later Close in Serve from sending a close_notify.
    closed_ = true;
    linger l{1, 0};
    (void)setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    (void)::shutdown(fd_, SHUT_RDWR);
}

std::string PeerStream::PeerCn() const
{
    if (ssl_ == nullptr) {
        return {};
    }
    // The certificate is borrowed from the SSL object and must not be freed here. It is null when
    // the client sent none.
    X509 *peer = SSL_get0_peer_certificate(ssl_);
    if (peer == nullptr) {
        return {};
    }
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    return cn;
}

LoopbackServer::LoopbackServer(ServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler))
{
    if (options_.tls) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ == nullptr || SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx_, options_.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            (!options_.cipherSuites.empty() && SSL_CTX_set_ciphersuites(ctx_, options_.cipherSuites.c_str()) != 1)) {
            // The destructor does not run when a constructor throws, so each failure path frees
            // what it holds.
            SSL_CTX_free(ctx_);
            throw std::runtime_error("loopback server: TLS set-up failed");
        }
        if (!options_.clientCaFile.empty() &&
            SSL_CTX_load_verify_locations(ctx_, options_.clientCaFile.c_str(), nullptr) != 1) {
            SSL_CTX_free(ctx_);
            throw std::runtime_error("loopback server: client CA");
        }
        // Without requireClientCert no certificate is requested, and PeerCn is then empty.
        SSL_CTX_set_verify(ctx_, options_.requireClientCert ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0,
                           nullptr);
        // With neither cache nor tickets no connection resumes an earlier one, so each handshake
        // is a full one.
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(ctx_, 0);
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (listenFd_ >= 0) {
            ::close(listenFd_);
        }
        SSL_CTX_free(ctx_);
        throw std::runtime_error("loopback server: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    // Started last, because Run reads the context, the socket and the options without a lock.
    thread_ = std::thread([this] { Run(); });
    (void)WaitUntil([this] { return idle_.load(); }, std::chrono::seconds(30));
}

LoopbackServer::~LoopbackServer()
{
    // The thread must be gone before the socket and the context it uses are released.
    Stop();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
    SSL_CTX_free(ctx_);
}

sockaddr_in LoopbackServer::address() const
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    return a;
}

// May be called more than once: after the first join the thread is no longer joinable.
void LoopbackServer::Stop()
{
    stopping_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
}

void LoopbackServer::Run()
{
    // A client that closes first must not kill the test with SIGPIPE on a
    // server write; the signal stays pending on this thread only.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // The lifetime is checked between connections only; a running handler is not cut short.
    const auto end = std::chrono::steady_clock::now() + options_.maxLifetime;
    while (!stopping_.load() && std::chrono::steady_clock::now() < end) {
        pollfd p{listenFd_, POLLIN, 0};
        // The first round does not wait, so idle_ is set at once and the constructor can return.
        // Later rounds wait 20 ms at most, which bounds how late a stop is noticed.
        const int ready = ::poll(&p, 1, idle_.load() ? 20 : 0);
        idle_.store(true);
        if (ready <= 0) {
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Connections are served one at a time; others wait in the listen queue meanwhile.
        Serve(fd);
        ::close(fd);
        // Failed handshakes count here too.
        closed_.fetch_add(1);
    }
}

void LoopbackServer::Serve(int fd)
{
    SetTimeouts(fd);
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL *ssl = nullptr;
    if (options_.tls) {
        ssl = SSL_new(ctx_);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
            failedHandshakes_.fetch_add(1);
            SSL_free(ssl);
            // The error queue belongs to the thread, so entries left over would disturb the next
            // connection.
            ERR_clear_error();
            return;
        }
    }
    // Plain TCP connections count as completed handshakes.
    handshakes_.fetch_add(1);
    PeerStream stream(fd, ssl, stopping_);
    if (handler_) {
        handler_(stream);
    }
    // Close still uses the SSL object, so it comes before SSL_free, which leaves the descriptor to
    // Run.
    stream.Close();
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace kestrel::testing
