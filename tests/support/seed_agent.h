// Test helpers for the seed operations against the simulated agent: a
// working directory the test runs in (the temporary keystore lives there),
// a secret file made by the secret-file tool, a mutual-TLS agent that knows
// the PSK, the AgentConnConf a host would fill in, and a capture of every
// log record (run, security, operation) that is also written to a file.
//
// Needs KESTREL_SECRET_FILE_TOOL, the path of kestrel-secret-file.
#ifndef KESTREL_TESTS_SUPPORT_SEED_AGENT_H
#define KESTREL_TESTS_SUPPORT_SEED_AGENT_H

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/seedclient.h"
#include "support/agent_sim_fixture.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/kestrel-agent-sim/sim.h"

namespace kestrel::testing {

// SeedWorld is one test's agent, secret file and working directory.
class SeedWorld {
public:
    static constexpr const char *kDefaultPsk = "kestrel test psk: short on purpose";

    // tls false: the agent speaks plain TCP (for the plain-TCP switch).
    explicit SeedWorld(uint32_t dies = 3, agentsim::Knobs knobs = {}, std::string psk = kDefaultPsk, bool tls = true)
        : psk_(std::move(psk)), logs_(LogCapture::Logs::kAll, dir_.path() + "/seed_test.log")
    {
        old_cwd_ = std::filesystem::current_path().string();
        std::filesystem::current_path(dir_.path());
        for (size_t i = 0; i < 32; ++i) {
            key_.push_back(static_cast<uint8_t>(0xC3 ^ (i * 29)));
        }
        MakeSecretFile();
        agentsim::SimConfig config;
        config.dies = dies;
        config.pki = SharedPki();
        config.knobs = std::move(knobs);
        config.ioTimeoutMs = 30000;  // a loaded machine may take seconds per reply
        config.secrets.emplace_back(secretFile_, pskFile_);
        server_ = std::make_unique<agentsim::Server>(std::move(config));
        std::string error;
        if (!server_->Start(0, tls, 120000, &error)) {
            ADD_FAILURE() << error;
        }
        const auto &pki = SharedPki();
        strings_ = {pki.clientCert,   pki.clientKeyFile, pki.agentCaCert,      pki.combinedCrl,
                    pki.deviceCaCert, "TLSv1.3",         pki.clientKeyPassword};
        conf_.certFile = strings_[0].c_str();
        conf_.priKeyFile = strings_[1].c_str();
        conf_.caFile = strings_[2].c_str();
        conf_.crlFile = strings_[3].c_str();
        conf_.devCaFile = strings_[4].c_str();
        conf_.devTlsVersion = strings_[5].c_str();
        conf_.cipherSuites = nullptr;
        conf_.priKeyPwd = reinterpret_cast<const uint8_t *>(strings_[6].data());
        conf_.priKeyPwdLen = static_cast<uint32_t>(strings_[6].size());
        conf_.serverIp = "127.0.0.1";
        conf_.serverPort = server_->port();
    }
    ~SeedWorld()
    {
        server_->Stop();
        std::filesystem::current_path(old_cwd_);
    }
    SeedWorld(const SeedWorld &) = delete;
    SeedWorld &operator=(const SeedWorld &) = delete;

    agentsim::Server &sim() { return *server_; }
    AgentConnConf *conf() { return &conf_; }
    SecretInfo secret() const
    {
        return SecretInfo{secretFile_.c_str(), key_.data(), static_cast<uint32_t>(key_.size())};
    }
    DkRequest request(int32_t dkReqType = 0) const
    {
        return DkRequest{const_cast<uint8_t *>(key_.data()), static_cast<uint32_t>(key_.size()), dkReqType,
                         secretFile_.c_str()};
    }
    sockaddr_in address() const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server_->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    const std::string &psk() const { return psk_; }
    const std::string &dir() const { return dir_.path(); }
    std::string logFile() const { return dir_.path() + "/seed_test.log"; }
    LogCapture &logs() { return logs_; }

    // Frames of one kind the agent recorded, in order.
    std::vector<agentsim::FrameRecord> Frames(uint32_t tag) const
    {
        std::vector<agentsim::FrameRecord> out;
        for (const auto &r : server_->Records()) {
            if (r.tag == tag) {
                out.push_back(r);
            }
        }
        return out;
    }

private:
    void MakeSecretFile()
    {
        const std::string keyFile = dir_.path() + "/key.bin";
        pskFile_ = dir_.path() + "/psk.txt";
        secretFile_ = dir_.path() + "/secret.hex";
        std::ofstream(keyFile, std::ios::binary)
            .write(reinterpret_cast<const char *>(key_.data()), static_cast<std::streamsize>(key_.size()));
        std::ofstream(pskFile_, std::ios::binary) << psk_;
        const ProgramResult tool = RunProgram({KESTREL_SECRET_FILE_TOOL, "--key-file", keyFile, "--psk-file", pskFile_,
                                               "--out", secretFile_, "--work-dir", dir_.path()});
        if (tool.ExitCode() != 0) {
            ADD_FAILURE() << "kestrel-secret-file failed";
        }
        std::filesystem::remove(keyFile);
    }

    // On tmpfs: every GetPskInfo creates and erases a keystore with a sync
    // per write, which a disk makes slow.
    TempDir dir_{"kestrel_seed", TempDir::kPreferTmpfs};
    std::string psk_;
    std::string old_cwd_;
    std::vector<uint8_t> key_;
    std::string pskFile_;
    std::string secretFile_;
    LogCapture logs_;
    std::vector<std::string> strings_;
    AgentConnConf conf_{};
    std::unique_ptr<agentsim::Server> server_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_SEED_AGENT_H
