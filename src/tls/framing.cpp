// Frames on a plain or TLS stream: a 4-byte big-endian body length, then
// the body. Both directions loop until every byte has moved, because a
// stream may cut a frame anywhere: a socket at any byte, TLS at every
// record the peer chose to write.

#include <cerrno>
#include <climits>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/cursor.h"
#include "kestrel/log.h"
#include "kestrel/tls.h"
#include "kestrel/util.h"
#include "log/guard.h"
#include "tls/socket_bio.h"

namespace kestrel::tls {

namespace {

constexpr uint32_t kMinBodyLen = 4;

[[nodiscard]] bool Usable(const PeerConnection *conn) noexcept
{
    return conn != nullptr && conn->socketFd != nullptr && *conn->socketFd >= 0 &&
           (!conn->isTls || conn->ssl != nullptr);
}

// "No error" of the TLS engine: WANT_READ/WANT_WRITE only mean "call again".
[[nodiscard]] bool Retryable(SSL *ssl, int ret) noexcept
{
    const int err = SSL_get_error(ssl, ret);
    return err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

[[nodiscard]] bool WriteAll(const PeerConnection &conn, const uint8_t *p, size_t n, Deadline deadline) noexcept
{
    if (!conn.isTls) {
        return SendAll(*conn.socketFd, p, n, deadline);
    }
    while (n != 0) {
        const int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
        ERR_clear_error();
        const int w = SSL_write(conn.ssl, p, chunk);
        if (w <= 0) {
            if (Retryable(conn.ssl, w)) {
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

[[nodiscard]] bool ReadAll(const PeerConnection &conn, uint8_t *p, size_t n, Deadline deadline) noexcept
{
    if (!conn.isTls) {
        return RecvAll(*conn.socketFd, p, n, deadline);
    }
    while (n != 0) {
        const int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
        ERR_clear_error();
        const int r = SSL_read(conn.ssl, p, chunk);
        if (r <= 0) {
            if (Retryable(conn.ssl, r)) {
                continue;
            }
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

}  // namespace kestrel::tls

extern "C" {

int32_t SendMsgToPeer(const PeerConnection *conn, const ByteBuf *msg)
{
    using namespace kestrel::tls;
    KESTREL_LOG_ENSURE(Usable(conn) && msg != nullptr && (msg->data != nullptr || msg->len == 0), KESTREL_ERR_PEER_SEND,
                       "Send msg param is invalid.");
    // An empty body is no frame: the peer refuses bodies under 4 bytes.
    KESTREL_LOG_ENSURE(msg->len != 0, KESTREL_ERR_PEER_SEND, "Send msg param is invalid.");
    uint8_t prefix[4];
    kestrel::ByteWriter w(prefix);
    (void)w.WriteU32Be(msg->len);
    // One deadline for the whole frame (plain: passed down; TLS: held by
    // the connection's socket BIO while the scope lives).
    const Deadline deadline = DeadlineOf(*conn->socketFd, SO_SNDTIMEO);
    const FrameScope scope(conn->isTls ? conn->ssl : nullptr, SO_SNDTIMEO);
    KESTREL_LOG_ENSURE(WriteAll(*conn, prefix, sizeof prefix, deadline), KESTREL_ERR_PEER_SEND,
                       "Send msg len failed, errno = %d.", errno);
    KESTREL_LOG_ENSURE(WriteAll(*conn, msg->data, msg->len, deadline), KESTREL_ERR_PEER_SEND,
                       "Send msg failed, errno = %d.", errno);
    return KESTREL_OK;
}

int32_t RecvMsgFromPeer(const PeerConnection *conn, ByteBuf *msg, uint32_t maxLen)
{
    using namespace kestrel::tls;
    KESTREL_LOG_ENSURE(Usable(conn), KESTREL_ERR_PEER_RECV, "Receive msg param is invalid.");
    // Refused before reading, so an unusable output does not eat a frame.
    KESTREL_LOG_ENSURE(msg != nullptr && msg->data == nullptr, KESTREL_ERR_ALLOC, "Receive msg param is invalid.");
    uint8_t prefix[4] = {};
    const Deadline deadline = DeadlineOf(*conn->socketFd, SO_RCVTIMEO);
    const FrameScope scope(conn->isTls ? conn->ssl : nullptr, SO_RCVTIMEO);
    KESTREL_LOG_ENSURE(ReadAll(*conn, prefix, sizeof prefix, deadline), KESTREL_ERR_PEER_RECV,
                       "Receive msg len failed, errno = %d.", errno);
    uint32_t len = 0;
    kestrel::ByteReader r(prefix);
    (void)r.ReadU32Be(&len);
    KESTREL_LOG_ENSURE(len >= kMinBodyLen && len <= maxLen, KESTREL_TLS_ERR_MSG_LEN,
                       "Receive msg len is invalid, len = %d.", static_cast<int>(len));
    if (!MallocBytes(msg, len)) {
        return KESTREL_ERR_ALLOC;
    }
    if (!ReadAll(*conn, msg->data, len, deadline)) {
        LogMsg(KESTREL_LOG_ERROR, "Receive msg failed, errno = %d.", errno);
        // Bodies carry keys and TLS records: wipe what arrived.
        SecureFreeBytes(msg);
        return KESTREL_ERR_PEER_RECV;
    }
    return KESTREL_OK;
}

}  // extern "C"
