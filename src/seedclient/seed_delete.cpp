// ObfDelSeed: delete a seed from the dies end to end, over one mutual-TLS
// connection to the agent, under the library-wide mutex.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include <cstring>

#include "base/fence.h"
#include "kestrel/devtools.h"
#include "kestrel/keymgmt.h"
#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "kestrel/tls.h"
#include "log/guard.h"
#include "seedclient/agent_transport.h"
#include "seedclient/internal.h"

namespace kestrel::seedclient {
namespace {

// The agent connection's default suite list is a single suite, which is
// no list for the dies: without one of its own a host means "the standard
// suites" for them.
constexpr const char *kStandardSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace

// DeviceSslConf gives the device TLS settings of an agent configuration.
devSslConf DeviceSslConf(const AgentConnConf &conf) noexcept
{
    return devSslConf{conf.devCaFile, conf.crlFile, conf.devTlsVersion,
                      conf.cipherSuites != nullptr ? conf.cipherSuites : kStandardSuites};
}

[[nodiscard]] static int32_t DeleteSeed(const AgentConnConf *conf, const DelSeedInfo *delInfo)
{
    KESTREL_LOG_ENSURE(conf != nullptr, 1, "ObfDelSeed: agent configuration is null.");
    KESTREL_LOG_ENSURE(delInfo != nullptr, KESTREL_REFUSED, "Osprey tools: delSeedInfo is null.");
    OperationLock lock;
    KESTREL_LOG_ENSURE(lock.error() == 0, 1, "ObfDelSeed: lock the library mutex failed.");
    // Deletion talks to the dies through TLS calls on the agent
    // connection; a plain one has no TLS object to hand them.
    KESTREL_LOG_ENSURE(g_isTlsConn, 1, "ObfDelSeed needs a TLS connection to the agent; plain TCP is refused.");
    ContextGuard context;
    const int32_t init = InitGlobalSslCtx(conf, true);
    if (init != 0) {
        return init;
    }
    context.Own();
    sockaddr_in addr{};
    if (!AgentAddress(*conf, &addr)) {
        return 1;
    }
    const UniquePtr<PeerConnection> conn(ConnectServer(addr));
    KESTREL_LOG_ENSURE(conn && conn->ssl != nullptr, 1, "Connect server fail.");
    OrxProcFunc funcs = AgentFuncs();
    const devSslConf dev = DeviceSslConf(*conf);
    return DelSeed(conn->ssl, &funcs, delInfo, &dev);
}

}  // namespace kestrel::seedclient

extern "C" int32_t ObfDelSeed(const AgentConnConf *conf, const DelSeedInfo *delInfo)
{
    return kestrel::Fence<int32_t>(1, [&] { return kestrel::seedclient::DeleteSeed(conf, delInfo); });
}
