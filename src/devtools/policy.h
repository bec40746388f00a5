// The certificate and cipher-suite policy the device TLS client applies,
// reached through one set of names so the client does not care where the
// policy lives.
#ifndef KESTREL_SRC_DEVTOOLS_POLICY_H
#define KESTREL_SRC_DEVTOOLS_POLICY_H

#include <cstdint>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kestrel::devtools {

// PolicyGetCert reads the first PEM certificate of path into *cert (the
// caller frees it); 0, 11 or the size and decoding codes.
[[nodiscard]] int32_t PolicyGetCert(const char *path, X509 **cert) noexcept;
// PolicyCheckCertAlg vets version, key size and signature algorithms.
[[nodiscard]] int32_t PolicyCheckCertAlg(X509 *cert) noexcept;
// PolicyCipherSuitesCheck vets a version string and a suite list; 0 or 111.
[[nodiscard]] int32_t PolicyCipherSuitesCheck(const char *tlsVersion, const char *cipherSuites) noexcept;
// PolicyVerifyCallback is the peer-verification callback of the contexts:
// VerifyCallback, then the certificate minimum for the device CA and the
// intermediates of a die's chain.
int PolicyVerifyCallback(int preverify, X509_STORE_CTX *ctx);

}  // namespace kestrel::devtools

#endif  // KESTREL_SRC_DEVTOOLS_POLICY_H
