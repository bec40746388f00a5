// The host function table that seed registration and deletion hand to the
// device tools, bound to the TLS connection to the agent.
#include "log/guard.h"
#include "seedclient/agent_transport.h"

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "kestrel/log.h"
#include "kestrel/status.h"
#include "tls/socket_bio.h"

namespace kestrel::seedclient {

void AgentWriteLog(uint32_t level, const char *text)
{
    if (text == nullptr) {
        return;
    }
    const int mapped = level == KESTREL_LOG_CRITICAL || level == KESTREL_LOG_ERROR || level == KESTREL_LOG_WARN ||
                               level == KESTREL_LOG_DEBUG
                           ? static_cast<int>(level)
                           : KESTREL_LOG_INFO;
    // The line may hold '%': it is text, not a format.
    RecordLogString(mapped, text);
}

int AgentRecvData(void *ctx, void *buffer, uint32_t length)
{
    // No connection object (a plain TCP connection has none): refuse
    // rather than hand SSL_read a null pointer.
    KESTREL_LOG_ENSURE(ctx != nullptr && (buffer != nullptr || length == 0), KESTREL_ERR_PEER_RECV,
                       "Osprey receive authentication request from plover failed, msgLen = %d.\n", -1);
    auto *ssl = static_cast<SSL *>(ctx);
    // One deadline for the whole request, however the agent drips it.
    const tls::FrameScope scope(ssl, SO_RCVTIMEO);
    auto *p = static_cast<uint8_t *>(buffer);
    uint32_t got = 0;
    while (got < length) {
        const uint32_t want = length - got;
        const int n = SSL_read(ssl, p + got, want > INT32_MAX ? INT32_MAX : static_cast<int>(want));
        if (n <= 0) {
            LogMsg(KESTREL_LOG_ERROR, "Osprey receive authentication request from plover failed, msgLen = %d.\n", n);
            ERR_clear_error();
            return KESTREL_ERR_PEER_RECV;
        }
        got += static_cast<uint32_t>(n);
    }
    return KESTREL_OK;
}

int AgentSendData(void *ctx, const void *data, uint32_t length)
{
    KESTREL_LOG_ENSURE(ctx != nullptr && data != nullptr && length != 0 && length <= INT32_MAX, KESTREL_ERR_PEER_SEND,
                       "Osprey send authentication response msgLen to plover failed, msgLen = %d.\n", -1);
    const tls::FrameScope scope(static_cast<SSL *>(ctx), SO_SNDTIMEO);
    const int n = SSL_write(static_cast<SSL *>(ctx), data, static_cast<int>(length));
    if (n <= 0) {
        LogMsg(KESTREL_LOG_ERROR, "Osprey send authentication response msgLen to plover failed, msgLen = %d.\n", n);
        ERR_clear_error();
        return KESTREL_ERR_PEER_SEND;
    }
    return KESTREL_OK;
}

OrxProcFunc AgentFuncs() noexcept
{
    return OrxProcFunc{&AgentWriteLog, &AgentRecvData, &AgentSendData};
}

}  // namespace kestrel::seedclient
