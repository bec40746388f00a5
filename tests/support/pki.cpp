// Generation of the test PKI. Everything is made through EVP_PKEY and X509
// calls; the named set is written to a fresh sibling directory and renamed
// into place, under a lock file, so parallel test binaries share one set.

#include "support/pki.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#ifndef KESTREL_TEST_PKI_DIR
#error "KESTREL_TEST_PKI_DIR names the cache directory of the test PKI"
#endif

namespace kestrel::testing {

namespace {

[[noreturn]] void Fail(const std::string &what)
{
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error("test PKI: " + what + ": " + buf);
}

void Check(int ok, const char *what)
{
    if (ok != 1) {
        Fail(what);
    }
}

void AddExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    UniquePtr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
        Fail("extension");
    }
}

UniquePtr<BIO> MemBio()
{
    UniquePtr<BIO> b(BIO_new(BIO_s_mem()));
    if (!b) {
        Fail("BIO");
    }
    return b;
}

std::string Drain(BIO *b)
{
    char *p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<size_t>(n));
}

}  // namespace

UniquePtr<EVP_PKEY> GenerateKey(KeyKind kind, int bits)
{
    EVP_PKEY *key = nullptr;
    switch (kind) {
    case KeyKind::P256:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        break;
    case KeyKind::P224:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-224");
        break;
    case KeyKind::P384:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
        break;
    case KeyKind::Rsa:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
        break;
    case KeyKind::RsaPss: {
        UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
            EVP_PKEY_keygen(ctx.get(), &key) != 1) {
            key = nullptr;
        }
        break;
    }
    case KeyKind::Ed25519:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        break;
    case KeyKind::Ed448:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448");
        break;
    }
    if (key == nullptr) {
        Fail("key generation");
    }
    return UniquePtr<EVP_PKEY>(key);
}

UniquePtr<X509> IssueCert(const CertOptions &o)
{
    UniquePtr<X509> cert(X509_new());
    Check(X509_set_version(cert.get(), o.version), "version");
    Check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), o.serial), "serial");
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), o.notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), o.notAfterDays * 86400L);
    X509_NAME *name = X509_get_subject_name(cert.get());
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(o.cn.c_str()),
                                     -1, -1, 0),
          "name");
    X509 *issuer = o.issuer != nullptr ? o.issuer : cert.get();
    Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)), "issuer");
    Check(X509_set_pubkey(cert.get(), o.key), "pubkey");
    if (o.version >= 2) {
        AddExt(cert.get(), issuer, NID_basic_constraints, o.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
        AddExt(cert.get(), issuer, NID_key_usage,
               o.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
        AddExt(cert.get(), issuer, NID_subject_key_identifier, "hash");
        if (o.issuer != nullptr) {
            AddExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
        }
    }
    EVP_PKEY *signer = o.issuerKey != nullptr ? o.issuerKey : o.key;
    const EVP_MD *md = o.digest != nullptr ? EVP_get_digestbyname(o.digest) : nullptr;
    if (X509_sign(cert.get(), signer, md) <= 0) {
        Fail("sign " + o.cn);
    }
    return cert;
}

UniquePtr<X509_CRL> IssueCrl(const CrlOptions &o)
{
    UniquePtr<X509_CRL> crl(X509_CRL_new());
    Check(X509_CRL_set_version(crl.get(), 1), "crl version");
    Check(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(o.issuer)), "crl issuer");
    UniquePtr<ASN1_STRING> last(X509_gmtime_adj(nullptr, o.lastUpdateDays * 86400L));
    UniquePtr<ASN1_STRING> next(X509_gmtime_adj(nullptr, o.nextUpdateDays * 86400L));
    Check(X509_CRL_set1_lastUpdate(crl.get(), last.get()), "lastUpdate");
    Check(X509_CRL_set1_nextUpdate(crl.get(), next.get()), "nextUpdate");
    for (X509 *r : o.revoked) {
        X509_REVOKED *rev = X509_REVOKED_new();
        Check(X509_REVOKED_set_serialNumber(rev, X509_get_serialNumber(r)), "revoked serial");
        Check(X509_REVOKED_set_revocationDate(rev, last.get()), "revocation date");
        Check(X509_CRL_add0_revoked(crl.get(), rev), "add revoked");
    }
    Check(X509_CRL_sort(crl.get()), "crl sort");
    if (X509_CRL_sign(crl.get(), o.signer, EVP_sha256()) <= 0) {
        Fail("crl sign");
    }
    return crl;
}

std::string ToPem(X509 *cert)
{
    auto b = MemBio();
    Check(PEM_write_bio_X509(b.get(), cert), "pem cert");
    return Drain(b.get());
}

std::string ToPem(X509_CRL *crl)
{
    auto b = MemBio();
    Check(PEM_write_bio_X509_CRL(b.get(), crl), "pem crl");
    return Drain(b.get());
}

std::string PrivateKeyPem(EVP_PKEY *key)
{
    auto b = MemBio();
    Check(PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "pem key");
    return Drain(b.get());
}

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

UniquePtr<X509> LoadCert(const std::string &path)
{
    const std::string pem = ReadText(path);
    UniquePtr<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return UniquePtr<X509>(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

UniquePtr<EVP_PKEY> LoadKey(const std::string &path)
{
    const std::string pem = ReadText(path);
    UniquePtr<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return UniquePtr<EVP_PKEY>(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

namespace {

struct Entity {
    UniquePtr<EVP_PKEY> key;
    UniquePtr<X509> cert;
};

class Writer {
public:
    explicit Writer(std::string dir) : dir_(std::move(dir)) {}

    Entity &Make(const std::string &name, UniquePtr<EVP_PKEY> key, CertOptions o)
    {
        o.cn = name;
        o.key = key.get();
        o.serial = ++serial_;
        Entity &e = made_[name];
        e.key = std::move(key);
        e.cert = IssueCert(o);
        WriteText(dir_ + "/" + name + ".pem", ToPem(e.cert.get()));
        WriteText(dir_ + "/" + name + ".key", PrivateKeyPem(e.key.get()));
        return e;
    }
    Entity &Under(const std::string &name, UniquePtr<EVP_PKEY> key, const Entity &issuer, CertOptions o = {})
    {
        o.issuer = issuer.cert.get();
        o.issuerKey = issuer.key.get();
        return Make(name, std::move(key), o);
    }
    void Crl(const std::string &name, const std::vector<std::string> &pems)
    {
        std::string all;
        for (const auto &p : pems) {
            all += p;
        }
        WriteText(dir_ + "/" + name + ".pem", all);
    }
    void Text(const std::string &file, const std::string &text) { WriteText(dir_ + "/" + file, text); }

private:
    std::string dir_;
    std::map<std::string, Entity> made_;
    long serial_ = 100;
};

CertOptions Ca()
{
    CertOptions o;
    o.ca = true;
    return o;
}

// OpenSSL's generator rounds an odd size down; primes of 1536 and 1535
// bits with their top two bits set give a modulus of exactly 3071 bits.
UniquePtr<EVP_PKEY> Rsa3071()
{
    UniquePtr<BIGNUM> p(BN_new()), q(BN_new()), n(BN_new()), e(BN_new()), d(BN_new());
    UniquePtr<BIGNUM> p1(BN_new()), q1(BN_new()), phi(BN_new()), dp(BN_new()), dq(BN_new()), qinv(BN_new());
    BN_CTX *bc = BN_CTX_new();
    BN_set_word(e.get(), 65537);
    bool ok = false;
    for (int tries = 0; tries < 20 && !ok; ++tries) {
        ok = BN_generate_prime_ex(p.get(), 1536, 0, nullptr, nullptr, nullptr) == 1 &&
             BN_generate_prime_ex(q.get(), 1535, 0, nullptr, nullptr, nullptr) == 1 &&
             BN_mul(n.get(), p.get(), q.get(), bc) == 1 && BN_sub(p1.get(), p.get(), BN_value_one()) == 1 &&
             BN_sub(q1.get(), q.get(), BN_value_one()) == 1 && BN_mul(phi.get(), p1.get(), q1.get(), bc) == 1 &&
             BN_mod_inverse(d.get(), e.get(), phi.get(), bc) != nullptr &&
             BN_mod(dp.get(), d.get(), p1.get(), bc) == 1 && BN_mod(dq.get(), d.get(), q1.get(), bc) == 1 &&
             BN_mod_inverse(qinv.get(), q.get(), p.get(), bc) != nullptr && BN_num_bits(n.get()) == 3071;
    }
    BN_CTX_free(bc);
    if (!ok) {
        Fail("rsa 3071");
    }
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) != 1) {
        key = nullptr;
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (key == nullptr) {
        Fail("rsa 3071 key");
    }
    return UniquePtr<EVP_PKEY>(key);
}

void Generate(const std::string &dir)
{
    Writer w(dir);
    auto p256 = [] { return GenerateKey(KeyKind::P256); };
    auto rsa = [](int bits) { return GenerateKey(KeyKind::Rsa, bits); };

    Entity &agentCa = w.Make("agent_ca", p256(), Ca());
    w.Under("server", p256(), agentCa);
    Entity &clientCa = w.Make("client_ca", p256(), Ca());
    w.Under("client", p256(), clientCa);
    Entity &deviceCa = w.Make("device_ca", p256(), Ca());
    w.Under("die0", p256(), deviceCa);
    w.Under("die1", p256(), deviceCa);

    Entity &rsaCa = w.Make("rsa_ca", rsa(3072), Ca());
    w.Under("rsa_leaf", rsa(3072), rsaCa);
    Entity &pssCa = w.Make("pss_ca", GenerateKey(KeyKind::RsaPss, 3072), Ca());
    w.Under("pss_leaf", GenerateKey(KeyKind::RsaPss, 3072), pssCa);

    Entity &root = w.Make("chain_root", p256(), Ca());
    Entity &inter = w.Under("chain_inter", p256(), root, Ca());
    Entity &leaf = w.Under("chain_leaf", p256(), inter);
    w.Text("chain_leaf_full.pem", ToPem(leaf.cert.get()) + ToPem(inter.cert.get()));

    Entity &foreign = w.Make("foreign_ca", p256(), Ca());

    // Negatives and boundaries of the algorithm policy.
    CertOptions v1;
    v1.version = 0;
    w.Under("v1", rsa(1024), rsaCa, v1);
    CertOptions v2;
    v2.version = 1;
    w.Under("v2", p256(), agentCa, v2);
    w.Under("rsa2048", rsa(2048), rsaCa);
    w.Under("rsa3071", Rsa3071(), rsaCa);
    w.Under("p224", GenerateKey(KeyKind::P224), agentCa);
    w.Under("p384", GenerateKey(KeyKind::P384), agentCa);
    CertOptions sha1;
    sha1.digest = "SHA1";
    w.Under("sha1_rsa", LoadKey(dir + "/rsa_leaf.key"), rsaCa, sha1);
    w.Under("sha1_ec", p256(), agentCa, sha1);
    CertOptions sha384;
    sha384.digest = "SHA384";
    w.Under("sha384_ec", p256(), agentCa, sha384);
    CertOptions sha512;
    sha512.digest = "SHA512";
    w.Under("sha512_rsa", LoadKey(dir + "/rsa_leaf.key"), rsaCa, sha512);
    CertOptions pure;
    pure.digest = nullptr;
    w.Make("ed25519", GenerateKey(KeyKind::Ed25519), pure);
    w.Make("ed448", GenerateKey(KeyKind::Ed448), pure);
    w.Under("ed25519_under_ec", GenerateKey(KeyKind::Ed25519), agentCa);
    w.Under("rsa2048_under_ec", LoadKey(dir + "/rsa2048.key"), agentCa);
    w.Under("p256_under_rsa", p256(), rsaCa);
    w.Under("p224_under_rsa", GenerateKey(KeyKind::P224), rsaCa);

    // Agent leaves a client must refuse.
    CertOptions expired;
    expired.notBeforeDays = -30;
    expired.notAfterDays = -1;
    w.Under("server_expired", p256(), agentCa, expired);
    CertOptions notYet;
    notYet.notBeforeDays = 10;
    notYet.notAfterDays = 20;
    w.Under("server_notyet", p256(), agentCa, notYet);
    w.Make("server_selfsigned", p256(), CertOptions{});
    w.Under("server_foreign", p256(), foreign);
    Entity &revoked = w.Under("server_revoked", p256(), agentCa);

    // CRLs.
    auto crl = [](Entity &issuer, EVP_PKEY *signer, std::vector<X509 *> rev, long last = -1, long next = 30) {
        CrlOptions o;
        o.issuer = issuer.cert.get();
        o.signer = signer;
        o.revoked = std::move(rev);
        o.lastUpdateDays = last;
        o.nextUpdateDays = next;
        return ToPem(IssueCrl(o).get());
    };
    const std::string revoking = crl(agentCa, agentCa.key.get(), {revoked.cert.get()});
    w.Crl("crl_empty", {crl(agentCa, agentCa.key.get(), {})});
    w.Crl("crl_revoking", {revoking});
    w.Crl("crl_expired", {crl(agentCa, agentCa.key.get(), {}, -30, -1)});
    w.Crl("crl_notyet", {crl(agentCa, agentCa.key.get(), {}, 10, 40)});
    w.Crl("crl_wrong_signer", {crl(agentCa, foreign.key.get(), {})});
    w.Crl("crl_combined", {revoking, crl(deviceCa, deviceCa.key.get(), {})});
    w.Crl("crl_chain", {crl(root, root.key.get(), {}), crl(inter, inter.key.get(), {})});
    w.Crl("crl_chain_root", {crl(root, root.key.get(), {})});
    w.Text("crl_garbage.pem", "-----BEGIN X509 CRL-----\nbm90IGEgY3Js\n-----END X509 CRL-----\n");
    w.Text("complete", "1\n");
}

}  // namespace

const TestPki &TestPki::Get()
{
    static const TestPki pki = [] {
        namespace fs = std::filesystem;
        const std::string dir = KESTREL_TEST_PKI_DIR;
        fs::create_directories(fs::path(dir).parent_path());
        // One generator at a time; the others wait and then reuse its set.
        const UniqueFd lock(::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
            throw std::runtime_error("test PKI: cannot lock " + dir);
        }
        if (!fs::exists(dir + "/complete")) {
            std::error_code ec;
            fs::remove_all(dir, ec);
            const std::string tmp = dir + ".tmp." + std::to_string(::getpid());
            fs::remove_all(tmp, ec);
            fs::create_directories(tmp);
            fs::permissions(tmp, fs::perms::owner_all, fs::perm_options::replace);
            Generate(tmp);
            fs::rename(tmp, dir);
        }
        return TestPki(dir);
    }();
    return pki;
}

}  // namespace kestrel::testing
