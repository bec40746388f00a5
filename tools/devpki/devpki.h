// Development PKI: keys, certificates, CRLs, PEM files and the agent
// client's encrypted key file, made with libcrypto alone. The agent
// simulator and the test PKI both build their sets from these pieces. It
// shares no code with libobfuscate on purpose: the tests check the
// library's key-file reader and certificate checks against what this
// writes, so a fault there cannot hide behind a common helper.
//
// Functions return null, false or an empty string on failure and leave
// OpenSSL's error queue as it was at the failing call. No state; any
// thread may call any function.
#ifndef KESTREL_TOOLS_DEVPKI_DEVPKI_H
#define KESTREL_TOOLS_DEVPKI_DEVPKI_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kestrel::devpki {

template <class T, void (*F)(T *)> struct Free {
    void operator()(T *p) const noexcept { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Crl = std::unique_ptr<X509_CRL, Free<X509_CRL, X509_CRL_free>>;

constexpr long kDay = 24 * 3600;

enum class KeyKind { kP256, kP224, kP384, kRsa, kRsaPss, kEd25519, kEd448 };

// GenerateKey makes a fresh key; bits is the modulus size of the RSA kinds
// and is met exactly, odd sizes included.
[[nodiscard]] Key GenerateKey(KeyKind kind, int bits = 0);

// A certificate to issue. With issuer and issuerKey both null it is
// self-signed; one without the other is refused, so a chain whose CA
// failed to issue fails below it instead of turning self-signed.
struct CertOptions {
    std::string organization;  // O of the subject, left out when empty
    std::string cn;
    EVP_PKEY *key = nullptr;  // the subject's key
    X509 *issuer = nullptr;
    EVP_PKEY *issuerKey = nullptr;
    long version = X509_VERSION_3;  // below v3 the certificate has no extensions
    const char *digest = "SHA256";  // null for Ed25519/Ed448 signers
    bool ca = false;
    const char *leafKeyUsage = "critical,digitalSignature";  // a CA's is keyCertSign,cRLSign
    const char *subjectAltName = nullptr;                    // e.g. "IP:127.0.0.1,DNS:localhost"
    long notBefore = -kDay;                                  // seconds from now
    long notAfter = 365 * kDay;
    long serial = 1;
};
[[nodiscard]] Cert IssueCert(const CertOptions &o);

// A CRL of issuer signed by signer (normally the issuer's key; another
// key makes a CRL that must not verify).
struct CrlOptions {
    X509 *issuer = nullptr;
    EVP_PKEY *signer = nullptr;
    std::vector<X509 *> revoked;
    long lastUpdate = -3600;  // seconds from now
    long nextUpdate = 30 * kDay;
};
[[nodiscard]] Crl IssueCrl(const CrlOptions &o);

// PEM text of certificates and CRLs, in the order given.
[[nodiscard]] std::string CertsPem(const std::vector<X509 *> &certs);
[[nodiscard]] std::string CrlsPem(const std::vector<X509_CRL *> &crls);
// PrivateKeyPem is the unencrypted PKCS#8 PEM of key; the caller wipes it.
[[nodiscard]] std::string PrivateKeyPem(EVP_PKEY *key);

// WriteFile writes data to path with mode, refusing a symbolic link at
// path; a file already there is truncated and given mode.
[[nodiscard]] bool WriteFile(const std::string &path, std::string_view data, mode_t mode);
// The PEM writers: certificates and CRLs 0644, private keys 0600.
[[nodiscard]] bool WriteCerts(const std::string &path, const std::vector<X509 *> &certs);
[[nodiscard]] bool WriteCrls(const std::string &path, const std::vector<X509_CRL *> &crls);
[[nodiscard]] bool WritePrivateKey(const std::string &path, EVP_PKEY *key);

// The agent client's encrypted key file: byte 0 unused, algId, salt[16],
// iterCount (little-endian), GCM tag[16], IV[12], then the AES-GCM cipher
// text of the plain text (normally a PEM private key) under the file key
// PBKDF2-HMAC-SHA256(password, salt, iterCount).
struct KeyFileOptions {
    uint8_t unused = 0;  // byte 0, which readers skip
    uint8_t algId = 1;   // 0: AES-128-GCM, 1: AES-256-GCM; others are written with AES-128
    uint32_t iterCount = 10000;
    std::string password;
    std::string plaintext;
    bool flipTag = false;  // spoil the tag, for readers' negative tests
};
// KeyFileBytes puts the file's bytes in *out, fresh salt and IV each call.
[[nodiscard]] bool KeyFileBytes(const KeyFileOptions &o, std::vector<uint8_t> *out);
// WriteKeyFile writes them to path (0600).
[[nodiscard]] bool WriteKeyFile(const std::string &path, const KeyFileOptions &o);

}  // namespace kestrel::devpki

#endif  // KESTREL_TOOLS_DEVPKI_DEVPKI_H
