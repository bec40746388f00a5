// Keys, certificates, CRLs and PEM files of the development PKI, through
// the OpenSSL 3 EVP and X509 interfaces.
#include "devpki/devpki.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace kestrel::devpki {
namespace {

using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Free<BN_CTX, BN_CTX_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;
using Time = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME, ASN1_TIME_free>>;
using Revoked = std::unique_ptr<X509_REVOKED, Free<X509_REVOKED, X509_REVOKED_free>>;

// The bit count is applied only when setBits is true, since the Edwards curve algorithms have no
// such parameter. A failure at any step gives a null key.
Key Keygen(const char *alg, int bits, bool setBits)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr));
    // Must start as null: the generator then allocates the key itself, and the returned Key takes
    // ownership of it.
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        (setBits && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1) || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        return nullptr;
    }
    return Key(key);
}

// OpenSSL's generator rounds an odd size down. Primes of ceil(bits/2) and
// floor(bits/2) bits, each with its top two bits set, multiply to exactly
// bits; the CRT values follow from them (RFC 8017 3.2).
Key OddRsa(int bits)
{
    Bignum p(BN_new()), q(BN_new()), n(BN_new()), e(BN_new()), d(BN_new());
    Bignum p1(BN_new()), q1(BN_new()), phi(BN_new()), dp(BN_new()), dq(BN_new()), qinv(BN_new());
    BnCtx bc(BN_CTX_new());
    if (!p || !q || !n || !e || !d || !p1 || !q1 || !phi || !dp || !dq || !qinv || !bc ||
        BN_set_word(e.get(), RSA_F4) != 1) {
        return nullptr;
    }
    bool ok = false;
    // A round can fail by chance: if p - 1 or q - 1 is a multiple of e = 65537, e has no inverse
    // and d does not exist. New primes are drawn then, for at most 20 rounds.
    for (int tries = 0; tries < 20 && !ok; ++tries) {
        // For 2047 bits p gets 1024 and q 1023. With its top two bits set each prime is at least
        // 3/4 of its power of two, so the product is at least 9/16 of 2^2047 and does not fall a
        // bit short. The order of the terms matters, as each uses values computed before it.
        ok = BN_generate_prime_ex(p.get(), (bits + 1) / 2, 0, nullptr, nullptr, nullptr) == 1 &&
             BN_generate_prime_ex(q.get(), bits / 2, 0, nullptr, nullptr, nullptr) == 1 &&
             BN_mul(n.get(), p.get(), q.get(), bc.get()) == 1 && BN_sub(p1.get(), p.get(), BN_value_one()) == 1 &&
             BN_sub(q1.get(), q.get(), BN_value_one()) == 1 && BN_mul(phi.get(), p1.get(), q1.get(), bc.get()) == 1 &&
             BN_mod_inverse(d.get(), e.get(), phi.get(), bc.get()) != nullptr &&
             BN_mod(dp.get(), d.get(), p1.get(), bc.get()) == 1 && BN_mod(dq.get(), d.get(), q1.get(), bc.get()) == 1 &&
             BN_mod_inverse(qinv.get(), q.get(), p.get(), bc.get()) != nullptr && BN_num_bits(n.get()) == bits;
    }
    // After 20 failed rounds no builder is made, and the check below turns that into a null key.
    ParamBld bld(ok ? OSSL_PARAM_BLD_new() : nullptr);
    // The builder refers to the numbers without copying them, so they have to stay alive until
    // OSSL_PARAM_BLD_to_param has run.
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1) {
        return nullptr;
    }
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    // EVP_PKEY_KEYPAIR makes the import take the private values as well as n and e.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return nullptr;
    }
    return Key(key);
}

// The value uses OpenSSL's configuration syntax, as in "critical,CA:TRUE". The certificate needs
// its public key first, because "hash" is computed from it, and "keyid:always" reads the key
// identifier of the issuer.
bool AddExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    const Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy at the end of the list, so the local extension is still freed
    // here.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool AddName(X509_NAME *name, const char *field, const std::string &value)
{
    // The first -1 takes the length from the terminating null; the second -1 and the 0 append the
    // entry as a new component, so the name follows the order of the calls.
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char *>(value.c_str()),
                                      -1, -1, 0) == 1;
}

// Copies the bytes and leaves them in the BIO, which keeps owning the memory. PrivateKeyPem
// depends on this when it fetches the same buffer again to wipe it.
std::string Drain(BIO *bio)
{
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// Pems is the PEM text of items, in order; empty on failure.
template <class T, int (*Write)(BIO *, const T *)> std::string Pems(const std::vector<T *> &items)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        return {};
    }
    // A failure drops the text written so far, so callers never get part of a list. An empty list
    // gives an empty string as well, which the file writers treat as a failure.
    for (T *item : items) {
        if (Write(bio.get(), item) != 1) {
            return {};
        }
    }
    return Drain(bio.get());
}

}  // namespace

// The bit count matters for the two RSA kinds and is ignored for the others, whose curve fixes the
// size.
Key GenerateKey(KeyKind kind, int bits)
{
    switch (kind) {
    case KeyKind::kP256:
        return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case KeyKind::kP224:
        return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-224"));
    case KeyKind::kP384:
        return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    case KeyKind::kRsa:
        // An odd size such as 2047 is built by hand in OddRsa, since the library's generator would
        // round it down.
        return bits % 2 == 1 ? OddRsa(bits) : Keygen("RSA", bits, true);
    case KeyKind::kRsaPss:
        return Keygen("RSA-PSS", bits, true);
    case KeyKind::kEd25519:
        return Keygen("ED25519", 0, false);
    case KeyKind::kEd448:
        return Keygen("ED448", 0, false);
    }
    // Reached only if kind holds a value outside the enumerators handled above.
    return nullptr;
}

Cert IssueCert(const CertOptions &o)
{
    // Issuer and issuer key come together or not at all. With neither, the certificate is
    // self-signed with its own key.
    if (o.key == nullptr || (o.issuer == nullptr) != (o.issuerKey == nullptr)) {
        return nullptr;
    }
    Cert cert(X509_new());
    // The version is counted from zero, so X509_VERSION_3 is 2. The two times are offsets in
    // seconds from now; a negative one lies in the past, which is how an expired certificate is
    // made.
    if (!cert || X509_set_version(cert.get(), o.version) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), o.serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), o.notBefore) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), o.notAfter) == nullptr ||
        X509_set_pubkey(cert.get(), o.key) != 1) {
        return nullptr;
    }
    // Points into the certificate, so the entries change it in place and the name must not be
    // freed.
    X509_NAME *name = X509_get_subject_name(cert.get());
    if ((!o.organization.empty() && !AddName(name, "O", o.organization)) || !AddName(name, "CN", o.cn)) {
        return nullptr;
    }
    // A self-signed certificate is its own issuer, so its subject has to be complete before it is
    // copied into the issuer name.
    X509 *issuer = o.issuer != nullptr ? o.issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1) {
        return nullptr;
    }
    // Extensions exist only from version 3 on, so older versions skip them all. The authority key
    // identifier needs an issuer that has a subject key identifier; one without it, such as a
    // version 1 certificate, makes the call fail.
    if (o.version >= X509_VERSION_3 &&
        (!AddExt(cert.get(), issuer, NID_basic_constraints, o.ca ? "critical,CA:TRUE" : "critical,CA:FALSE") ||
         !AddExt(cert.get(), issuer, NID_key_usage, o.ca ? "critical,keyCertSign,cRLSign" : o.leafKeyUsage) ||
         !AddExt(cert.get(), issuer, NID_subject_key_identifier, "hash") ||
         (o.issuer != nullptr && !AddExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always")) ||
         (o.subjectAltName != nullptr && !AddExt(cert.get(), issuer, NID_subject_alt_name, o.subjectAltName)))) {
        return nullptr;
    }
    // Stays null when no digest is named, which Ed25519 and Ed448 keys require. An unknown name
    // fails instead of falling back to a default.
    const EVP_MD *md = nullptr;
    if (o.digest != nullptr && (md = EVP_get_digestbyname(o.digest)) == nullptr) {
        return nullptr;
    }
    // Comes last because the signature covers everything set above. The result is the signature's
    // length, hence the test for a positive value instead of 1.
    if (X509_sign(cert.get(), o.issuerKey != nullptr ? o.issuerKey : o.key, md) <= 0) {
        return nullptr;
    }
    return cert;
}

Crl IssueCrl(const CrlOptions &o)
{
    if (o.issuer == nullptr || o.signer == nullptr) {
        return nullptr;
    }
    Crl crl(X509_CRL_new());
    // Given a null time, X509_gmtime_adj allocates a new one, which Time then frees. The CRL takes
    // copies of both.
    const Time last(X509_gmtime_adj(nullptr, o.lastUpdate));
    const Time next(X509_gmtime_adj(nullptr, o.nextUpdate));
    if (!crl || !last || !next || X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
        X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(o.issuer)) != 1 ||
        X509_CRL_set1_lastUpdate(crl.get(), last.get()) != 1 || X509_CRL_set1_nextUpdate(crl.get(), next.get()) != 1) {
        return nullptr;
    }
    for (X509 *cert : o.revoked) {
        // The entry copies the serial number, and all entries share the CRL's last update as
        // revocation date. X509_CRL_add0_revoked takes ownership only on success, so until then
        // the smart pointer must be able to free the entry.
        Revoked entry(X509_REVOKED_new());
        if (!entry || X509_REVOKED_set_serialNumber(entry.get(), X509_get_serialNumber(cert)) != 1 ||
            X509_REVOKED_set_revocationDate(entry.get(), last.get()) != 1 ||
            X509_CRL_add0_revoked(crl.get(), entry.get()) != 1) {
            return nullptr;
        }
        (void)entry.release();  // the CRL owns it now
    }
    // Sorting orders the entries by serial number and has to precede the signature, which covers
    // the encoded list.
    if (X509_CRL_sort(crl.get()) != 1 || X509_CRL_sign(crl.get(), o.signer, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return crl;
}

std::string CertsPem(const std::vector<X509 *> &certs)
{
    return Pems<X509, PEM_write_bio_X509>(certs);
}

std::string CrlsPem(const std::vector<X509_CRL *> &crls)
{
    return Pems<X509_CRL, PEM_write_bio_X509_CRL>(crls);
}

std::string PrivateKeyPem(EVP_PKEY *key)
{
    // The BIO's buffer is wiped before it is freed: the caller's copy is
    // the only one left.
    Bio bio(BIO_new(BIO_s_mem()));
    // Without a cipher or passphrase the key is written unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    // Must be copied before the wipe, which clears the very buffer that Drain reads.
    std::string pem = Drain(bio.get());
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    if (len > 0) {
        OPENSSL_cleanse(data, static_cast<size_t>(len));
    }
    return pem;
}

bool WriteFile(const std::string &path, std::string_view data, mode_t mode)
{
    // O_NOFOLLOW refuses a link as the last component of the path. The mode given here is reduced
    // by the umask and ignored for an existing file, so fchmod sets it again below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    // A short write counts as a failure, and the mode is then left alone.
    const bool ok =
        ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fchmod(fd, mode) == 0;
    // The close stands first in the expression so that the descriptor is released even after a
    // failed write; its own error also makes the result false.
    return ::close(fd) == 0 && ok;
}

bool WriteCerts(const std::string &path, const std::vector<X509 *> &certs)
{
    const std::string pem = CertsPem(certs);
    // The text is checked before the file is opened, so a failed encoding or an empty list does
    // not truncate an existing file.
    return !pem.empty() && WriteFile(path, pem, 0644);
}

bool WriteCrls(const std::string &path, const std::vector<X509_CRL *> &crls)
{
    const std::string pem = CrlsPem(crls);
    return !pem.empty() && WriteFile(path, pem, 0644);
}

bool WritePrivateKey(const std::string &path, EVP_PKEY *key)
{
    // Not const, because the text is wiped below whether or not the write succeeded. The file gets
    // 0600, unlike the 0644 of certificates and CRLs.
    std::string pem = PrivateKeyPem(key);
    const bool ok = !pem.empty() && WriteFile(path, pem, 0600);
    OPENSSL_cleanse(pem.data(), pem.size());
    return ok;
}

}  // namespace kestrel::devpki
