// Seeds kept by the key-management agent: the connection settings come from
// a JSON file, the secrets it names (key-file password, PSK key material)
// from owner-only files, never from the command line.
#ifndef KESTREL_TOOLS_OBF_AGENT_H
#define KESTREL_TOOLS_OBF_AGENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "seed.h"

namespace kobf {

// AgentSettings is what an agent configuration file holds:
// {
//   "certFile": "client.pem", "priKeyFile": "client.key.enc",
//   "priKeyPwdFile": "client.key.password", "caFile": "agent_ca.pem",
//   "crlFile": "crls.pem", "devCaFile": "device_ca.pem",
//   "devTlsVersion": "TLSv1.3", "cipherSuites": "TLS_AES_256_GCM_SHA384",
//   "serverIp": "127.0.0.1", "serverPort": 7000,
//   "secretFile": "secret.hex", "wkInfoFile": "key.bin",
//   "domainId": 42, "mkName": "model-seed", "mkType": 1
// }
// crlFile, cipherSuites, devTlsVersion ("TLSv1.3"), domainId (0), mkName
// ("kestrel-obf") and mkType (1) may be left out. Relative paths are taken
// from the configuration file's directory.
struct AgentSettings {
    std::string certFile;
    std::string priKeyFile;
    std::string priKeyPwdFile;
    std::string caFile;
    std::string crlFile;
    std::string devCaFile;
    std::string devTlsVersion = "TLSv1.3";
    std::string cipherSuites;
    std::string serverIp;
    uint16_t serverPort = 0;
    std::string secretFile;
    std::string wkInfoFile;
    uint32_t domainId = 0;
    std::string mkName = "kestrel-obf";
    uint32_t mkType = 1;
};

// LoadAgentSettings reads and checks a configuration file (Failure with one
// line when it cannot be read, is not such an object, or lacks a field).
AgentSettings LoadAgentSettings(const std::string &path);

// QueryAgentSeed fetches the seed from the agent; it exists in memory only.
Seed QueryAgentSeed(const AgentSettings &settings, const std::vector<uint32_t> &dies);

// RegisterAgentSeed registers seed on the agent's dies (all when dies is
// empty).
void RegisterAgentSeed(const AgentSettings &settings, const Seed &seed, const std::vector<uint32_t> &dies);

// DeleteAgentSeed deletes the seed registered under the settings' domainId
// and mkName from the agent's dies (all when dies is empty). mkName names a
// seed for registration and deletion only: a query finds the seed by the
// secret file's PSK hash.
void DeleteAgentSeed(const AgentSettings &settings, const std::vector<uint32_t> &dies);

}  // namespace kobf

#endif  // KESTREL_TOOLS_OBF_AGENT_H
