// The host's agent configuration on the simulator's development PKI, shared
// by the seed benchmarks.
#ifndef KESTREL_BENCH_SEEDCLIENT_AGENT_CONF_H
#define KESTREL_BENCH_SEEDCLIENT_AGENT_CONF_H

#include <cstdint>
#include <string>
#include <vector>

#include "kestrel/seedclient.h"
#include "tools/kestrel-agent-sim/sim.h"

namespace kestrel::bench {

// FillAgentConf points *conf at the PKI's client files and the agent on
// 127.0.0.1:port; *strings keeps the texts the record points at and must
// outlive it.
inline void FillAgentConf(const agentsim::PkiFiles &pki, uint16_t port, std::vector<std::string> *strings,
                          AgentConnConf *conf)
{
    *strings = {pki.clientCert,   pki.clientKeyFile, pki.agentCaCert,      pki.combinedCrl,
                pki.deviceCaCert, "TLSv1.3",         pki.clientKeyPassword};
    conf->certFile = (*strings)[0].c_str();
    conf->priKeyFile = (*strings)[1].c_str();
    conf->caFile = (*strings)[2].c_str();
    conf->crlFile = (*strings)[3].c_str();
    conf->devCaFile = (*strings)[4].c_str();
    conf->devTlsVersion = (*strings)[5].c_str();
    conf->priKeyPwd = reinterpret_cast<const uint8_t *>((*strings)[6].data());
    conf->priKeyPwdLen = static_cast<uint32_t>((*strings)[6].size());
    conf->serverIp = "127.0.0.1";
    conf->serverPort = port;
}

}  // namespace kestrel::bench

#endif  // KESTREL_BENCH_SEEDCLIENT_AGENT_CONF_H
