// The test PKI: one fixed set of named files (CAs, leaves, the negatives
// the policy refuses, CRLs) made with the development PKI (devpki),
// generated once per build tree and shared by every test binary (RSA-3072
// keys take a while), and small readers of PEM files.
#ifndef KESTREL_TESTS_SUPPORT_PKI_H
#define KESTREL_TESTS_SUPPORT_PKI_H

#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/openssl_ptr.h"

namespace kestrel::testing {

UniquePtr<X509> LoadCert(const std::string &path);
UniquePtr<EVP_PKEY> LoadKey(const std::string &path);
std::string ReadText(const std::string &path);
void WriteText(const std::string &path, const std::string &text);

// TestPki names files of one generated set: "<name>.pem" certificates,
// "<name>.key" their unencrypted PKCS#8 keys, "crl_<what>.pem" CRLs.
//   agent_ca, server                   EC P-256 agent root and server leaf
//   client_ca, client                  EC P-256 client CA and client leaf
//   device_ca, die0, die1              EC P-256 device CA and die leaves
//   rsa_ca, rsa_leaf                   RSA-3072 chain
//   pss_ca, pss_leaf                   RSA-PSS-3072 chain
//   chain_root, chain_inter, chain_leaf  three levels; chain_leaf_full.pem
//                                      holds leaf then intermediate
//   foreign_ca                         a CA nobody trusts
//   v1 (RSA-1024), v2                  old versions
//   rsa2048, rsa3071, p224, p384       key-size boundaries
//   sha1_rsa, sha1_ec                  SHA-1 signatures
//   sha384_ec, sha512_rsa              other digests
//   ed25519, ed448                     other signature algorithms
//   rsa2048_under_ec, p256_under_rsa, p224_under_rsa, ed25519_under_ec
//                                      mixed key and signer types
//   server_expired, server_notyet, server_selfsigned, server_foreign,
//   server_revoked                     agent leaves a client must refuse
//   crl_empty, crl_revoking, crl_expired, crl_notyet, crl_wrong_signer,
//   crl_garbage, crl_combined (agent and device CAs), crl_chain (root
//   and intermediate), crl_chain_root (root only)
// The same directory holds the agent simulator's layout (agentsim::PkiLayout)
// on these agent and device CAs and this client key, so the simulator's
// tests and these share one set.
class TestPki {
public:
    static const TestPki &Get();
    std::string Path(const std::string &file) const { return dir_ + "/" + file; }
    std::string Cert(const std::string &name) const { return Path(name + ".pem"); }
    std::string Key(const std::string &name) const { return Path(name + ".key"); }
    const std::string &dir() const { return dir_; }

private:
    explicit TestPki(std::string dir) : dir_(std::move(dir)) {}
    std::string dir_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_PKI_H
