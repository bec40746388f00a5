// LoopbackServer: a TLS 1.3 (or plain TCP) server on 127.0.0.1 with a port
// chosen by the system, that authenticates its clients by certificate and
// hands each accepted connection to a handler. Handlers speak the 4-byte
// length frame themselves and may misbehave on purpose: split a frame into
// several records or segments, close halfway, send bad lengths, stall.
// The server stops when destroyed and after maxLifetime at the latest;
// every socket has 10 s time-outs. The agent simulator grows from this.
// Construction returns once the server thread waits in its accept loop,
// where it allocates nothing: a test may then fork a client child without
// the child inheriting an allocator lock held by that thread (the address
// sanitizer's allocator is not fork-safe).
#ifndef KESTREL_TESTS_SUPPORT_TLS_SERVER_H
#define KESTREL_TESTS_SUPPORT_TLS_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace kestrel::testing {

using Bytes = std::vector<uint8_t>;

struct ServerOptions {
    bool tls = true;
    std::string certFile;      // leaf first, then any intermediates
    std::string keyFile;       // PEM private key
    std::string clientCaFile;  // trusted issuers of client certificates
    bool requireClientCert = true;
    std::string cipherSuites;  // empty: OpenSSL's TLS 1.3 default
    std::chrono::milliseconds maxLifetime{60000};
};

// One accepted connection, server side. Used by one handler thread.
class PeerStream {
public:
    PeerStream(int fd, SSL *ssl, const std::atomic<bool> &stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}

    // WriteRaw hands bytes to one SSL_write (one record) or one send.
    bool WriteRaw(const void *p, size_t n);
    bool WriteRaw(const Bytes &b) { return WriteRaw(b.data(), b.size()); }
    bool ReadExact(void *p, size_t n);
    // ReadFrame reads one frame of at most maxLen body bytes.
    std::optional<Bytes> ReadFrame(uint32_t maxLen = 1u << 30);
    // WriteFrame writes prefix and body; with cuts, each listed offset into
    // prefix+body starts a new write (a new record or segment), with a
    // short pause between plain segments so they arrive apart.
    bool WriteFrame(const Bytes &body, const std::vector<size_t> &cuts = {});
    // WritePrefix writes just a length prefix.
    bool WritePrefix(uint32_t len);
    // Stall waits for d or until the server stops.
    void Stall(std::chrono::milliseconds d) const;
    // Close ends the connection now (with close_notify for TLS).
    void Close();
    // Abort resets the connection without close_notify.
    void Abort();

    int fd() const { return fd_; }
    SSL *ssl() const { return ssl_; }
    // The subject CN of the client certificate, empty for plain TCP.
    std::string PeerCn() const;

private:
    int fd_;
    SSL *ssl_;
    const std::atomic<bool> &stopping_;
    bool closed_ = false;
};

class LoopbackServer {
public:
    using Handler = std::function<void(PeerStream &)>;

    LoopbackServer(ServerOptions options, Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    uint16_t port() const { return port_; }
    // The server's address in network order, as ConnectServer takes it.
    sockaddr_in address() const;
    // Connections whose handshake completed / failed so far.
    int handshakes() const { return handshakes_.load(); }
    int failedHandshakes() const { return failedHandshakes_.load(); }
    // Connections whose socket the server has closed so far: after that
    // the client's side sees the server gone.
    int closed() const { return closed_.load(); }
    // Stop ends the accept loop and waits for the running handler.
    void Stop();

private:
    void Run();
    void Serve(int fd);

    ServerOptions options_;
    Handler handler_;
    SSL_CTX *ctx_ = nullptr;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0};
    std::atomic<int> failedHandshakes_{0};
    std::atomic<int> closed_{0};
    std::atomic<bool> idle_{false};  // the accept loop has run once
    std::thread thread_;
};

// Frame returns the 4-byte big-endian prefix followed by body.
Bytes Frame(const Bytes &body);

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_TLS_SERVER_H
