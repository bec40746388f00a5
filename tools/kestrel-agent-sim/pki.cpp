// The development PKI of the simulator: CAs, the agent's server and client
// certificates, the client key in its encrypted file format, die
// certificates of every kind the tests need, and CRLs. EC P-256 with
// SHA-256 throughout, which the library's certificate policy accepts and
// which is quick to generate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tools/kestrel-agent-sim/sim.h"

namespace kestrel::agentsim {
namespace {

template <class T, void (*F)(T *)> struct Free {
    void operator()(T *p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Crl = std::unique_ptr<X509_CRL, Free<X509_CRL, X509_CRL_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

constexpr long kDay = 24 * 3600;

Key NewKey()
{
    return Key(EVP_EC_gen("P-256"));
}

bool AddExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        return false;
    }
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// MakeCert issues a certificate for key, signed by issuerKey as issuer (or
// self-signed when issuer is null), valid from notBefore to notAfter seconds
// around now.
Cert MakeCert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuerKey, bool ca, long serial, long notBefore,
              long notAfter, const char *san = nullptr)
{
    Cert cert(X509_new());
    if (cert == nullptr || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter) == nullptr || X509_set_pubkey(cert.get(), key) != 1) {
        return nullptr;
    }
    X509_NAME *name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("kestrel dev"), -1,
                                   -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0) !=
            1) {
        return nullptr;
    }
    X509 *signer = issuer == nullptr ? cert.get() : issuer;
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) {
        return nullptr;
    }
    if (!AddExt(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") ||
        !AddExt(cert.get(), signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") ||
        !AddExt(cert.get(), signer, NID_subject_key_identifier, "hash") ||
        (issuer != nullptr && !AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid")) ||
        (san != nullptr && !AddExt(cert.get(), signer, NID_subject_alt_name, san))) {
        return nullptr;
    }
    if (X509_sign(cert.get(), issuer == nullptr ? key : issuerKey, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return cert;
}

Crl MakeCrl(X509 *issuer, EVP_PKEY *issuerKey, const std::vector<X509 *> &revoked)
{
    Crl crl(X509_CRL_new());
    if (crl == nullptr || X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
        X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer)) != 1) {
        return nullptr;
    }
    std::unique_ptr<ASN1_TIME, Free<ASN1_TIME, ASN1_TIME_free>> last(X509_gmtime_adj(nullptr, -3600));
    std::unique_ptr<ASN1_TIME, Free<ASN1_TIME, ASN1_TIME_free>> next(X509_gmtime_adj(nullptr, 30 * kDay));
    if (last == nullptr || next == nullptr || X509_CRL_set1_lastUpdate(crl.get(), last.get()) != 1 ||
        X509_CRL_set1_nextUpdate(crl.get(), next.get()) != 1) {
        return nullptr;
    }
    for (X509 *cert : revoked) {
        X509_REVOKED *entry = X509_REVOKED_new();
        if (entry == nullptr || X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(cert)) != 1 ||
            X509_REVOKED_set_revocationDate(entry, last.get()) != 1 || X509_CRL_add0_revoked(crl.get(), entry) != 1) {
            X509_REVOKED_free(entry);
            return nullptr;
        }
    }
    if (X509_CRL_sort(crl.get()) != 1 || X509_CRL_sign(crl.get(), issuerKey, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return crl;
}

bool WriteFile(const std::string &path, const void *data, size_t len, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, data, len) == static_cast<ssize_t>(len) && ::fchmod(fd, mode) == 0;
    return ::close(fd) == 0 && ok;
}

bool WriteBio(const std::string &path, BIO *bio, mode_t mode)
{
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return len > 0 && WriteFile(path, data, static_cast<size_t>(len), mode);
}

bool WriteCert(const std::string &path, X509 *cert)
{
    Bio bio(BIO_new(BIO_s_mem()));
    return bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1 && WriteBio(path, bio.get(), 0644);
}

// WriteCerts writes several certificates into one PEM file, in order.
bool WriteCerts(const std::string &path, const std::vector<X509 *> &certs)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr) {
        return false;
    }
    for (X509 *c : certs) {
        if (PEM_write_bio_X509(bio.get(), c) != 1) {
            return false;
        }
    }
    return WriteBio(path, bio.get(), 0644);
}

bool WriteKey(const std::string &path, EVP_PKEY *key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    return bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
           WriteBio(path, bio.get(), 0600);
}

// WriteCrls writes several CRLs into one PEM file: the host hands one CRL
// file to both its connections, so it must cover the agent's chain and the
// dies'.
bool WriteCrls(const std::string &path, const std::vector<X509_CRL *> &crls)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr) {
        return false;
    }
    for (X509_CRL *c : crls) {
        if (PEM_write_bio_X509_CRL(bio.get(), c) != 1) {
            return false;
        }
    }
    return WriteBio(path, bio.get(), 0644);
}

bool WriteCrl(const std::string &path, X509_CRL *crl)
{
    Bio bio(BIO_new(BIO_s_mem()));
    return bio != nullptr && PEM_write_bio_X509_CRL(bio.get(), crl) == 1 && WriteBio(path, bio.get(), 0644);
}

// WriteKeyFile stores key as the library's encrypted key file: a spare
// byte, algId 1 (AES-256-GCM), 16-byte salt, iteration count (LE), 16-byte
// tag, 12-byte IV, then the cipher text of the PEM key; the file key is
// PBKDF2-HMAC-SHA256 of the password.
bool WriteKeyFile(const std::string &path, EVP_PKEY *key, const std::string &password)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return false;
    }
    char *pem = nullptr;
    const long pemLen = BIO_get_mem_data(bio.get(), &pem);
    uint8_t salt[16];
    uint8_t iv[12];
    uint8_t fileKey[32];
    uint8_t tag[16];
    const uint32_t iterations = 10000;
    if (pemLen <= 0 || RAND_bytes(salt, sizeof salt) != 1 || RAND_bytes(iv, sizeof iv) != 1 ||
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt,
                          static_cast<int>(iterations), EVP_sha256(), sizeof fileKey, fileKey) != 1) {
        return false;
    }
    std::vector<uint8_t> out(50 + static_cast<size_t>(pemLen));
    std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int fin = 0;
    const bool ok = ctx != nullptr &&
                    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, sizeof iv, nullptr) == 1 &&
                    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, fileKey, iv) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), out.data() + 50, &len, reinterpret_cast<const uint8_t *>(pem),
                                      static_cast<int>(pemLen)) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), out.data() + 50 + len, &fin) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
    OPENSSL_cleanse(fileKey, sizeof fileKey);
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    out[0] = 0;
    out[1] = 1;
    std::memcpy(out.data() + 2, salt, sizeof salt);
    for (int i = 0; i < 4; ++i) {
        out[18 + i] = static_cast<uint8_t>(iterations >> (8 * i));
    }
    std::memcpy(out.data() + 22, tag, sizeof tag);
    std::memcpy(out.data() + 38, iv, sizeof iv);
    out.resize(50 + static_cast<size_t>(len + fin));
    const bool written = WriteFile(path, out.data(), out.size(), 0600);
    OPENSSL_cleanse(out.data(), out.size());
    return written;
}

std::string RandomPassword()
{
    uint8_t raw[12];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        return {};
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : raw) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

bool ReadSmallFile(const std::string &path, std::string *out)
{
    FILE *fp = std::fopen(path.c_str(), "re");
    if (fp == nullptr) {
        return false;
    }
    char buf[256] = {0};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, fp);
    std::fclose(fp);
    out->assign(buf, n);
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) {
        out->pop_back();
    }
    return !out->empty();
}

}  // namespace

PkiFiles PkiLayout(const std::string &dir)
{
    PkiFiles f;
    f.dir = dir;
    f.agentCaCert = dir + "/agent_ca.pem";
    f.agentServerCert = dir + "/agent_server.pem";
    f.agentServerKey = dir + "/agent_server.key";
    f.clientCaCert = dir + "/client_ca.pem";
    f.clientCert = dir + "/client.pem";
    f.clientKeyPem = dir + "/client.key";
    f.clientKeyFile = dir + "/client.key.enc";
    f.deviceCaCert = dir + "/device_ca.pem";
    f.deviceCaKey = dir + "/device_ca.key";
    f.dieKey = dir + "/die.key";
    f.dieCert = dir + "/die.pem";
    f.dieExpiredCert = dir + "/die_expired.pem";
    f.dieRevokedCert = dir + "/die_revoked.pem";
    f.dieSelfSignedCert = dir + "/die_self_signed.pem";
    f.deviceCrl = dir + "/device_ca.crl";
    f.foreignCrl = dir + "/foreign.crl";
    f.otherCaCert = dir + "/other_ca.pem";
    f.combinedCrl = dir + "/crls.pem";
    return f;
}

bool GeneratePki(const std::string &dir, PkiFiles *out, std::string *error)
{
    PkiFiles f = PkiLayout(dir);
    f.clientKeyPassword = RandomPassword();
    Key agentCaKey = NewKey();
    Key serverKey = NewKey();
    Key clientCaKey = NewKey();
    Key clientKey = NewKey();
    Key deviceCaKey = NewKey();
    Key dieKey = NewKey();
    Key otherCaKey = NewKey();
    if (!agentCaKey || !serverKey || !clientCaKey || !clientKey || !deviceCaKey || !dieKey || !otherCaKey ||
        f.clientKeyPassword.empty()) {
        *error = "key generation failed";
        return false;
    }
    const long year = 365 * kDay;
    Cert agentCa = MakeCert(agentCaKey.get(), "kestrel dev agent CA", nullptr, nullptr, true, 1, -kDay, 10 * year);
    Cert server = agentCa ? MakeCert(serverKey.get(), "127.0.0.1", agentCa.get(), agentCaKey.get(), false, 2, -kDay,
                                     year, "IP:127.0.0.1,DNS:localhost")
                          : nullptr;
    Cert clientCa = MakeCert(clientCaKey.get(), "kestrel dev client CA", nullptr, nullptr, true, 1, -kDay, 10 * year);
    Cert client = clientCa ? MakeCert(clientKey.get(), "kestrel dev host", clientCa.get(), clientCaKey.get(), false, 2,
                                      -kDay, year)
                           : nullptr;
    Cert deviceCa = MakeCert(deviceCaKey.get(), "kestrel dev device CA", nullptr, nullptr, true, 1, -kDay, 10 * year);
    Cert die =
        deviceCa ? MakeCert(dieKey.get(), "kestrel dev die", deviceCa.get(), deviceCaKey.get(), false, 10, -kDay, year)
                 : nullptr;
    Cert expired = deviceCa ? MakeCert(dieKey.get(), "kestrel dev die (expired)", deviceCa.get(), deviceCaKey.get(),
                                       false, 11, -3 * kDay, -kDay)
                            : nullptr;
    Cert revoked = deviceCa ? MakeCert(dieKey.get(), "kestrel dev die (revoked)", deviceCa.get(), deviceCaKey.get(),
                                       false, 12, -kDay, year)
                            : nullptr;
    Cert selfSigned = MakeCert(dieKey.get(), "kestrel dev die (self-signed)", nullptr, nullptr, false, 13, -kDay, year);
    Cert otherCa = MakeCert(otherCaKey.get(), "kestrel dev other CA", nullptr, nullptr, true, 1, -kDay, 10 * year);
    if (!server || !client || !die || !expired || !revoked || !selfSigned || !otherCa) {
        *error = "certificate generation failed";
        return false;
    }
    Crl deviceCrl = MakeCrl(deviceCa.get(), deviceCaKey.get(), {revoked.get()});
    Crl foreignCrl = MakeCrl(otherCa.get(), otherCaKey.get(), {});
    Crl agentCrl = MakeCrl(agentCa.get(), agentCaKey.get(), {});
    if (!deviceCrl || !foreignCrl || !agentCrl) {
        *error = "CRL generation failed";
        return false;
    }
    // The server file carries its chain, so a client that trusts only the
    // agent CA can verify it.
    const bool ok =
        WriteCert(f.agentCaCert, agentCa.get()) && WriteCerts(f.agentServerCert, {server.get()}) &&
        WriteKey(f.agentServerKey, serverKey.get()) && WriteCert(f.clientCaCert, clientCa.get()) &&
        WriteCert(f.clientCert, client.get()) && WriteKey(f.clientKeyPem, clientKey.get()) &&
        WriteKeyFile(f.clientKeyFile, clientKey.get(), f.clientKeyPassword) &&
        WriteFile(dir + "/client.key.password", f.clientKeyPassword.data(), f.clientKeyPassword.size(), 0600) &&
        WriteCert(f.deviceCaCert, deviceCa.get()) && WriteKey(f.deviceCaKey, deviceCaKey.get()) &&
        WriteKey(f.dieKey, dieKey.get()) && WriteCert(f.dieCert, die.get()) &&
        WriteCert(f.dieExpiredCert, expired.get()) && WriteCert(f.dieRevokedCert, revoked.get()) &&
        WriteCert(f.dieSelfSignedCert, selfSigned.get()) && WriteCrl(f.deviceCrl, deviceCrl.get()) &&
        WriteCrl(f.foreignCrl, foreignCrl.get()) && WriteCert(f.otherCaCert, otherCa.get()) &&
        WriteCrls(f.combinedCrl, {deviceCrl.get(), agentCrl.get()});
    if (!ok) {
        *error = "cannot write the PKI files into " + dir;
        return false;
    }
    *out = f;
    return true;
}

bool LoadPki(const std::string &dir, PkiFiles *out, std::string *error)
{
    PkiFiles f = PkiLayout(dir);
    for (const std::string *p : {&f.agentCaCert, &f.agentServerCert, &f.agentServerKey, &f.clientCaCert, &f.clientCert,
                                 &f.clientKeyFile, &f.deviceCaCert, &f.dieKey, &f.dieCert, &f.dieExpiredCert,
                                 &f.dieRevokedCert, &f.dieSelfSignedCert, &f.deviceCrl, &f.combinedCrl}) {
        if (::access(p->c_str(), R_OK) != 0) {
            *error = "missing PKI file " + *p;
            return false;
        }
    }
    if (!ReadSmallFile(dir + "/client.key.password", &f.clientKeyPassword)) {
        *error = "missing " + dir + "/client.key.password";
        return false;
    }
    *out = f;
    return true;
}

}  // namespace kestrel::agentsim
