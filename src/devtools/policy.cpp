// The device client applies the library's shared TLS policy.
#include "devtools/policy.h"

#include "kestrel/tls.h"
#include "tls/peer_policy.h"

namespace kestrel::devtools {

// Forwards the device client's certificate, cipher-suite and peer-verification checks unchanged to
// the library's own functions, so arguments, results and the ownership of *cert follow those
// functions and no state is kept here.
int32_t PolicyGetCert(const char *path, X509 **cert) noexcept
{
    return GetCert(path, cert);
}

int32_t PolicyCheckCertAlg(X509 *cert) noexcept
{
    return KestrelCheckCertAlg(cert);
}

int32_t PolicyCipherSuitesCheck(const char *tlsVersion, const char *cipherSuites) noexcept
{
    return CipherSuitesCheck(tlsVersion, cipherSuites);
}

int PolicyVerifyCallback(int preverify, X509_STORE_CTX *ctx)
{
    return tls::DeviceVerifyCallback(preverify, ctx);
}

}  // namespace kestrel::devtools
