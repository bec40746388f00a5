// Test helpers around the agent simulator: its PKI (inside the test PKI),
// an in-process agent on 127.0.0.1 (port 0), a host connection to it with
// the device tools' transport functions, and the run-log capture. Tests
// that use it link kestrel_test_pki.
#ifndef KESTREL_TESTS_SUPPORT_AGENT_SIM_FIXTURE_H
#define KESTREL_TESTS_SUPPORT_AGENT_SIM_FIXTURE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/devtools.h"
#include "support/log_capture.h"
#include "support/pki.h"
#include "tools/kestrel-agent-sim/sim.h"

namespace kestrel::testing {

// SharedPki is the simulator's layout inside the test PKI (support/pki.h),
// which makes both on one set of CAs once per build tree.
inline const agentsim::PkiFiles &SharedPki()
{
    static const agentsim::PkiFiles pki = [] {
        agentsim::PkiFiles f;
        std::string error;
        try {
            if (!agentsim::LoadPki(TestPki::Get().dir(), &f, &error)) {
                ADD_FAILURE() << error;
            }
        } catch (const std::exception &e) {
            ADD_FAILURE() << e.what();
        }
        return f;
    }();
    return pki;
}

// HostConnection is the host side of one plain connection to the agent,
// with a bounded receive; its address is the tools' ctx.
class HostConnection {
public:
    explicit HostConnection(uint16_t port, int timeoutMs = 30000)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const int one = 1;
        (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "connect: " << errno;
        }
    }
    ~HostConnection() { Close(); }
    HostConnection(const HostConnection &) = delete;
    HostConnection &operator=(const HostConnection &) = delete;

    void Close()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    void *ctx() { return this; }
    [[nodiscard]] int fd() const { return fd_; }
    OrxProcFunc *funcs() { return &funcs_; }
    OrxProcCtx procCtx() { return OrxProcCtx{this, &funcs_}; }

    static int Recv(void *ctx, void *buffer, uint32_t length)
    {
        auto *self = static_cast<HostConnection *>(ctx);
        auto *p = static_cast<uint8_t *>(buffer);
        while (length > 0) {
            const ssize_t r = ::recv(self->fd_, p, length, 0);
            if (r <= 0) {
                return -1;
            }
            p += r;
            length -= static_cast<uint32_t>(r);
        }
        return 0;
    }
    static int Send(void *ctx, const void *data, uint32_t length)
    {
        auto *self = static_cast<HostConnection *>(ctx);
        const auto *p = static_cast<const uint8_t *>(data);
        while (length > 0) {
            const ssize_t w = ::send(self->fd_, p, length, MSG_NOSIGNAL);
            if (w <= 0) {
                return -1;
            }
            p += w;
            length -= static_cast<uint32_t>(w);
        }
        return 0;
    }
    static void WriteLog(uint32_t, const char *) {}

private:
    int fd_ = -1;
    OrxProcFunc funcs_{&HostConnection::WriteLog, &HostConnection::Recv, &HostConnection::Send};
};

// SimAgent runs an in-process plain agent with dies on port 0.
class SimAgent {
public:
    explicit SimAgent(uint32_t dies = 3, agentsim::Knobs knobs = {}, bool tls = false)
    {
        agentsim::SimConfig config;
        config.dies = dies;
        config.pki = SharedPki();
        config.knobs = std::move(knobs);
        config.ioTimeoutMs = 30000;  // a loaded machine may take seconds per reply
        server_ = std::make_unique<agentsim::Server>(std::move(config));
        std::string error;
        if (!server_->Start(0, tls, 60000, &error)) {
            ADD_FAILURE() << error;
        }
    }
    agentsim::Server &server() { return *server_; }
    uint16_t port() const { return server_->port(); }
    // Frames of the finished connections (closes nothing itself).
    std::vector<uint32_t> Tags() const
    {
        std::vector<uint32_t> tags;
        for (const auto &r : server_->Records()) {
            tags.push_back(r.tag);
        }
        return tags;
    }

private:
    std::unique_ptr<agentsim::Server> server_;
};

// DevSslConf builds a device TLS configuration on the shared PKI.
struct DevSslConfHolder {
    std::string ca = SharedPki().deviceCaCert;
    std::string crl;
    std::string version = "TLSv1.3";
    std::string suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
    bool withCrl = false;
    devSslConf conf{};
    devSslConf *get()
    {
        conf.caCertPath = ca.data();
        conf.crlPath = withCrl ? crl.data() : nullptr;
        conf.tlsVersion = version.data();
        conf.cipherSuites = suites.data();
        return &conf;
    }
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_AGENT_SIM_FIXTURE_H
