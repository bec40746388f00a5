// The listener of the simulator: 127.0.0.1 only, plain TCP or mutual TLS
// 1.3, one thread per connection up to a bound, every read bounded by a
// time-out and the accept loop by an idle limit and the stop flag.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <system_error>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tools/kestrel-agent-sim/agent.h"

namespace kestrel::agentsim {
namespace {

// The stream of a plain TCP connection. It borrows the descriptor: Loop opens it, and closes it
// once Serve has returned.
class FdStream : public Stream {
public:
    explicit FdStream(int fd) : fd_(fd) {}
    bool ReadExact(void *buf, size_t n) override
    {
        auto *p = static_cast<uint8_t *>(buf);
        while (n > 0) {
            // recv may deliver fewer bytes than asked, so the loop goes on until n have arrived.
            // The receive time-out from SetTimeouts covers each recv alone and starts afresh with
            // every piece.
            const ssize_t r = ::recv(fd_, p, n, 0);
            // Zero means that the peer closed, and a time-out comes back as -1 with EAGAIN; both
            // end the read with false. Only an interrupted call is tried again. Bytes already
            // received stay in buf, which the caller must not use after false.
            if (r <= 0) {
                if (r < 0 && errno == EINTR) {
                    continue;
                }
                return false;
            }
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool WriteAll(const void *buf, size_t n) override
    {
        const auto *p = static_cast<const uint8_t *>(buf);
        while (n > 0) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE.
            const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (w <= 0) {
                if (w < 0 && errno == EINTR) {
                    continue;
                }
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

private:
    int fd_;
};

// The stream of a TLS connection, with the SSL object borrowed from Loop, which frees it after
// Serve.
class SslStream : public Stream {
public:
    explicit SslStream(SSL *ssl) : ssl_(ssl) {}
    bool ReadExact(void *buf, size_t n) override
    {
        auto *p = static_cast<uint8_t *>(buf);
        while (n > 0) {
            // One SSL_read returns at most the data of one record, so a frame split over several
            // records takes several rounds.
            const int r = SSL_read(ssl_, p, static_cast<int>(n));
            if (r <= 0) {
                return false;
            }
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // One SSL_write per call: each call becomes its own record(s).
    bool WriteAll(const void *buf, size_t n) override
    {
        // SSL_write must not be called with a length of 0, so an empty write succeeds without it.
        // Partial writes are not enabled on the context, so a successful call has taken all n
        // bytes.
        return n == 0 || SSL_write(ssl_, buf, static_cast<int>(n)) == static_cast<int>(n);
    }

private:
    SSL *ssl_;
};

// The caller owns the returned context. On failure the half-built one is freed here, which is
// harmless when SSL_CTX_new itself gave null.
SSL_CTX *NewListenerContext(const PkiFiles &pki, std::string *error)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    // Equal lower and upper bounds leave TLS 1.3 as the single version offered. The certificate is
    // loaded before the key, so that the key can be checked against it.
    const bool ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                    SSL_CTX_use_certificate_chain_file(ctx, pki.agentServerCert.c_str()) == 1 &&
                    SSL_CTX_use_PrivateKey_file(ctx, pki.agentServerKey.c_str(), SSL_FILETYPE_PEM) == 1 &&
                    SSL_CTX_check_private_key(ctx) == 1 &&
                    SSL_CTX_load_verify_locations(ctx, pki.clientCaCert.c_str(), nullptr) == 1;
    if (!ok) {
        *error = "cannot set up the agent's TLS context from " + pki.dir;
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // Mutual TLS: a host without a certificate from the client CA is refused.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return ctx;
}

// Bounds each blocking read and write on the socket, those made inside OpenSSL included. A value
// of 0 ms would mean no limit at all.
void SetTimeouts(int fd, int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // The rest after whole seconds, in microseconds: 2500 ms becomes 2 s and 500000 us.
    tv.tv_usec = (ms % 1000) * 1000;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Frames go out as a prefix and a body; without this each small reply
    // waits for the peer's delayed acknowledgement.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

Server::Server(SimConfig config) : agent_(std::make_unique<Agent>(std::move(config))) {}

// The thread uses serverCtx_ for each new connection, so it must have ended before the context is
// freed.
Server::~Server()
{
    Stop();
    SSL_CTX_free(static_cast<SSL_CTX *>(serverCtx_));
}

bool Server::Start(uint16_t port, bool tls, int idleMs, std::string *error)
{
    tls_ = tls;
    if (!agent_->LoadSecrets(error)) {
        return false;
    }
    if (tls) {
        serverCtx_ = NewListenerContext(agent_->config().pki, error);
        if (serverCtx_ == nullptr) {
            return false;
        }
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        *error = "socket failed";
        return false;
    }
    const int one = 1;
    (void)::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    port_ = ntohs(addr.sin_port);
    running_ = true;
    thread_ = std::thread([this, idleMs] { Loop(idleMs); });
    return true;
}

void Server::Loop(int idleMs)
{
    // A client that hangs up makes the TLS writes of a connection hit a
    // closed socket: block SIGPIPE here (the connections' threads inherit
    // the mask) so they fail with EPIPE instead of killing the process the
    // simulator runs in (a test, or a host's own program).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    {
        std::lock_guard<std::mutex> lock(servedMu_);
        lastActive_ = std::chrono::steady_clock::now();
    }
    const size_t bound = std::max<uint32_t>(agent_->config().maxConnections, 1);
    uint64_t conn = 0;
    while (!stop_.load()) {
        const size_t open = ReapFinished();
        if (open >= bound) {
            // Full: the next client waits in the listen queue until one ends.
            std::unique_lock<std::mutex> lock(servedMu_);
            servedCv_.wait_for(lock, std::chrono::milliseconds(20));
            continue;
        }
        pollfd p{listenFd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 20);
        if (ready <= 0) {
            std::lock_guard<std::mutex> lock(servedMu_);
            if (idleMs > 0 && workers_.empty() &&
                std::chrono::steady_clock::now() - lastActive_ > std::chrono::milliseconds(idleMs)) {
                break;
            }
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++conn;
        SetTimeouts(fd, agent_->config().ioTimeoutMs);
        std::lock_guard<std::mutex> lock(servedMu_);
        lastActive_ = std::chrono::steady_clock::now();
        Worker &w = workers_.emplace_back();
        w.fd = fd;
        try {
            w.thread = std::thread([this, &w, fd, conn] { ServeConnection(&w, fd, conn); });
        } catch (const std::system_error &) {
            // No thread to be had: refuse this client, keep serving the rest.
            ::close(fd);
            workers_.pop_back();
        }
    }
    ::close(listenFd_);
    listenFd_ = -1;
    EndAll();
    running_ = false;
    servedCv_.notify_all();
}

void Server::ServeConnection(Worker *w, int fd, uint64_t conn)
{
    if (tls_) {
        SSL *ssl = SSL_new(static_cast<SSL_CTX *>(serverCtx_));
        if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
            SslStream stream(ssl);
            agent_->Serve(stream, conn);
            (void)SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
    } else {
        FdStream stream(fd);
        agent_->Serve(stream, conn);
    }
    {
        // fd leaves the list before it is closed, so that EndAll never
        // shuts down a number the system has handed out again.
        std::lock_guard<std::mutex> lock(servedMu_);
        w->fd = -1;
        w->done = true;
        ++served_;
        lastActive_ = std::chrono::steady_clock::now();
    }
    ::close(fd);
    servedCv_.notify_all();
}

size_t Server::ReapFinished()
{
    std::list<Worker> finished;
    size_t open = 0;
    {
        std::lock_guard<std::mutex> lock(servedMu_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            const auto next = std::next(it);
            if (it->done) {
                finished.splice(finished.end(), workers_, it);
            }
            it = next;
        }
        open = workers_.size();
    }
    for (Worker &w : finished) {
        w.thread.join();
    }
    return open;
}

void Server::EndAll()
{
    {
        // A connection blocked in a read wakes at once instead of at its
        // time-out; its thread then closes the socket itself.
        std::lock_guard<std::mutex> lock(servedMu_);
        for (Worker &w : workers_) {
            if (w.fd >= 0) {
                (void)::shutdown(w.fd, SHUT_RDWR);
            }
        }
    }
    // Threads that are done no longer touch the list: join them all.
    std::list<Worker> all;
    {
        std::lock_guard<std::mutex> lock(servedMu_);
        all.splice(all.end(), workers_);
    }
    for (Worker &w : all) {
        w.thread.join();
    }
}

void Server::Wait()
{
    // A thread that was never started or is already joined is not joinable, so Wait and Stop can
    // be repeated, and can follow a failed Start.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Server::Stop()
{
    stop_ = true;
    Wait();
}

std::vector<FrameRecord> Server::Records() const
{
    return agent_->Records();
}

std::vector<DieEntry> Server::Entries(uint32_t die) const
{
    return agent_->Entries(die);
}

std::array<uint8_t, 20> Server::DieId(uint32_t die) const
{
    return agent_->DieId(die);
}

size_t Server::Open() const
{
    std::lock_guard<std::mutex> lock(servedMu_);
    size_t open = 0;
    for (const Worker &w : workers_) {
        open += w.done ? 0 : 1;
    }
    return open;
}

uint64_t Server::Connections() const
{
    std::lock_guard<std::mutex> lock(servedMu_);
    return served_;
}

// The wait also ends when the loop has stopped, so that a caller need not sit out the time-out for
// connections that cannot come. The count is then tested once more: with n = 3, two served and the
// loop ended, the result is false.
bool Server::WaitServed(uint64_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(servedMu_);
    return servedCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return served_ >= n || !running_.load();
    }) && served_ >= n;
}

void Server::SetKnobs(const Knobs &knobs)
{
    agent_->SetKnobs(knobs);
}

void Server::ClearRecords()
{
    agent_->ClearRecords();
}

}  // namespace kestrel::agentsim
