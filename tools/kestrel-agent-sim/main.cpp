// kestrel-agent-sim: a development agent with simulated dies on 127.0.0.1,
// so a host can exercise seed registration and deletion without hardware.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tools/kestrel-agent-sim/sim.h"

namespace {

std::atomic<bool> g_terminate{false};

void OnSignal(int)
{
    g_terminate = true;
}

constexpr const char *kUsage =
    "usage: kestrel-agent-sim (--dev DIR | --pki DIR) [options]\n"
    "  --dev DIR            generate a development PKI into DIR (created if missing) and serve\n"
    "  --pki DIR            serve with the PKI already in DIR\n"
    "  --dies N             number of simulated dies (default 4, at most 1024)\n"
    "  --port P             TCP port on 127.0.0.1 (0, the default, picks one)\n"
    "  --ready-file FILE    write the port into FILE once listening\n"
    "  --idle-exit SECONDS  stop after this long without a connection (default 600, 0 never)\n"
    "  --record FILE        append every received frame to FILE as a JSON line\n"
    "  --plain              plain TCP instead of mutual TLS 1.3\n"
    "  --max-connections N  connections served at once (default 32, at most 1024)\n"
    "hostile behaviour (REQ is the tag of the request answered):\n"
    "  --split-frames  --hello-retry  --die-list-overflow\n"
    "  --reply-tag REQ=TAG  --short-reply REQ=N  --oversized REQ  --close-mid-frame REQ\n"
    "  --stall REQ=MS  --first-flight truncated|garbage  --force-results T1,T2,...\n"
    "  --die-cert INDEX=good|self-signed|expired|revoked\n"
    "  --die-deletes-by-type           a seed deletion removes every seed of its domain and type\n"
    "data-key export:\n"
    "  --secret SECRET_FILE=PSK_FILE  know the PSK in PSK_FILE under the hash of SECRET_FILE\n"
    "                                 (registrations on a die add their PSK as well)\n"
    "  --report-no-dies               answer the export's die list with 0 dies\n";

bool ParseU32(const std::string &s, uint32_t max, uint32_t *out)
{
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    if (v > max) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

bool ParsePair(const std::string &s, uint32_t *a, std::string *b)
{
    const size_t eq = s.find('=');
    return eq != std::string::npos && ParseU32(s.substr(0, eq), UINT32_MAX, a) && !(*b = s.substr(eq + 1)).empty();
}

bool WriteReadyFile(const std::string &path, uint16_t port)
{
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << port << "\n";
        if (!f) {
            return false;
        }
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    using namespace kestrel::agentsim;
    std::string devDir;
    std::string pkiDir;
    std::string readyFile;
    uint32_t port = 0;
    uint32_t idleSeconds = 600;
    bool plain = false;
    SimConfig config;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) {
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        uint32_t n = 0;
        bool ok = true;
        if (arg == "--dev") {
            ok = value(&devDir);
        } else if (arg == "--pki") {
            ok = value(&pkiDir);
        } else if (arg == "--dies") {
            ok = value(&v) && ParseU32(v, 1024, &config.dies) && config.dies > 0;
        } else if (arg == "--port") {
            ok = value(&v) && ParseU32(v, 65535, &port);
        } else if (arg == "--ready-file") {
            ok = value(&readyFile);
        } else if (arg == "--idle-exit") {
            ok = value(&v) && ParseU32(v, 86400, &idleSeconds);
        } else if (arg == "--record") {
            ok = value(&config.recordFile);
        } else if (arg == "--max-connections") {
            ok = value(&v) && ParseU32(v, 1024, &config.maxConnections) && config.maxConnections > 0;
        } else if (arg == "--plain") {
            plain = true;
        } else if (arg == "--split-frames") {
            config.knobs.splitFrames = true;
        } else if (arg == "--hello-retry") {
            config.knobs.helloRetry = true;
        } else if (arg == "--die-list-overflow") {
            config.knobs.dieListCountOverflow = true;
        } else if (arg == "--reply-tag" || arg == "--short-reply" || arg == "--stall") {
            std::string rhs;
            uint32_t num = 0;
            ok = value(&v) && ParsePair(v, &n, &rhs) && ParseU32(rhs, 600000, &num);
            if (ok && arg == "--reply-tag") {
                config.knobs.replyTag[n] = num;
            } else if (ok && arg == "--short-reply") {
                ok = num >= 1 && num <= 3;
                config.knobs.shortReply[n] = num;
            } else if (ok) {
                config.knobs.stallMs[n] = static_cast<int>(num);
            }
        } else if (arg == "--oversized" || arg == "--close-mid-frame") {
            ok = value(&v) && ParseU32(v, UINT32_MAX, &n);
            (arg == "--oversized" ? config.knobs.oversizedReply : config.knobs.closeMidFrame)[n] = true;
        } else if (arg == "--first-flight") {
            ok = value(&v) && (v == "truncated" || v == "garbage");
            config.knobs.firstFlight = v == "truncated" ? FlightFault::kTruncated : FlightFault::kGarbage;
        } else if (arg == "--force-results") {
            ok = value(&v);
            std::stringstream ss(v);
            std::string item;
            while (ok && std::getline(ss, item, ',')) {
                ok = ParseU32(item, UINT32_MAX, &n);
                config.knobs.forcedResults.push_back(n);
            }
        } else if (arg == "--die-cert") {
            std::string kind;
            ok = value(&v) && ParsePair(v, &n, &kind);
            if (ok && kind == "good") {
                config.knobs.dieCert[n] = DieCertKind::kGood;
            } else if (ok && kind == "self-signed") {
                config.knobs.dieCert[n] = DieCertKind::kSelfSigned;
            } else if (ok && kind == "expired") {
                config.knobs.dieCert[n] = DieCertKind::kExpired;
            } else if (ok && kind == "revoked") {
                config.knobs.dieCert[n] = DieCertKind::kRevoked;
            } else {
                ok = false;
            }
        } else if (arg == "--secret") {
            const size_t eq = (ok = value(&v)) ? v.find('=') : std::string::npos;
            ok = eq != std::string::npos && eq > 0 && eq + 1 < v.size();
            if (ok) {
                config.secrets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
            }
        } else if (arg == "--die-deletes-by-type") {
            config.knobs.dieDeletesByDomainAndType = true;
        } else if (arg == "--report-no-dies") {
            config.knobs.keys.reportNoDies = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            ok = false;
        }
        if (!ok) {
            std::cerr << "kestrel-agent-sim: bad argument " << arg << "\n" << kUsage;
            return 2;
        }
    }
    if (devDir.empty() == pkiDir.empty()) {
        std::cerr << "kestrel-agent-sim: give exactly one of --dev DIR and --pki DIR\n" << kUsage;
        return 2;
    }
    std::string error;
    if (!devDir.empty()) {
        if (::mkdir(devDir.c_str(), 0700) != 0 && errno != EEXIST) {
            std::cerr << "kestrel-agent-sim: cannot create " << devDir << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        if (!GeneratePki(devDir, &config.pki, &error)) {
            std::cerr << "kestrel-agent-sim: " << error << "\n";
            return 1;
        }
    } else if (!LoadPki(pkiDir, &config.pki, &error)) {
        std::cerr << "kestrel-agent-sim: " << error << "\n";
        return 1;
    }

    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    const PkiFiles pki = config.pki;
    const uint32_t dies = config.dies;
    Server server(std::move(config));
    if (!server.Start(static_cast<uint16_t>(port), !plain, static_cast<int>(idleSeconds) * 1000, &error)) {
        std::cerr << "kestrel-agent-sim: " << error << "\n";
        return 1;
    }
    // What a host puts in its AgentConnConf. The key password stays in its
    // 0600 file; it is not printed.
    std::cout << "kestrel-agent-sim: " << dies << " dies, " << (plain ? "plain TCP" : "mutual TLS 1.3")
              << " on 127.0.0.1:" << server.port() << "\n"
              << "AgentConnConf:\n"
              << "  certFile      = " << pki.clientCert << "\n"
              << "  priKeyFile    = " << pki.clientKeyFile << "\n"
              << "  priKeyPwd     = contents of " << pki.dir << "/client.key.password\n"
              << "  caFile        = " << pki.agentCaCert << "\n"
              << "  crlFile       = " << pki.combinedCrl << "\n"
              << "  devCaFile     = " << pki.deviceCaCert << "\n"
              << "  devTlsVersion = TLSv1.3\n"
              << "  cipherSuites  = TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256\n"
              << "  serverIp      = 127.0.0.1\n"
              << "  serverPort    = " << server.port() << "\n"
              << std::flush;
    if (!readyFile.empty() && !WriteReadyFile(readyFile, server.port())) {
        std::cerr << "kestrel-agent-sim: cannot write " << readyFile << "\n";
        server.Stop();
        return 1;
    }
    while (server.running() && !g_terminate.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool idle = !g_terminate.load();
    server.Stop();
    std::cout << "kestrel-agent-sim: stopped (" << (idle ? "idle" : "signal") << "), " << server.Connections()
              << " connections served\n";
    return 0;
}
