// The device tools' host function table bound to the agent's TLS
// connection: the transport context is the connection's SSL object.
#ifndef KESTREL_SRC_SEEDCLIENT_AGENT_TRANSPORT_H
#define KESTREL_SRC_SEEDCLIENT_AGENT_TRANSPORT_H

#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>

#include "kestrel/devtools.h"
#include "kestrel/keymgmt.h"
#include "kestrel/seedclient.h"

namespace kestrel::seedclient {

// AgentWriteLog writes a device-tool line to the run log as plain text
// (never as a format); levels other than 0, 1, 2 and 4 become INFO.
void AgentWriteLog(uint32_t level, const char *text);

// AgentRecvData reads exactly length bytes from the SSL object ctx,
// across as many records as they arrive in; 0, or 309 on a failed read or
// a missing connection.
int AgentRecvData(void *ctx, void *buffer, uint32_t length);

// AgentSendData writes length bytes to the SSL object ctx; 0, or 308.
int AgentSendData(void *ctx, const void *data, uint32_t length);

// AgentFuncs is the table of the three functions above.
[[nodiscard]] OrxProcFunc AgentFuncs() noexcept;

}  // namespace kestrel::seedclient

struct AgentConnConf;

namespace kestrel::seedclient {

// DeviceSslConf gives the device TLS settings of an agent configuration:
// the device CA, the shared CRL file, the device TLS version, and the
// configured suites or, when none are, the standard three (the agent's own
// default of one suite is no list for the dies).
[[nodiscard]] devSslConf DeviceSslConf(const AgentConnConf &conf) noexcept;

// ---- The frame of the three seed operations ----

// OperationLock holds the library-wide mutex (error-checking, not
// recursive) for one operation; error() is pthread_mutex_lock's code.
class OperationLock {
public:
    OperationLock() : mu_(GetMutex(nullptr)), err_(pthread_mutex_lock(mu_)) {}
    ~OperationLock()
    {
        if (err_ == 0) {
            (void)pthread_mutex_unlock(mu_);
        }
    }
    OperationLock(const OperationLock &) = delete;
    OperationLock &operator=(const OperationLock &) = delete;
    [[nodiscard]] int error() const { return err_; }

private:
    pthread_mutex_t *mu_;
    int err_;
};

// ContextGuard releases the agent TLS context once Own() says it was set
// up.
class ContextGuard {
public:
    ContextGuard() = default;
    ~ContextGuard()
    {
        if (owned_) {
            DestroySslCtx();
        }
    }
    ContextGuard(const ContextGuard &) = delete;
    ContextGuard &operator=(const ContextGuard &) = delete;
    void Own() { owned_ = true; }

private:
    bool owned_ = false;
};

// AgentAddress fills addr with the agent's IPv4 address and port; false,
// logged, when the configured address is not one.
[[nodiscard]] bool AgentAddress(const AgentConnConf &conf, sockaddr_in *addr);

}  // namespace kestrel::seedclient

#endif  // KESTREL_SRC_SEEDCLIENT_AGENT_TRANSPORT_H
