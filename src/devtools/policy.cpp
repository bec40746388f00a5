// Stand-in for the shared TLS policy until the tls layer provides it: the
// same rules (EC at least 256 bits, RSA at least 3072, X.509 v3, SHA-2
// signatures; the three standard TLS 1.3 suites; a missing CRL tolerated).
#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "base/openssl_ptr.h"
#include "base/status.h"
#include "devtools/policy.h"
#include "kestrel/log.h"
#include "kestrel/util.h"

namespace kestrel::devtools {

int32_t PolicyGetCert(const char *path, X509 **cert) noexcept
{
    UniquePtr<FILE> fp(FopenWrapper(path, "r"));
    if (fp == nullptr) {
        return KESTREL_ERR_OPEN;
    }
    const int32_t size = CheckFileSize(path, 10485760);
    if (size != 0) {
        return size;
    }
    *cert = PEM_read_X509(fp.get(), nullptr, nullptr, nullptr);
    return *cert == nullptr ? 911 : 0;
}

int32_t PolicyCheckCertAlg(X509 *cert) noexcept
{
    if (cert == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "X509 is NULL");
        return KESTREL_ERR_INVALID;
    }
    int mdNid = 0;
    int pkNid = 0;
    if (X509_get_signature_info(cert, &mdNid, &pkNid, nullptr, nullptr) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Get signature info from cert failed.");
        return 700;
    }
    UniquePtr<EVP_PKEY> key(X509_get_pubkey(cert));
    if (key == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Get EVP_PKEY failed!");
        return 700;
    }
    const int bits = EVP_PKEY_get_bits(key.get());
    const long version = X509_get_version(cert) + 1;
    if (version <= 2) {
        LogMsg(KESTREL_LOG_ERROR, "Check cert version is too early, version is V%ld.", version);
        return 900;
    }
    if (pkNid == NID_rsaEncryption || pkNid == NID_rsassaPss) {
        if (bits < 3072) {
            LogMsg(KESTREL_LOG_ERROR, "The key length of the RSA algorithm in cert is [%d], which is risky.", bits);
            return 901;
        }
    } else if (pkNid == NID_X9_62_id_ecPublicKey) {
        if (bits < 256) {
            LogMsg(KESTREL_LOG_ERROR, "The key length of the ECDSA algorithm in cert is [%d], which is risky.", bits);
            return 901;
        }
    } else {
        LogMsg(KESTREL_LOG_ERROR, "The signature algorithm of the cert is not ECDSA or RSA.");
        return 902;
    }
    if (mdNid != NID_sha256 && mdNid != NID_sha384 && mdNid != NID_sha512) {
        LogMsg(KESTREL_LOG_ERROR, "The hash algorithm of the cert is invalid, mdnid=%d.", mdNid);
        return 903;
    }
    return 0;
}

int32_t PolicyCipherSuitesCheck(const char *tlsVersion, const char *cipherSuites) noexcept
{
    if (tlsVersion == nullptr || cipherSuites == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "TlsVersion or cipherSuites is null.");
        return KESTREL_ERR_INVALID;
    }
    if (std::strcmp(tlsVersion, "TLSv1.3") != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Only TLSv1.3 is supported.");
        return KESTREL_ERR_INVALID;
    }
    static const char *const kAllowed[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                           "TLS_CHACHA20_POLY1305_SHA256"};
    bool bad = false;
    const std::string suites(cipherSuites);
    size_t start = 0;
    while (start <= suites.size()) {
        size_t end = suites.find(':', start);
        if (end == std::string::npos) {
            end = suites.size();
        }
        const std::string token = suites.substr(start, end - start);
        if (!token.empty()) {
            bool found = false;
            for (const char *name : kAllowed) {
                found = found || token == name;
            }
            bad = bad || !found;
        }
        start = end + 1;
    }
    if (bad) {
        LogMsg(KESTREL_LOG_ERROR, "Not recommended or unsupported cipher suites exist!");
        return KESTREL_ERR_INVALID;
    }
    return 0;
}

int PolicyVerifyCallback(int preverify, X509_STORE_CTX *ctx)
{
    if (preverify == 1) {
        return 1;
    }
    const int err = X509_STORE_CTX_get_error(ctx);
    if (err == X509_V_ERR_UNABLE_TO_GET_CRL || err == X509_V_ERR_CRL_NOT_YET_VALID) {
        LogMsg(KESTREL_LOG_ERROR, "Verify cert failed but ignored: %d", err);
        return 1;
    }
    LogMsg(KESTREL_LOG_ERROR, "Verify cert failed error: %s", X509_verify_cert_error_string(err));
    return preverify;
}

}  // namespace kestrel::devtools
