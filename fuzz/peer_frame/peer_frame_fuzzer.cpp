// Feeds arbitrary bytes as a peer's stream and reads frames from it until
// a read fails. Every frame read must be 4 to 4096 bytes and equal to the
// bytes behind its prefix; a failure must leave the output empty and be
// one of the receive codes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrel/tls.h"
#include "kestrel/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr uint32_t kMax = 4096;
    if (size > 65536) {
        return 0;  // stays within one socket buffer, so one write suffices
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        std::abort();
    }
    int sndbuf = 1 << 20;
    (void)setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (size != 0 && write(fds[0], data, size) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    (void)shutdown(fds[0], SHUT_WR);
    PeerConnection conn{&fds[1], false, nullptr};
    size_t at = 0;
    for (;;) {
        ByteBuf msg{};
        const int32_t rc = RecvMsgFromPeer(&conn, &msg, kMax);
        if (rc != KESTREL_OK) {
            if (msg.data != nullptr || msg.len != 0 ||
                (rc != KESTREL_ERR_PEER_RECV && rc != KESTREL_TLS_ERR_MSG_LEN && rc != KESTREL_ERR_ALLOC)) {
                std::abort();
            }
            break;
        }
        if (msg.len < 4 || msg.len > kMax || at + 4 + msg.len > size ||
            std::memcmp(msg.data, data + at + 4, msg.len) != 0) {
            std::abort();
        }
        at += 4 + msg.len;
        FreeBytes(&msg);
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
