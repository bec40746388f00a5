// The development PKI of the simulator: CAs, the agent's server and client
// certificates, the client key in its encrypted file format, die
// certificates of every kind the tests need, and CRLs. EC P-256 with
// SHA-256 throughout, which the library's certificate policy accepts and
// which is quick to generate.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "devpki/devpki.h"
#include "tools/kestrel-agent-sim/sim.h"

namespace kestrel::agentsim {
namespace {

using devpki::kDay;

// Creates, writes and reloads a directory of keys, certificates and CRLs. GeneratePki makes the
// CAs and the client pair, then passes borrowed pointers to GenerateUnderRoots, which adds the
// server and die certificates, the CRLs and the encrypted client key. LoadPki creates nothing: it
// checks that the files are readable and reads the password back. All three take their paths from
// PkiLayout and assign *out only on success, so after a failure the caller has just *error, though
// some files may already be on disk.
devpki::Key NewKey()
{
    return devpki::GenerateKey(devpki::KeyKind::kP256);
}

// MakeCert issues a certificate of the "kestrel dev" organisation for key,
// signed by issuerKey as issuer (both null: self-signed; an issuer whose
// own issue failed fails this one too), valid from notBefore to notAfter
// seconds around now.
devpki::Cert MakeCert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuerKey, bool ca, long serial,
                      long notBefore, long notAfter, const char *san = nullptr)
{
    devpki::CertOptions o;
    o.organization = "kestrel dev";
    o.cn = cn;
    o.key = key;
    o.issuer = issuer;
    o.issuerKey = issuerKey;
    o.ca = ca;
    o.serial = serial;
    o.notBefore = notBefore;
    o.notAfter = notAfter;
    o.subjectAltName = san;
    return devpki::IssueCert(o);
}

// The signer must be the private key of issuer, or the CRL won't verify against that CA. An empty
// revoked list still yields a signed CRL, one with no entries.
devpki::Crl MakeCrl(X509 *issuer, EVP_PKEY *issuerKey, const std::vector<X509 *> &revoked)
{
    devpki::CrlOptions o;
    o.issuer = issuer;
    o.signer = issuerKey;
    o.revoked = revoked;
    return devpki::IssueCrl(o);
}

// WriteKeyFile stores key as the library's encrypted key file, AES-256-GCM
// under the password.
bool WriteKeyFile(const std::string &path, EVP_PKEY *key, const std::string &password)
{
    devpki::KeyFileOptions o;
    o.password = password;
    o.plaintext = devpki::PrivateKeyPem(key);
    const bool ok = !o.plaintext.empty() && devpki::WriteKeyFile(path, o);
    // Wipes the unencrypted PEM before its memory is released. The result is held in ok first so
    // that this also runs when the write has failed.
    OPENSSL_cleanse(o.plaintext.data(), o.plaintext.size());
    return ok;
}

// Twelve random bytes become 24 hex digits, high half first: 0xa7 is appended as "a7". An empty
// string reports that the random generator failed, and the caller must test for it.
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

// Reads at most 255 bytes and ignores the rest. Line ends at the tail are stripped, so a password
// file saved with a final newline gives the same password. A file with nothing left after that
// counts as a failure, just like one that can't be opened.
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

// Only joins strings; the disk isn't touched and clientKeyPassword is left unset. Generation and
// loading both depend on these names, so renaming one makes existing directories fail to load. The
// password file isn't among the fields, and its name is spelled out wherever it is used.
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
    const PkiFiles f = PkiLayout(dir);
    devpki::Key agentCaKey = NewKey();
    devpki::Key clientCaKey = NewKey();
    devpki::Key clientKey = NewKey();
    devpki::Key deviceCaKey = NewKey();
    if (!agentCaKey || !clientCaKey || !clientKey || !deviceCaKey) {
        *error = "key generation failed";
        return false;
    }
    // kDay is in seconds, like the offsets MakeCert takes. Certificates start a day in the past so
    // that a host whose clock runs slightly behind still accepts them.
    const long year = 365 * kDay;
    devpki::Cert agentCa =
        MakeCert(agentCaKey.get(), "kestrel dev agent CA", nullptr, nullptr, true, 1, -kDay, 10 * year);
    devpki::Cert clientCa =
        MakeCert(clientCaKey.get(), "kestrel dev client CA", nullptr, nullptr, true, 1, -kDay, 10 * year);
    devpki::Cert client =
        MakeCert(clientKey.get(), "kestrel dev host", clientCa.get(), clientCaKey.get(), false, 2, -kDay, year);
    devpki::Cert deviceCa =
        MakeCert(deviceCaKey.get(), "kestrel dev device CA", nullptr, nullptr, true, 1, -kDay, 10 * year);
    // clientCa needs no test of its own: client is issued from it, and a failed issuer makes that
    // certificate fail too.
    if (!agentCa || !client || !deviceCa) {
        *error = "certificate generation failed";
        return false;
    }
    using devpki::WriteCerts;
    using devpki::WritePrivateKey;
    // The chain stops at the first write that fails, leaving the files before it in place.
    const bool ok = WriteCerts(f.agentCaCert, {agentCa.get()}) && WriteCerts(f.clientCaCert, {clientCa.get()}) &&
                    WriteCerts(f.clientCert, {client.get()}) && WritePrivateKey(f.clientKeyPem, clientKey.get()) &&
                    WriteCerts(f.deviceCaCert, {deviceCa.get()}) && WritePrivateKey(f.deviceCaKey, deviceCaKey.get());
    if (!ok) {
        *error = "cannot write the PKI files into " + dir;
        return false;
    }
    // PkiRoots gets plain pointers while the handles above keep ownership, which works because
    // they live until the call below has returned. The client CA isn't passed on, as nothing
    // further is signed with it; the client key is, because its encrypted file is written there.
    PkiRoots roots;
    roots.agentCa = agentCa.get();
    roots.agentCaKey = agentCaKey.get();
    roots.deviceCa = deviceCa.get();
    roots.deviceCaKey = deviceCaKey.get();
    roots.clientKey = clientKey.get();
    return GenerateUnderRoots(dir, roots, out, error);
}

// Issues everything that depends on roots owned by the caller, who must keep them alive during the
// call. New keys and a new password are made each time. The root certificates, the client
// certificate and the plain client key are not written here.
bool GenerateUnderRoots(const std::string &dir, const PkiRoots &roots, PkiFiles *out, std::string *error)
{
    PkiFiles f = PkiLayout(dir);
    f.clientKeyPassword = RandomPassword();
    devpki::Key serverKey = NewKey();
    devpki::Key dieKey = NewKey();
    devpki::Key otherCaKey = NewKey();
    if (!serverKey || !dieKey || !otherCaKey || f.clientKeyPassword.empty()) {
        *error = "key generation failed";
        return false;
    }
    const long year = 365 * kDay;
    X509 *deviceCa = roots.deviceCa;
    EVP_PKEY *deviceCaKey = roots.deviceCaKey;
    devpki::Cert server = MakeCert(serverKey.get(), "127.0.0.1", roots.agentCa, roots.agentCaKey, false, 2, -kDay, year,
                                   "IP:127.0.0.1,DNS:localhost");
    // The four die certificates share dieKey, so one die key file serves whichever certificate is
    // presented. Their serials must differ: a CRL names certificates by serial, so if this one
    // were also 12, revoking the revoked die would hit the good one.
    devpki::Cert die = MakeCert(dieKey.get(), "kestrel dev die", deviceCa, deviceCaKey, false, 10, -kDay, year);
    // Valid from three days ago until one day ago, so it is properly signed by the device CA and
    // fails on its dates alone.
    devpki::Cert expired =
        MakeCert(dieKey.get(), "kestrel dev die (expired)", deviceCa, deviceCaKey, false, 11, -3 * kDay, -kDay);
    devpki::Cert revoked =
        MakeCert(dieKey.get(), "kestrel dev die (revoked)", deviceCa, deviceCaKey, false, 12, -kDay, year);
    devpki::Cert selfSigned =
        MakeCert(dieKey.get(), "kestrel dev die (self-signed)", nullptr, nullptr, false, 13, -kDay, year);
    devpki::Cert otherCa =
        MakeCert(otherCaKey.get(), "kestrel dev other CA", nullptr, nullptr, true, 1, -kDay, 10 * year);
    if (!server || !die || !expired || !revoked || !selfSigned || !otherCa) {
        *error = "certificate generation failed";
        return false;
    }
    devpki::Crl deviceCrl = MakeCrl(deviceCa, deviceCaKey, {revoked.get()});
    // Signed by a CA that issued none of the die certificates, so it is well formed but doesn't
    // cover their issuer.
    devpki::Crl foreignCrl = MakeCrl(otherCa.get(), otherCaKey.get(), {});
    // Revokes nothing, yet is needed: a verifier that checks revocation wants a CRL from the
    // issuer of the agent's certificate as well.
    devpki::Crl agentCrl = MakeCrl(roots.agentCa, roots.agentCaKey, {});
    if (!deviceCrl || !foreignCrl || !agentCrl) {
        *error = "CRL generation failed";
        return false;
    }
    // The server file holds the leaf alone: clients trust the agent CA,
    // which signed it directly. The host hands one CRL file to both its
    // connections, so crls.pem covers the dies' chain and the agent's.
    using devpki::WriteCerts;
    using devpki::WriteCrls;
    using devpki::WritePrivateKey;
    const bool ok = WriteCerts(f.agentServerCert, {server.get()}) &&
                    WritePrivateKey(f.agentServerKey, serverKey.get()) &&
                    WriteKeyFile(f.clientKeyFile, roots.clientKey, f.clientKeyPassword) &&
                    devpki::WriteFile(dir + "/client.key.password", f.clientKeyPassword, 0600) &&
                    WritePrivateKey(f.dieKey, dieKey.get()) && WriteCerts(f.dieCert, {die.get()}) &&
                    WriteCerts(f.dieExpiredCert, {expired.get()}) && WriteCerts(f.dieRevokedCert, {revoked.get()}) &&
                    WriteCerts(f.dieSelfSignedCert, {selfSigned.get()}) && WriteCrls(f.deviceCrl, {deviceCrl.get()}) &&
                    WriteCrls(f.foreignCrl, {foreignCrl.get()}) && WriteCerts(f.otherCaCert, {otherCa.get()}) &&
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
    // The plain client key, the device CA key, the foreign CRL and the other CA are left out of
    // this list, so a directory without them still loads.
    for (const std::string *p : {&f.agentCaCert, &f.agentServerCert, &f.agentServerKey, &f.clientCaCert, &f.clientCert,
                                 &f.clientKeyFile, &f.deviceCaCert, &f.dieKey, &f.dieCert, &f.dieExpiredCert,
                                 &f.dieRevokedCert, &f.dieSelfSignedCert, &f.deviceCrl, &f.combinedCrl}) {
        // Tests only that the file can be read. Its content isn't parsed here, so a damaged
        // certificate or key shows up later, when it is used.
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
