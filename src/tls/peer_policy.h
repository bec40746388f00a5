// The library's certificate minimum applied to what a peer presents, not
// only to the files the host configured. Other folders may include this
// header.
#ifndef KESTREL_SRC_TLS_PEER_POLICY_H
#define KESTREL_SRC_TLS_PEER_POLICY_H

#include <openssl/x509_vfy.h>

namespace kestrel::tls {

// AgentVerifyCallback runs VerifyCallback and then holds every certificate
// of the agent's chain (leaf, intermediates and the trust anchor it ends
// in) to KestrelCheckCertAlg's minimum: key type and size, signature
// digest, X.509 version 3. A certificate below it fails the handshake.
int AgentVerifyCallback(int preverifyOk, X509_STORE_CTX *storeCtx);

// DeviceVerifyCallback does the same for a die's chain except its leaf:
// the device CA and the intermediates must meet the minimum, the die's own
// certificate only the context's security level (see StartTlsClient).
int DeviceVerifyCallback(int preverifyOk, X509_STORE_CTX *storeCtx);

}  // namespace kestrel::tls

#endif  // KESTREL_SRC_TLS_PEER_POLICY_H
