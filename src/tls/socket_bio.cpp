// A minimal socket BIO: OpenSSL's own socket BIO writes with write(2),
// which raises SIGPIPE on a closed connection.

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <sys/socket.h>

#include <openssl/bio.h>

#include "tls/socket_bio.h"

namespace kestrel::tls {

namespace {

// Moves bytes between a connected socket and either OpenSSL or the framing code. NewSocketBio
// stores the descriptor number itself in the BIO's data slot, and the callbacks get it back
// through FdOf. SendAll and RecvAll bypass the BIO and loop until the full count has moved, while
// the callbacks may move less and report how much.
[[nodiscard]] int FdOf(BIO *bio) noexcept
{
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int SockWrite(BIO *bio, const char *data, size_t len, size_t *written)
{
    // The retry flags are cleared and not set again, so SSL_get_error reports a failed send as an
    // error, not as WANT_WRITE, and the framing loop ends.
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::send(FdOf(bio), data, len, MSG_NOSIGNAL);
        if (n >= 0) {
            *written = static_cast<size_t>(n);
            return 1;
        }
        if (errno != EINTR) {
            // EAGAIN here is the send time-out of a blocking socket: a
            // failure, not a reason to retry.
            return 0;
        }
    }
}

int SockRead(BIO *bio, char *data, size_t len, size_t *readBytes)
{
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::recv(FdOf(bio), data, len, 0);
        if (n > 0) {
            *readBytes = static_cast<size_t>(n);
            return 1;
        }
        if (n == 0) {
            // The flag outlasts this call and lets SockCtrl answer a later BIO_CTRL_EOF query.
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
            return 0;
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

long SockCtrl(BIO *bio, int cmd, long, void *ptr)
{
    switch (cmd) {
    case BIO_C_GET_FD:
        if (ptr != nullptr) {
            *static_cast<int *>(ptr) = FdOf(bio);
        }
        return FdOf(bio);
    // Nothing is buffered here, but the handshake flushes its BIO and would fail on 0.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
        return 0;
    }
}

int SockCreate(BIO *bio)
{
    // A data slot left null would read back as descriptor 0, which is a valid one.
    BIO_set_data(bio, reinterpret_cast<void *>(intptr_t{-1}));
    return 1;
}

int SockDestroy(BIO *bio)
{
    return bio != nullptr ? 1 : 0;
}

BIO_METHOD *Method() noexcept
{
    static BIO_METHOD *method = [] {
        // The descriptor type bit lets SSL_get_fd find this BIO, which then asks SockCtrl for the
        // number.
        BIO_METHOD *m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kestrel socket");
        if (m != nullptr) {
            (void)BIO_meth_set_write_ex(m, SockWrite);
            (void)BIO_meth_set_read_ex(m, SockRead);
            (void)BIO_meth_set_ctrl(m, SockCtrl);
            (void)BIO_meth_set_create(m, SockCreate);
            (void)BIO_meth_set_destroy(m, SockDestroy);
        }
        return m;
    }();
    return method;
}

}  // namespace

BIO *NewSocketBio(int fd) noexcept
{
    BIO_METHOD *m = Method();
    if (m == nullptr || fd < 0) {
        return nullptr;
    }
    BIO *bio = BIO_new(m);
    if (bio == nullptr) {
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    // OpenSSL refuses reads and writes on a BIO until init is set, so the descriptor goes in
    // first.
    BIO_set_init(bio, 1);
    return bio;
}

bool SendAll(int fd, const void *p, size_t n) noexcept
{
    const auto *c = static_cast<const uint8_t *>(p);
    while (n != 0) {
        const ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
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

bool RecvAll(int fd, void *p, size_t n) noexcept
{
    auto *c = static_cast<uint8_t *>(p);
    while (n != 0) {
        const ssize_t r = ::recv(fd, c, n, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // On failure, bytes already received stay in the buffer and their count is not reported.
        if (r <= 0) {
            return false;
        }
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace kestrel::tls
