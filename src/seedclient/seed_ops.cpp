// Seed registration and query: each call is one serialised exchange with
// the agent under the library-wide mutex, with the agent TLS context set
// up from the caller's configuration and released before it returns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include <cstring>

#include "base/fence.h"
#include "base/secret.h"
#include "kestrel/devtools.h"
#include "kestrel/keymgmt.h"
#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "log/guard.h"
#include "seedclient/agent_transport.h"
#include "seedclient/export_seed.h"
#include "seedclient/internal.h"

namespace kestrel::seedclient {

bool AgentAddress(const AgentConnConf &conf, sockaddr_in *addr)
{
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_port = htons(conf.serverPort);
    KESTREL_LOG_ENSURE(conf.serverIp != nullptr && inet_pton(AF_INET, conf.serverIp, &addr->sin_addr) == 1, false,
                       "Failed to format the input ip.");
    return true;
}

namespace {

[[nodiscard]] Status RegSeedLocked(const AgentConnConf &conf, const RegSeedInfo *seedInfo, const SecretInfo &secret)
{
    sockaddr_in addr{};
    if (!AgentAddress(conf, &addr)) {
        return KESTREL_SSL_CTX_FAILED;
    }
    // The registration speaks through TLS calls: a plain connection has no
    // TLS object to speak through, so refuse before anything is read.
    KESTREL_LOG_ENSURE(g_isTlsConn, KESTREL_SSL_CTX_FAILED, "Register seed needs a TLS connection to plover.");
    char psk[KESTREL_PSK_BUF_LEN] = {};
    ScopedWipe pskWipe(psk, sizeof psk);
    uint8_t pskHash[KESTREL_PSK_HASH_LEN] = {};
    int32_t r = GetPskInfo(secret.secretFile, secret.wkInfo, secret.wkInfoLen, psk, pskHash);
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "ObfRegSeed Call GetPskInfo fail. res = %d\n", r);
    ContextGuard context;
    if (InitGlobalSslCtx(&conf, true) != KESTREL_OK) {
        return KESTREL_SSL_CTX_FAILED;
    }
    context.Own();
    const UniquePtr<PeerConnection> conn(ConnectServer(addr));
    KESTREL_LOG_ENSURE(conn, KESTREL_SSL_CTX_FAILED, "Connect server fail.");
    OrxProcFunc funcs = AgentFuncs();
    // The dies get the whole PSK area: the text and its zero padding.
    pskInfo pskRecord{reinterpret_cast<uint8_t *>(psk), KESTREL_PSK_MAX_LEN, pskHash, KESTREL_PSK_HASH_LEN};
    // The same device settings as the deletion, default suites included.
    devSslConf dev = DeviceSslConf(conf);
    return RegSeed(conn->ssl, &funcs, &pskRecord, seedInfo, &dev);
}

[[nodiscard]] Status QuerySeedLocked(const AgentConnConf &conf, const SecretInfo &secret, ByteBuf *result,
                                     const DeviceIdList *deviceIds)
{
    ContextGuard context;
    const int32_t init = InitGlobalSslCtx(&conf, true);
    if (init != KESTREL_OK) {
        return init;
    }
    context.Own();
    sockaddr_in addr{};
    if (!AgentAddress(conf, &addr)) {
        return KESTREL_SSL_CTX_FAILED;
    }
    // The data-key request and response are sealed under one key and IV,
    // as the agent expects, so only TLS keeps an observer of the stream
    // from combining the two cipher texts. Plain TCP stays on loopback.
    if (!g_isTlsConn) {
        KESTREL_LOG_ENSURE((ntohl(addr.sin_addr.s_addr) >> 24) == 127, KESTREL_SSL_CTX_FAILED,
                           "ObfQuerySeed over plain TCP is refused for an agent that is not on loopback.");
        LogMsg(KESTREL_LOG_WARN,
               "ObfQuerySeed runs over plain TCP on loopback: the key material is not protected by TLS.");
    }
    DkRequest request{};
    request.wkInfo = const_cast<uint8_t *>(secret.wkInfo);
    request.wkInfoLen = secret.wkInfoLen;
    request.dkReqType = 0;
    request.secretFile = secret.secretFile;
    return ExportObfSeed(addr, &request, result, deviceIds);
}

// RunLocked runs op inside the C fence under the library-wide mutex; a
// lock that cannot be taken fails the operation.
template <class Op> int32_t RunLocked(Op &&op)
{
    return kestrel::Fence<int32_t>(KESTREL_ERR_ALLOC, [&] {
        OperationLock lock;
        KESTREL_LOG_ENSURE(lock.error() == 0, KESTREL_SSL_CTX_FAILED, "Lock the library mutex failed, ret = %d.",
                           lock.error());
        return Status(op()).code();
    });
}

}  // namespace
}  // namespace kestrel::seedclient

extern "C" {

int32_t ObfRegSeed(const AgentConnConf *conf, const RegSeedInfo *seedInfo, const SecretInfo *secret)
{
    using namespace kestrel::seedclient;
    KESTREL_LOG_ENSURE(conf != nullptr && seedInfo != nullptr && secret != nullptr, KESTREL_ERR_INVALID,
                       "ObfRegSeed failed because invalid param.");
    return RunLocked([&] { return RegSeedLocked(*conf, seedInfo, *secret); });
}

int32_t ObfQuerySeed(const AgentConnConf *conf, const SecretInfo *secret, ByteBuf *result,
                     const DeviceIdList *deviceIds)
{
    using namespace kestrel::seedclient;
    KESTREL_LOG_ENSURE(conf != nullptr && secret != nullptr && result != nullptr && result->data == nullptr,
                       KESTREL_ERR_INVALID, "ObfQuerySeed failed because invalid param.");
    return RunLocked([&] { return QuerySeedLocked(*conf, *secret, result, deviceIds); });
}

}  // extern "C"
