// A minimal socket BIO: OpenSSL's own socket BIO writes with write(2),
// which raises SIGPIPE on a closed connection, and waits in the kernel's
// time-out, which every caught signal starts again.

#include "tls/socket_bio.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <new>

#include <openssl/bio.h>

namespace kestrel::tls {

namespace {

// A control command of this BIO alone: set (ptr to a Deadline) or clear
// (null ptr) the frame deadline.
constexpr int kCtrlFrameDeadline = 0x4B01;

// Monotonic, so that setting the wall clock neither shortens nor extends a wait. The cast comes
// before the multiplication, which could overflow a 32-bit time_t.
[[nodiscard]] int64_t NowNs() noexcept
{
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// WaitFor polls fd for events until the deadline; false with errno EAGAIN
// when it passed, or with poll's errno.
[[nodiscard]] bool WaitFor(int fd, short events, Deadline deadline) noexcept
{
    for (;;) {
        int timeoutMs = -1;
        if (deadline.set) {
            const int64_t left = deadline.atNs - NowNs();
            if (left <= 0) {
                errno = EAGAIN;
                return false;
            }
            // Rounds up: 1,500,000 ns left gives 2 ms, and 1 ns gives 1 ms. Rounding down would
            // make the last fraction a zero time-out and spin the loop until the deadline.
            const int64_t ms = (left + 999999) / 1000000;
            // A longer wait is cut to INT_MAX; when poll then returns 0, the loop waits again for
            // the rest.
            timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r > 0) {
            return true;  // ready, or an error/hang-up the next call reports
        }
        if (r < 0 && errno != EINTR) {
            return false;
        }
        // Interrupted or woken early: wait again for what is left.
    }
}

// The state behind a BIO, owned by it through its data pointer. While frame is unset, each read or
// write works out a deadline of its own.
struct Sock {
    int fd = -1;
    Deadline frame;
};

[[nodiscard]] Sock *SockOf(BIO *bio) noexcept
{
    return static_cast<Sock *>(BIO_get_data(bio));
}

// A frame deadline wins even once it has passed, so late calls fail instead of starting a new full
// wait. With 5 s for a frame and 3 s used, the next read gets 2 s.
[[nodiscard]] Deadline CallDeadline(const Sock &s, int option) noexcept
{
    return s.frame.set ? s.frame : DeadlineOf(s.fd, option);
}

// Reports what the kernel took in one send, which may be less than len; OpenSSL comes back with
// the rest. The deadline is fixed before the loop, so repeated attempts share it.
int SockWrite(BIO *bio, const char *data, size_t len, size_t *written)
{
    BIO_clear_retry_flags(bio);
    Sock *s = SockOf(bio);
    if (s == nullptr) {
        return 0;
    }
    const Deadline deadline = CallDeadline(*s, SO_SNDTIMEO);
    for (;;) {
        if (!WaitFor(s->fd, POLLOUT, deadline)) {
            return 0;  // a time-out is a failure, not a reason to retry
        }
        // MSG_DONTWAIT keeps a blocking descriptor from blocking here when poll's answer no longer
        // holds; the resulting EAGAIN leads back to WaitFor under the same deadline.
        const ssize_t n = ::send(s->fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            *written = static_cast<size_t>(n);
            return 1;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return 0;
        }
    }
}

int SockRead(BIO *bio, char *data, size_t len, size_t *readBytes)
{
    BIO_clear_retry_flags(bio);
    Sock *s = SockOf(bio);
    if (s == nullptr) {
        return 0;
    }
    const Deadline deadline = CallDeadline(*s, SO_RCVTIMEO);
    for (;;) {
        if (!WaitFor(s->fd, POLLIN, deadline)) {
            return 0;
        }
        const ssize_t n = ::recv(s->fd, data, len, MSG_DONTWAIT);
        if (n > 0) {
            *readBytes = static_cast<size_t>(n);
            return 1;
        }
        if (n == 0) {
            // Kept for BIO_CTRL_EOF, by which OpenSSL learns that the stream ended.
            // BIO_clear_retry_flags leaves this flag alone, so later calls do not lose it.
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
            return 0;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return 0;
        }
    }
}

long SockCtrl(BIO *bio, int cmd, long, void *ptr)
{
    Sock *s = SockOf(bio);
    if (s == nullptr) {
        return 0;
    }
    switch (cmd) {
    case BIO_C_GET_FD:
        if (ptr != nullptr) {
            *static_cast<int *>(ptr) = s->fd;
        }
        return s->fd;
    // Nothing is buffered here, but the answer must be 1: OpenSSL flushes during the handshake and
    // takes 0 or less as a failure.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case kCtrlFrameDeadline:
        s->frame = ptr != nullptr ? *static_cast<const Deadline *>(ptr) : Deadline{};
        return 1;
    default:
        return 0;
    }
}

int SockCreate(BIO *bio)
{
    BIO_set_data(bio, nullptr);
    return 1;
}

// Deletes the Sock but leaves the descriptor open for its owner.
int SockDestroy(BIO *bio)
{
    if (bio == nullptr) {
        return 0;
    }
    delete SockOf(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

// The method's type, so FrameScope can tell a BIO of ours.
[[nodiscard]] int MethodType() noexcept
{
    // The descriptor bit lets SSL_get_fd find this BIO and ask it for BIO_C_GET_FD. The static
    // gives every BIO the same type, which FrameScope's comparison depends on.
    static const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
    return type;
}

BIO_METHOD *Method() noexcept
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(MethodType(), "kestrel socket");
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

Deadline DeadlineOf(int fd, int option) noexcept
{
    timeval tv{};
    socklen_t len = sizeof tv;
    // A zero timeval means that the socket has no time-out. It must give an unset deadline, since
    // now plus zero would expire at once.
    if (::getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0 || (tv.tv_sec == 0 && tv.tv_usec == 0)) {
        return Deadline{};
    }
    return Deadline{true, NowNs() + static_cast<int64_t>(tv.tv_sec) * 1000000000 + int64_t{tv.tv_usec} * 1000};
}

BIO *NewSocketBio(int fd) noexcept
{
    BIO_METHOD *m = Method();
    if (m == nullptr || fd < 0) {
        return nullptr;
    }
    auto *s = new (std::nothrow) Sock;
    if (s == nullptr) {
        return nullptr;
    }
    s->fd = fd;
    BIO *bio = BIO_new(m);
    if (bio == nullptr) {
        delete s;
        return nullptr;
    }
    // Must follow BIO_new, whose call of SockCreate sets the data to null. From here on freeing
    // the BIO deletes the Sock; before this point a failure has to delete it by hand.
    BIO_set_data(bio, s);
    BIO_set_init(bio, 1);
    return bio;
}

FrameScope::FrameScope(SSL *ssl, int option) noexcept
{
    BIO *bio = ssl == nullptr ? nullptr : SSL_get_rbio(ssl);
    if (bio == nullptr || BIO_method_type(bio) != MethodType()) {
        return;
    }
    Sock *s = SockOf(bio);
    if (s == nullptr) {
        return;
    }
    Deadline d = DeadlineOf(s->fd, option);
    if (!d.set) {
        return;
    }
    (void)BIO_ctrl(bio, kCtrlFrameDeadline, 0, &d);
    // Set only once a deadline is installed, so the destructor leaves other BIOs alone. The
    // pointer is borrowed: ssl must keep this BIO until the scope ends.
    bio_ = bio;
}

FrameScope::~FrameScope()
{
    if (bio_ != nullptr) {
        (void)BIO_ctrl(bio_, kCtrlFrameDeadline, 0, nullptr);
    }
}

bool SendAll(int fd, const void *p, size_t n, Deadline deadline) noexcept
{
    const auto *c = static_cast<const uint8_t *>(p);
    while (n != 0) {
        if (!WaitFor(fd, POLLOUT, deadline)) {
            return false;
        }
        const ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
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

bool RecvAll(int fd, void *p, size_t n, Deadline deadline) noexcept
{
    auto *c = static_cast<uint8_t *>(p);
    while (n != 0) {
        if (!WaitFor(fd, POLLIN, deadline)) {
            return false;
        }
        const ssize_t r = ::recv(fd, c, n, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        // Zero means the peer closed before all n bytes came; recv sets no errno for it, and the
        // bytes already received stay in p.
        if (r <= 0) {
            return false;
        }
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool ConnectWithin(int fd, const sockaddr_in &addr) noexcept
{
    const Deadline deadline = DeadlineOf(fd, SO_SNDTIMEO);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        return true;
    }
    if (errno != EINTR) {
        return false;
    }
    // The connection goes on in the kernel; wait for its outcome.
    if (!WaitFor(fd, POLLOUT, deadline)) {
        if (errno == EAGAIN) {
            errno = ETIMEDOUT;
        }
        return false;
    }
    // poll also reports a failed connection as ready, so the outcome, such as ECONNREFUSED, has to
    // be read from SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return false;
    }
    if (err != 0) {
        errno = err;
        return false;
    }
    return true;
}

}  // namespace kestrel::tls
