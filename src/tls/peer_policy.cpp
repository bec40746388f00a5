/*
 * Both callbacks go through one step, which runs VerifyCallback first and can only turn its
 * acceptance into a refusal, not the reverse; they differ solely in the depth from which the
 * certificate minimum applies.
 */
#include "tls/peer_policy.h"

#include "kestrel/log.h"
#include "kestrel/tls.h"

namespace kestrel::tls {
namespace {

// ChainStep is VerifyCallback followed by the minimum, for the certificates
// at depth minDepth and above.
int ChainStep(int preverifyOk, X509_STORE_CTX *storeCtx, int minDepth)
{
    const int verdict = VerifyCallback(preverifyOk, storeCtx);
    if (verdict != 1 || storeCtx == nullptr) {
        return verdict;
    }
    X509 *cert = X509_STORE_CTX_get_current_cert(storeCtx);
    const int depth = X509_STORE_CTX_get_error_depth(storeCtx);
    if (cert == nullptr || depth < minDepth) {
        return verdict;
    }
    const int32_t alg = KestrelCheckCertAlg(cert);
    if (alg != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "The certificate at depth %d of the peer's chain is below the policy, ret = %d.",
               depth, alg);
        // Stands for any shortfall KestrelCheckCertAlg finds, not key size alone; without it the
        // context could still read X509_V_OK.
        X509_STORE_CTX_set_error(storeCtx, depth == 0 ? X509_V_ERR_EE_KEY_TOO_SMALL : X509_V_ERR_CA_KEY_TOO_SMALL);
        return 0;
    }
    return verdict;
}

}  // namespace

int AgentVerifyCallback(int preverifyOk, X509_STORE_CTX *storeCtx)
{
    return ChainStep(preverifyOk, storeCtx, 0);
}

int DeviceVerifyCallback(int preverifyOk, X509_STORE_CTX *storeCtx)
{
    // Depth 0 is the leaf, which keeps VerifyCallback's verdict.
    return ChainStep(preverifyOk, storeCtx, 1);
}

}  // namespace kestrel::tls
