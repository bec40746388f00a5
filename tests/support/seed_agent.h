// Test helpers for the seed operations against the simulated agent: a
// working directory the test runs in (the temporary keystore lives there),
// a secret file made by the secret-file tool, a mutual-TLS agent that knows
// the PSK, the AgentConnConf a host would fill in, and a capture of every
// log record (run, security, operation) that is also written to a file.
//
// Needs KESTREL_SECRET_FILE_TOOL, the path of kestrel-secret-file.
#ifndef KESTREL_TESTS_SUPPORT_SEED_AGENT_H
#define KESTREL_TESTS_SUPPORT_SEED_AGENT_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "support/agent_sim_fixture.h"
#include "tools/kestrel-agent-sim/sim.h"

extern char **environ;

namespace kestrel::testing {

struct SeedLogRecord {
    char kind;  // 'r' run, 's' security, 'o' operation
    int level;
    std::string text;
};

// SeedLogs collects every record while it lives and appends it to a file.
class SeedLogs {
public:
    explicit SeedLogs(std::string file) : saved_(g_logWrapper)
    {
        std::lock_guard<std::mutex> lock(Mu());
        State().records.clear();
        State().file = std::move(file);
        g_logWrapper.logLevel = KESTREL_LOG_DEBUG;
        g_logWrapper.runLogFunc = &SeedLogs::Run;
        g_logWrapper.secLogFunc = &SeedLogs::Sec;
        g_logWrapper.opLogFunc = &SeedLogs::Op;
    }
    ~SeedLogs() { g_logWrapper = saved_; }
    SeedLogs(const SeedLogs &) = delete;
    SeedLogs &operator=(const SeedLogs &) = delete;

    std::vector<SeedLogRecord> records() const
    {
        std::lock_guard<std::mutex> lock(Mu());
        return State().records;
    }
    size_t Count(const std::string &text, int level = -1, char kind = 0) const
    {
        size_t n = 0;
        for (const auto &r : records()) {
            n += r.text == text && (level < 0 || r.level == level) && (kind == 0 || r.kind == kind) ? 1 : 0;
        }
        return n;
    }
    bool Has(const std::string &text, int level = -1, char kind = 0) const { return Count(text, level, kind) > 0; }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(Mu());
        State().records.clear();
    }

private:
    struct Shared {
        std::vector<SeedLogRecord> records;
        std::string file;
    };
    static std::mutex &Mu()
    {
        static std::mutex m;
        return m;
    }
    static Shared &State()
    {
        static Shared s;
        return s;
    }
    static void Write(char kind, int level, const char *format, va_list args)
    {
        char buf[1024];
        std::vsnprintf(buf, sizeof buf, format, args);
        std::lock_guard<std::mutex> lock(Mu());
        State().records.push_back({kind, level, buf});
        std::ofstream(State().file, std::ios::app) << kind << " " << level << " " << buf << "\n";
    }
    static void Run(const char *, int level, const char *format, va_list args) { Write('r', level, format, args); }
    static void Sec(const char *, int level, const char *format, va_list args) { Write('s', level, format, args); }
    static void Op(const char *, int level, const char *format, va_list args) { Write('o', level, format, args); }
    LogWrapper saved_;
};

// WorkDir is a fresh directory removed with its contents at the end; on
// tmpfs when there is one, because every GetPskInfo creates and erases a
// keystore with a sync per write, which a disk makes slow.
class WorkDir {
public:
    WorkDir()
    {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                ? std::filesystem::path("/dev/shm")
                : std::filesystem::temp_directory_path();
        std::string templ = (base / "kestrel_seed_XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = std::filesystem::canonical(templ).string();
    }
    ~WorkDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    [[nodiscard]] const std::string &path() const { return path_; }

private:
    std::string path_;
};

// SeedWorld is one test's agent, secret file and working directory.
class SeedWorld {
public:
    static constexpr const char *kDefaultPsk = "kestrel test psk: short on purpose";

    // tls false: the agent speaks plain TCP (for the plain-TCP switch).
    explicit SeedWorld(uint32_t dies = 3, agentsim::Knobs knobs = {}, std::string psk = kDefaultPsk, bool tls = true)
        : psk_(std::move(psk)), logs_(dir_.path() + "/seed_test.log")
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
    SeedLogs &logs() { return logs_; }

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
        std::vector<std::string> args{KESTREL_SECRET_FILE_TOOL,
                                      "--key-file",
                                      keyFile,
                                      "--psk-file",
                                      pskFile_,
                                      "--out",
                                      secretFile_,
                                      "--work-dir",
                                      dir_.path()};
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = -1;
        if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "kestrel-secret-file failed";
        }
        std::filesystem::remove(keyFile);
    }

    WorkDir dir_;
    std::string psk_;
    std::string old_cwd_;
    std::vector<uint8_t> key_;
    std::string pskFile_;
    std::string secretFile_;
    SeedLogs logs_;
    std::vector<std::string> strings_;
    AgentConnConf conf_{};
    std::unique_ptr<agentsim::Server> server_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_SEED_AGENT_H
