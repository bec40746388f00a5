// The socket BIO every agent connection runs its TLS over, and the plain
// socket writes of the framing: writes use send(MSG_NOSIGNAL), so a peer
// that closed early gives EPIPE instead of a SIGPIPE that would kill the
// host (whose signal handling a library may not change).
//
// Waiting: every read and write waits in poll(2) for the time that is left
// of one deadline, kept across EINTR. The socket's own SO_RCVTIMEO and
// SO_SNDTIMEO say how long; they are not left to the kernel, which restarts
// the full time-out after every caught signal, so a host with a periodic
// timer would wait for a silent peer for ever. A frame (length and body)
// runs under one deadline: a peer that drips bytes cannot stretch it.
// Other folders may include this header.
#ifndef KESTREL_SRC_TLS_SOCKET_BIO_H
#define KESTREL_SRC_TLS_SOCKET_BIO_H

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace kestrel::tls {

// Deadline is a point on the monotonic clock; an unset one never expires.
struct Deadline {
    bool set = false;
    int64_t atNs = 0;
};

// DeadlineOf gives now plus the socket's time-out for option (SO_RCVTIMEO
// or SO_SNDTIMEO); unset when the socket has none.
[[nodiscard]] Deadline DeadlineOf(int fd, int option) noexcept;

// NewSocketBio returns a BIO reading and writing fd (which it does not
// close), or null. Without a frame deadline each read or write waits for
// the socket's own time-out, counted from its start.
[[nodiscard]] BIO *NewSocketBio(int fd) noexcept;

// FrameScope puts every read and write of ssl's socket BIO under one
// deadline for its lifetime: now plus the socket's time-out for option.
// Without a socket BIO of ours it does nothing. One thread per connection.
class FrameScope {
public:
    FrameScope(SSL *ssl, int option) noexcept;
    ~FrameScope();
    FrameScope(const FrameScope &) = delete;
    FrameScope &operator=(const FrameScope &) = delete;

private:
    BIO *bio_ = nullptr;
};

// SendAll writes n bytes to a connected socket with MSG_NOSIGNAL, resuming
// short and interrupted writes; false on any other failure or when the
// deadline passes (errno EAGAIN).
[[nodiscard]] bool SendAll(int fd, const void *p, size_t n, Deadline deadline) noexcept;

// RecvAll reads exactly n bytes, resuming short and interrupted reads;
// false at end of stream, on an error or when the deadline passes.
[[nodiscard]] bool RecvAll(int fd, void *p, size_t n, Deadline deadline) noexcept;

// ConnectWithin connects fd like connect(2); an interrupted connect is
// waited for until the socket's send time-out, as the kernel would have.
[[nodiscard]] bool ConnectWithin(int fd, const sockaddr_in &addr) noexcept;

}  // namespace kestrel::tls

#endif  // KESTREL_SRC_TLS_SOCKET_BIO_H
