// Generation of the test PKI from the devpki pieces; the named set is
// written to a fresh sibling directory and renamed into place, under a lock
// file, so parallel test binaries share one set.

#include "support/pki.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "devpki/devpki.h"
#include "tools/kestrel-agent-sim/sim.h"

#ifndef KESTREL_TEST_PKI_DIR
#error "KESTREL_TEST_PKI_DIR names the cache directory of the test PKI"
#endif

namespace kestrel::testing {

namespace {

// Throws with the oldest entry of OpenSSL's error queue in the text. ERR_get_error removes just
// that entry, and with an empty queue it gives code 0, so the text then names no real cause.
[[noreturn]] void Fail(const std::string &what)
{
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error("test PKI: " + what + ": " + buf);
}

// Lets a create call and its check stand in one expression: the owning pointer is moved in, a null
// one ends in Fail, and any other is handed back with its ownership.
template <class P> P Made(P p, const std::string &what)
{
    if (!p) {
        Fail(what);
    }
    return p;
}

}  // namespace

// A file that cannot be opened gives an empty string and no exception, so LoadCert and LoadKey
// report a missing file as a null pointer.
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
    // A failed open leaves the stream in a failed state too, so this check also catches a path
    // that cannot be created.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Returns the first certificate of the file, so chain_leaf_full.pem gives the leaf, and null when
// nothing parses. The BIO reads straight from pem without copying it, so pem has to outlive b.
UniquePtr<X509> LoadCert(const std::string &path)
{
    const std::string pem = ReadText(path);
    UniquePtr<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return UniquePtr<X509>(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

// Null when the file is missing or holds no private key. With no callback and no password given,
// OpenSSL would prompt on the terminal for an encrypted key; the keys Writer writes are
// unencrypted.
UniquePtr<EVP_PKEY> LoadKey(const std::string &path)
{
    const std::string pem = ReadText(path);
    UniquePtr<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return UniquePtr<EVP_PKEY>(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

namespace {

using devpki::CertOptions;
using devpki::kDay;
using devpki::KeyKind;

// Owns both halves of one identity. Certificates and CRLs issued later borrow the raw pointers, so
// an issuer's Entity must still be alive at that point.
struct Entity {
    devpki::Key key;
    devpki::Cert cert;
};

// Days(a, b) is valid from a to b days around now.
CertOptions Days(long notBefore, long notAfter)
{
    CertOptions o;
    // Both ends are offsets from now and may be negative: Days(-30, -1) ended yesterday, Days(10,
    // 20) starts in ten days.
    o.notBefore = notBefore * kDay;
    o.notAfter = notAfter * kDay;
    return o;
}

// Starts a day in the past, so a small clock difference cannot make a new certificate not yet
// valid, and runs for about ten years.
CertOptions Leaf()
{
    return Days(-1, 3650);
}

CertOptions Ca()
{
    CertOptions o = Leaf();
    o.ca = true;
    return o;
}

// Takes OpenSSL's constants, which count from zero: X509_VERSION_1 is 0 and X509_VERSION_2 is 1.
CertOptions Version(long version)
{
    CertOptions o = Leaf();
    o.version = version;
    return o;
}

// Null stands for no separate digest, which Ed25519 and Ed448 need because their signature scheme
// fixes its own hash.
CertOptions Digest(const char *digest)
{
    CertOptions o = Leaf();
    o.digest = digest;
    return o;
}

// Writer names, numbers and writes the certificates of the set: the common
// name is the file name, serials count up from 101, leaves carry
// digitalSignature and keyEncipherment.
class Writer {
public:
    explicit Writer(std::string dir) : dir_(std::move(dir)) {}

    // Issues and writes one certificate with its key; with no issuer set in o it is self-signed,
    // as the roots are. The returned reference stays valid while more entries are made, because
    // std::map never moves its nodes. A repeated name would replace both the entry and its files.
    Entity &Make(const std::string &name, devpki::Key key, CertOptions o)
    {
        o.cn = name;
        devpki::Key owned = Made(std::move(key), "key of " + name);
        o.key = owned.get();
        // A CRL lists revoked certificates by serial, so distinct numbers keep the entry for
        // server_revoked from hitting another leaf of agent_ca.
        o.serial = ++serial_;
        o.leafKeyUsage = "critical,digitalSignature,keyEncipherment";
        Entity &e = made_[name];
        e.key = std::move(owned);
        e.cert = Made(devpki::IssueCert(o), "sign " + name);
        if (!devpki::WriteCerts(Path(name + ".pem"), {e.cert.get()}) ||
            !devpki::WritePrivateKey(Path(name + ".key"), e.key.get())) {
            Fail("write " + name);
        }
        return e;
    }
    // The issuer must come from an earlier Make or Under, since its certificate and key sign this
    // one. The default options make a leaf; an intermediate has to pass Ca() itself.
    Entity &Under(const std::string &name, devpki::Key key, const Entity &issuer, CertOptions o = Leaf())
    {
        o.issuer = issuer.cert.get();
        o.issuerKey = issuer.key.get();
        return Make(name, std::move(key), o);
    }
    void Crls(const std::string &name, const std::vector<X509_CRL *> &crls)
    {
        if (!devpki::WriteCrls(Path(name + ".pem"), crls)) {
            Fail("write " + name);
        }
    }
    void Text(const std::string &file, const std::string &text) { WriteText(Path(file), text); }
    std::string Path(const std::string &file) const { return dir_ + "/" + file; }

private:
    std::string dir_;
    std::map<std::string, Entity> made_;
    long serial_ = 100;
};

// Fills an existing directory. Order matters: issuers come before what they sign, reused keys
// after the entry that wrote them, and the marker file last.
void Generate(const std::string &dir)
{
    Writer w(dir);
    auto p256 = [] { return devpki::GenerateKey(KeyKind::kP256); };
    auto rsa = [](int bits) { return devpki::GenerateKey(KeyKind::kRsa, bits); };
    // Reads back the key file of an earlier entry, which avoids another slow RSA generation. If
    // that file is missing the key is null, and Make throws.
    auto reuse = [&](const std::string &name) { return devpki::Key(LoadKey(w.Path(name + ".key")).release()); };

    Entity &agentCa = w.Make("agent_ca", p256(), Ca());
    w.Under("server", p256(), agentCa);
    Entity &clientCa = w.Make("client_ca", p256(), Ca());
    Entity &client = w.Under("client", p256(), clientCa);
    Entity &deviceCa = w.Make("device_ca", p256(), Ca());
    w.Under("die0", p256(), deviceCa);
    w.Under("die1", p256(), deviceCa);

    Entity &rsaCa = w.Make("rsa_ca", rsa(3072), Ca());
    w.Under("rsa_leaf", rsa(3072), rsaCa);
    Entity &pssCa = w.Make("pss_ca", devpki::GenerateKey(KeyKind::kRsaPss, 3072), Ca());
    w.Under("pss_leaf", devpki::GenerateKey(KeyKind::kRsaPss, 3072), pssCa);

    Entity &root = w.Make("chain_root", p256(), Ca());
    Entity &inter = w.Under("chain_inter", p256(), root, Ca());
    Entity &leaf = w.Under("chain_leaf", p256(), inter);
    // Leaf first, then its issuer, the order TLS expects in a chain file; the root is left out
    // because the verifier has to hold it already.
    w.Text("chain_leaf_full.pem", devpki::CertsPem({leaf.cert.get(), inter.cert.get()}));

    Entity &foreign = w.Make("foreign_ca", p256(), Ca());

    // Negatives and boundaries of the algorithm policy.
    w.Under("v1", rsa(1024), rsaCa, Version(X509_VERSION_1));
    w.Under("v2", p256(), agentCa, Version(X509_VERSION_2));
    w.Under("rsa2048", rsa(2048), rsaCa);
    // One bit short of the 3072 used by rsa_ca and rsa_leaf.
    w.Under("rsa3071", rsa(3071), rsaCa);
    w.Under("p224", devpki::GenerateKey(KeyKind::kP224), agentCa);
    w.Under("p384", devpki::GenerateKey(KeyKind::kP384), agentCa);
    // Same key and issuer as rsa_leaf, so the signature digest is what sets this certificate
    // apart.
    w.Under("sha1_rsa", reuse("rsa_leaf"), rsaCa, Digest("SHA1"));
    w.Under("sha1_ec", p256(), agentCa, Digest("SHA1"));
    w.Under("sha384_ec", p256(), agentCa, Digest("SHA384"));
    w.Under("sha512_rsa", reuse("rsa_leaf"), rsaCa, Digest("SHA512"));
    // Self-signed, so the Edwards key itself signs and no digest may be named. In ed25519_under_ec
    // the signer is the P-256 CA, which is why that one keeps the default options.
    w.Make("ed25519", devpki::GenerateKey(KeyKind::kEd25519), Digest(nullptr));
    w.Make("ed448", devpki::GenerateKey(KeyKind::kEd448), Digest(nullptr));
    w.Under("ed25519_under_ec", devpki::GenerateKey(KeyKind::kEd25519), agentCa);
    w.Under("rsa2048_under_ec", reuse("rsa2048"), agentCa);
    w.Under("p256_under_rsa", p256(), rsaCa);
    w.Under("p224_under_rsa", devpki::GenerateKey(KeyKind::kP224), rsaCa);

    // Agent leaves a client must refuse.
    w.Under("server_expired", p256(), agentCa, Days(-30, -1));
    w.Under("server_notyet", p256(), agentCa, Days(10, 20));
    w.Make("server_selfsigned", p256(), Leaf());
    w.Under("server_foreign", p256(), foreign);
    Entity &revoked = w.Under("server_revoked", p256(), agentCa);

    // CRLs, from lastUpdate to nextUpdate days around now.
    std::vector<devpki::Crl> keep;
    // The keep vector owns each CRL until Generate returns; the raw pointer handed out stays good
    // when the vector grows, since only the owners move. The signer is separate from the issuer so
    // that the two can disagree.
    auto crl = [&keep](Entity &issuer, EVP_PKEY *signer, std::vector<X509 *> rev, long last = -1, long next = 30) {
        devpki::CrlOptions o;
        o.issuer = issuer.cert.get();
        o.signer = signer;
        o.revoked = std::move(rev);
        o.lastUpdate = last * kDay;
        o.nextUpdate = next * kDay;
        keep.push_back(Made(devpki::IssueCrl(o), "crl"));
        return keep.back().get();
    };
    // Made once and written to two files, crl_revoking and crl_combined.
    X509_CRL *revoking = crl(agentCa, agentCa.key.get(), {revoked.cert.get()});
    w.Crls("crl_empty", {crl(agentCa, agentCa.key.get(), {})});
    w.Crls("crl_revoking", {revoking});
    w.Crls("crl_expired", {crl(agentCa, agentCa.key.get(), {}, -30, -1)});
    w.Crls("crl_notyet", {crl(agentCa, agentCa.key.get(), {}, 10, 40)});
    // Names agent_ca as its issuer but is signed with the key of foreign_ca, so it is found for
    // agent_ca's leaves and then fails the signature check.
    w.Crls("crl_wrong_signer", {crl(agentCa, foreign.key.get(), {})});
    w.Crls("crl_combined", {revoking, crl(deviceCa, deviceCa.key.get(), {})});
    w.Crls("crl_chain", {crl(root, root.key.get(), {}), crl(inter, inter.key.get(), {})});
    w.Crls("crl_chain_root", {crl(root, root.key.get(), {})});
    // Written as plain text because Crls takes only X509_CRL objects.
    w.Text("crl_garbage.pem", "-----BEGIN X509 CRL-----\nbm90IGEgY3Js\n-----END X509 CRL-----\n");

    // The simulator's layout on the same CAs and client key: its five shared
    // files are the ones above, the rest (agent server leaf for 127.0.0.1,
    // encrypted client key, dies, other CA, CRLs) its generator adds.
    agentsim::PkiRoots roots;
    // These pointers are borrowed from the entries of w, which lives until the end of this
    // function.
    roots.agentCa = agentCa.cert.get();
    roots.agentCaKey = agentCa.key.get();
    roots.deviceCa = deviceCa.cert.get();
    roots.deviceCaKey = deviceCa.key.get();
    roots.clientKey = client.key.get();
    agentsim::PkiFiles sim;
    std::string error;
    if (!agentsim::GenerateUnderRoots(dir, roots, &sim, &error)) {
        throw std::runtime_error("test PKI: " + error);
    }
    // Get accepts a directory only if this file exists, so it must stay the last write; an
    // exception above leaves the set unmarked.
    w.Text("complete", "1\n");
}

}  // namespace

// The static local makes this run once per process, also with several threads calling; if it
// throws, the next call tries again. The file lock does the same job between processes.
const TestPki &TestPki::Get()
{
    static const TestPki pki = [] {
        namespace fs = std::filesystem;
        const std::string dir = KESTREL_TEST_PKI_DIR;
        // Only the parent is created: the lock file needs it, and dir itself appears through the
        // rename.
        fs::create_directories(fs::path(dir).parent_path());
        // One generator at a time; the others wait and then reuse its set.
        const UniqueFd lock(::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
            throw std::runtime_error("test PKI: cannot lock " + dir);
        }
        // Checked after the lock is held, so a process that waited sees the set its predecessor
        // finished and skips generation.
        if (!fs::exists(dir + "/complete")) {
            std::error_code ec;
            // A directory without the marker is cleared first, because rename cannot replace a
            // non-empty directory.
            fs::remove_all(dir, ec);
            // Being a sibling of dir keeps it on the same file system, where rename is atomic. A
            // leftover from an earlier process with the same pid is removed next.
            const std::string tmp = dir + ".tmp." + std::to_string(::getpid());
            fs::remove_all(tmp, ec);
            fs::create_directories(tmp);
            // The set holds unencrypted private keys, so only the owner gets access; the mode
            // survives the rename.
            fs::permissions(tmp, fs::perms::owner_all, fs::perm_options::replace);
            Generate(tmp);
            fs::rename(tmp, dir);
        }
        return TestPki(dir);
    }();
    return pki;
}

}  // namespace kestrel::testing
