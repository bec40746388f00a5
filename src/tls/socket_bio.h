// The socket BIO every agent connection runs its TLS over, and the plain
// socket writes of the framing: writes use send(MSG_NOSIGNAL), so a peer
// that closed early gives EPIPE instead of a SIGPIPE that would kill the
// host (whose signal handling a library may not change). Other folders may
// include this header.
#ifndef KESTREL_SRC_TLS_SOCKET_BIO_H
#define KESTREL_SRC_TLS_SOCKET_BIO_H

#include <cstddef>
#include <sys/types.h>

#include <openssl/bio.h>

namespace kestrel::tls {

// NewSocketBio returns a BIO reading and writing fd (which it does not
// close), or null.
[[nodiscard]] BIO *NewSocketBio(int fd) noexcept;

// SendAll writes n bytes to a connected socket with MSG_NOSIGNAL, resuming
// short and interrupted writes; false on any other failure or a timeout.
[[nodiscard]] bool SendAll(int fd, const void *p, size_t n) noexcept;

// RecvAll reads exactly n bytes, resuming short and interrupted reads;
// false at end of stream, on an error or a timeout.
[[nodiscard]] bool RecvAll(int fd, void *p, size_t n) noexcept;

}  // namespace kestrel::tls

#endif  // KESTREL_SRC_TLS_SOCKET_BIO_H
