// agent_sim_host: one host process for the concurrency tests. It registers
// a seed under its own secret file on every die of the simulated agent,
// then fetches it back a number of times, as an inference host would.
//
//   agent_sim_host PORT PKI_DIR WORK_DIR SECRET_FILE KEY_FILE NAME QUERIES
//
// The seed is derived from NAME. Exit status: 0 when everything matched,
// 1 registration failed, 2 a query failed, 3 a query returned other bytes,
// 4 bad arguments. The library's status goes to standard output.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "tools/kestrel-agent-sim/sim.h"

namespace {

void Quiet(const char *, int, const char *, va_list) {}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 8) {
        std::fprintf(stderr, "usage: agent_sim_host PORT PKI_DIR WORK_DIR SECRET_FILE KEY_FILE NAME QUERIES\n");
        return 4;
    }
    g_logWrapper.runLogFunc = Quiet;
    g_logWrapper.secLogFunc = Quiet;
    g_logWrapper.opLogFunc = Quiet;
    kestrel::agentsim::PkiFiles pki;
    std::string error;
    // The library's temporary keystore lives in the working directory: one
    // per host, as separate hosts have.
    if (!kestrel::agentsim::LoadPki(argv[2], &pki, &error) || ::chdir(argv[3]) != 0) {
        std::fprintf(stderr, "agent_sim_host: %s\n", error.c_str());
        return 4;
    }
    std::ifstream keyIn(argv[5], std::ios::binary);
    std::vector<uint8_t> key((std::istreambuf_iterator<char>(keyIn)), std::istreambuf_iterator<char>());
    std::string name = argv[6];
    const int queries = std::atoi(argv[7]);
    std::vector<uint8_t> seed;
    for (size_t i = 0; i < 64; ++i) {
        seed.push_back(static_cast<uint8_t>(name[i % name.size()] * 31 + i));
    }

    AgentConnConf conf{};
    conf.certFile = pki.clientCert.c_str();
    conf.priKeyFile = pki.clientKeyFile.c_str();
    conf.caFile = pki.agentCaCert.c_str();
    conf.crlFile = pki.combinedCrl.c_str();
    conf.devCaFile = pki.deviceCaCert.c_str();
    conf.devTlsVersion = "TLSv1.3";
    conf.priKeyPwd = reinterpret_cast<const uint8_t *>(pki.clientKeyPassword.data());
    conf.priKeyPwdLen = static_cast<uint32_t>(pki.clientKeyPassword.size());
    conf.serverIp = "127.0.0.1";
    conf.serverPort = static_cast<uint16_t>(std::atoi(argv[1]));
    const SecretInfo secret{argv[4], key.data(), static_cast<uint32_t>(key.size())};

    RegSeedInfo info{};
    info.domainId = 7;
    info.mkName = name.data();
    info.seed = seed.data();
    info.seedLen = static_cast<uint32_t>(seed.size());
    info.mkType = 1;
    const int32_t reg = ObfRegSeed(&conf, &info, &secret);
    std::printf("reg %d\n", reg);
    if (reg != 0) {
        return 1;
    }
    for (int q = 0; q < queries; ++q) {
        ByteBuf out{};
        const int32_t rc = ObfQuerySeed(&conf, &secret, &out, nullptr);
        std::printf("query %d\n", rc);
        if (rc != 0) {
            return 2;
        }
        const bool same = std::vector<uint8_t>(out.data, out.data + out.len) == seed;
        SecureFreeBytes(&out);
        if (!same) {
            return 3;
        }
    }
    return 0;
}
