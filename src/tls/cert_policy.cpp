// The certificate policy of both TLS clients: reading PEM certificates and
// CRLs without prompting, the algorithm check, trust anchors and CRLs in a
// context's store, the verification callback, and PEM private keys.

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/openssl_ptr.h"
#include "kestrel/log.h"
#include "kestrel/tls.h"
#include "kestrel/util.h"
#include "log/guard.h"
#include "tls/internal.h"

namespace kestrel::tls {

// Reports a password of length 0, which keeps OpenSSL from falling back to its default callback,
// the one that prompts on the terminal.
int NoPassword(char *, int, int, void *)
{
    return 0;
}

// *out is set only after the size check, so a caller gets a stream only together with KESTREL_OK.
// The stream is still at its start, as fstat reads nothing.
Status OpenPem(const char *path, UniquePtr<FILE> *out) noexcept
{
    UniquePtr<FILE> fp(FopenWrapper(path, "r"));
    if (!fp) {
        return KESTREL_ERR_OPEN;
    }
    // The size of what was opened, not of whatever the name means later.
    struct stat st {};
    KESTREL_LOG_ENSURE(::fstat(::fileno(fp.get()), &st) == 0, KESTREL_UTIL_ERR_STAT,
                       "Get file size failed, errno = %d.", errno);
    KESTREL_LOG_ENSURE(st.st_size > 0 && st.st_size <= KESTREL_TLS_PEM_MAX_SIZE, KESTREL_ERR_INVALID,
                       "File size is invalid.");
    *out = std::move(fp);
    return KESTREL_OK;
}

// Gathers the stream's objects into one stack in file order. The caller owns the stack; null means
// the read failed. An entry may lack a certificate or a CRL, so both pointers need a test before
// use.
STACK_OF(X509_INFO) * ReadAllPem(FILE *fp) noexcept
{
    return PEM_X509_INFO_read(fp, nullptr, NoPassword, nullptr);
}

namespace {

// Frees the entries along with the stack, so an x509 or crl pointer borrowed from an entry is
// valid only while the InfoStack lives.
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * s) const noexcept { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};
using InfoStack = std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree>;

constexpr int kNidRsa = NID_rsaEncryption;        // 6
constexpr int kNidRsaPss = NID_rsassaPss;         // 912
constexpr int kNidEc = NID_X9_62_id_ecPublicKey;  // 408

[[nodiscard]] bool IsRsa(int nid) noexcept
{
    return nid == kNidRsa || nid == kNidRsaPss;
}

// The first certificate (or CRL) of the stream; no password is asked for.
template <class T, T *(*Read)(FILE *, T **, pem_password_cb *, void *)>
[[nodiscard]] Status ReadFirst(const char *path, T **out) noexcept
{
    // Demanding a null *out keeps an object the caller still holds from being overwritten and
    // leaked.
    KESTREL_LOG_ENSURE(out != nullptr && *out == nullptr, KESTREL_ERR_INVALID, "Output object is invalid.");
    UniquePtr<FILE> fp;
    KESTREL_GUARD(OpenPem(path, &fp));
    T *obj = Read(fp.get(), nullptr, NoPassword, nullptr);
    if (obj == nullptr) {
        // The OpenSSL error queue belongs to the thread and outlives this call; entries left in it
        // could be taken for the failure of a later TLS call.
        ERR_clear_error();
        return KESTREL_TLS_ERR_PEM;
    }
    *out = obj;
    return KESTREL_OK;
}

}  // namespace

}  // namespace kestrel::tls

extern "C" {

// The first check that fails decides the code: version, signature algorithm, the certificate's own
// key, then digest. The certificate is only read and stays the caller's.
int32_t KestrelCheckCertAlg(X509 *cert)
{
    using namespace kestrel;
    using namespace kestrel::tls;
    KESTREL_LOG_ENSURE(cert != nullptr, KESTREL_ERR_INVALID, "X509 is NULL");
    int mdNid = 0;
    int sigPkNid = 0;
    // Splits the signature algorithm into digest and key type: SHA-256 with RSA gives NID_sha256
    // and 6. The key type is that of the issuer's signing key, so it can differ from keyType
    // below.
    if (X509_get_signature_info(cert, &mdNid, &sigPkNid, nullptr, nullptr) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Get signature info from cert failed.");
        ERR_clear_error();
        return KESTREL_TLS_ERR_CERT_INFO;
    }
    UniquePtr<EVP_PKEY> key(X509_get_pubkey(cert));
    if (!key) {
        LogMsg(KESTREL_LOG_ERROR, "Get EVP_PKEY failed!");
        ERR_clear_error();
        return KESTREL_TLS_ERR_CERT_INFO;
    }
    const int bits = EVP_PKEY_get_bits(key.get());
    const int keyType = EVP_PKEY_get_base_id(key.get());
    key.reset();

    // The encoded version counts from zero: a V3 certificate stores 2, becomes 3 and passes, while
    // a V1 certificate stores 0, becomes 1 and is refused.
    const long version = X509_get_version(cert) + 1;
    KESTREL_LOG_ENSURE(version > 2, KESTREL_TLS_ERR_CERT_VERSION, "Check cert version is too early, version is V%ld.",
                       version);
    KESTREL_LOG_ENSURE(IsRsa(sigPkNid) || sigPkNid == kNidEc, KESTREL_TLS_ERR_CERT_ALG,
                       "The signature algorithm of the cert is not ECDSA or RSA.");
    // The certificate's own key sets the minimum: an RSA-2048 leaf under an
    // ECDSA CA is as weak as one under an RSA CA.
    if (IsRsa(keyType)) {
        KESTREL_LOG_ENSURE(bits >= KESTREL_TLS_RSA_MIN_BITS, KESTREL_TLS_ERR_CERT_KEY_SIZE,
                           "The key length of the RSA algorithm in cert is [%d], which is risky.", bits);
    } else if (keyType == kNidEc) {
        KESTREL_LOG_ENSURE(bits >= KESTREL_TLS_EC_MIN_BITS, KESTREL_TLS_ERR_CERT_KEY_SIZE,
                           "The key length of the ECDSA algorithm in cert is [%d], which is risky.", bits);
    } else {
        LogMsg(KESTREL_LOG_ERROR, "The key algorithm of the cert is not ECDSA or RSA.");
        return KESTREL_TLS_ERR_CERT_ALG;
    }
    KESTREL_LOG_ENSURE(mdNid == NID_sha256 || mdNid == NID_sha384 || mdNid == NID_sha512, KESTREL_TLS_ERR_CERT_DIGEST,
                       "The hash algorithm of the cert is invalid, mdnid=%d.", mdNid);
    return KESTREL_OK;
}

// Only the first certificate of the file is returned, and on success the caller owns it.
int32_t GetCert(const char *path, X509 **cert)
{
    return kestrel::tls::ReadFirst<X509, PEM_read_X509>(path, cert).code();
}

int32_t GetCrl(const char *path, X509_CRL **crl)
{
    return kestrel::tls::ReadFirst<X509_CRL, PEM_read_X509_CRL>(path, crl).code();
}

int32_t LoadVerifyCaCert(SSL_CTX *ctx, const char *caFile)
{
    using namespace kestrel;
    using namespace kestrel::tls;
    KESTREL_LOG_ENSURE(ctx != nullptr, KESTREL_TLS_ERR_CA_LOAD, "Load ca cert failed");
    // One open of the file (no link followed) serves both the check and
    // the trust, so they cannot see two different files.
    UniquePtr<FILE> fp;
    tls::Status status = OpenPem(caFile, &fp);
    InfoStack infos;
    X509 *first = nullptr;
    if (status == KESTREL_OK) {
        infos.reset(ReadAllPem(fp.get()));
        // Steps over entries that hold no certificate. If none has one, status becomes
        // KESTREL_TLS_ERR_PEM, which is only logged: the caller gets KESTREL_TLS_ERR_CA_LOAD.
        for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()) && first == nullptr; ++i) {
            first = sk_X509_INFO_value(infos.get(), i)->x509;
        }
        if (first == nullptr) {
            ERR_clear_error();
            status = KESTREL_TLS_ERR_PEM;
        }
    }
    KESTREL_LOG_ENSURE(status == KESTREL_OK, KESTREL_TLS_ERR_CA_LOAD, "Get ca cert from file failed, ret = %d.",
                       status.code());
    KESTREL_GUARD(KestrelCheckCertAlg(first));
    // Like a load by path, a CRL that travels in the CA file is taken too.
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    // infos cannot be null here, because first was found in it.
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        const X509_INFO *info = sk_X509_INFO_value(infos.get(), i);
        // The store takes its own reference to each object, so infos may free its entries on
        // return. Entries added before a failure stay in the store.
        if (store == nullptr || (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) != 1) ||
            (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) != 1)) {
            LogMsg(KESTREL_LOG_ERROR, "Load ca cert failed");
            ERR_clear_error();
            return KESTREL_TLS_ERR_CA_LOAD;
        }
    }
    return KESTREL_OK;
}

int32_t LoadCrlFile(SSL_CTX *ctx, const char *crlFile)
{
    using namespace kestrel;
    using namespace kestrel::tls;
    // The CRL is optional: without a path the call succeeds and leaves the store's flags alone.
    // This comes before the test of ctx, so a null ctx passes here too.
    if (crlFile == nullptr) {
        LogMsg(KESTREL_LOG_WARN, "Crl path is not exist.");
        return KESTREL_OK;
    }
    // access follows links, so a dangling link is reported as missing here and does not reach the
    // path check below.
    if (::access(crlFile, F_OK) != 0) {
        LogMsg(KESTREL_LOG_WARN, "Crl is not exist, errno = %d.", errno);
        return KESTREL_TLS_ERR_CRL_MISSING;
    }
    KESTREL_LOG_ENSURE(ctx != nullptr && IsPathValid(crlFile, KESTREL_PATH_TYPE_FILE, KESTREL_LINK_MODE_MUST_EXIST),
                       KESTREL_ERR_INVALID, "Crl path is invalid.");
    KESTREL_GUARD(CheckFileSize(crlFile, KESTREL_TLS_PEM_MAX_SIZE));
    // Every CRL of the file (one per CA of a combined file) is read from the
    // one stream that was opened without following links.
    UniquePtr<FILE> fp;
    InfoStack infos;
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    KESTREL_LOG_ENSURE(store != nullptr, KESTREL_TLS_ERR_CRL_LOAD, "X509 store add lookup failed.");
    // Zero doubles as the failure mark: a file that cannot be opened or parsed, one without a CRL
    // and one with a refused CRL all end at the same test below.
    int loaded = 0;
    if (OpenPem(crlFile, &fp) == KESTREL_OK) {
        infos.reset(ReadAllPem(fp.get()));
    }
    for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
        X509_CRL *crl = sk_X509_INFO_value(infos.get(), i)->crl;
        if (crl == nullptr) {
            continue;
        }
        if (X509_STORE_add_crl(store, crl) != 1) {
            // One refusal fails the whole load: if two CRLs went in and the third is refused,
            // loaded drops from 2 to 0. The two already added stay in the store.
            loaded = 0;
            break;
        }
        ++loaded;
    }
    if (loaded == 0) {
        LogMsg(KESTREL_LOG_ERROR, "X509 load crl file failed.");
        ERR_clear_error();
        return KESTREL_TLS_ERR_CRL_LOAD;
    }
    // CRL_CHECK alone covers the leaf certificate; CRL_CHECK_ALL extends the check to the whole
    // chain. The flags are set last, once the store holds at least one CRL from this file.
    KESTREL_LOG_ENSURE(X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL) == 1,
                       KESTREL_TLS_ERR_CRL_LOAD, "Set x509 flags failed when load crl.");
    return KESTREL_OK;
}

// OpenSSL calls this during chain verification: returning 1 lets verification go on, 0 ends it
// with the error held in storeCtx.
int VerifyCallback(int preverifyOk, X509_STORE_CTX *storeCtx)
{
    if (preverifyOk == 1) {
        return 1;
    }
    if (storeCtx == nullptr) {
        return preverifyOk;
    }
    const int err = X509_STORE_CTX_get_error(storeCtx);
    // Verification goes on when no CRL is found for a certificate or the CRL's start date is still
    // ahead. Other errors, such as a revoked certificate or an expired CRL, keep their failing
    // result below.
    if (err == X509_V_ERR_UNABLE_TO_GET_CRL || err == X509_V_ERR_CRL_NOT_YET_VALID) {
        LogMsg(KESTREL_LOG_ERROR, "Verify cert failed but ignored: %d", err);
        return 1;
    }
    LogMsg(KESTREL_LOG_ERROR, "Verify cert failed error: %s", X509_verify_cert_error_string(err));
    return preverifyOk;
}

// On success *key receives a new EVP_PKEY that the caller owns; on failure it stays null. The
// bytes of priKey are only read.
int32_t CovertPriKeyToEvpKey(const ByteBuf *priKey, EVP_PKEY **key)
{
    using namespace kestrel;
    using namespace kestrel::tls;
    // An empty buffer is not refused here: writing nothing into the stream
    // fails below, with 310.
    KESTREL_LOG_ENSURE(priKey != nullptr && (priKey->data != nullptr || priKey->len == 0) && priKey->len <= INT32_MAX &&
                           key != nullptr && *key == nullptr,
                       KESTREL_ERR_INVALID, "Private key param is invalid.");
    // A secure-heap memory stream: its copy of the key is wiped when freed.
    UniquePtr<BIO> bio(BIO_new(BIO_s_secmem()));
    KESTREL_LOG_ENSURE(bio, KESTREL_TLS_ERR_BIO_NEW, "Failed to init bio.");
    // The length was limited to INT32_MAX above, so the cast to int cannot turn negative.
    KESTREL_LOG_ENSURE(priKey->len != 0 && BIO_write(bio.get(), priKey->data, static_cast<int>(priKey->len)) > 0,
                       KESTREL_TLS_ERR_BIO_WRITE, "Failed to write priKey to bio.");
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr);
    if (pkey == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to read priKey.");
        ERR_clear_error();
        return KESTREL_TLS_ERR_PEM;
    }
    *key = pkey;
    return KESTREL_OK;
}

}  // extern "C"
