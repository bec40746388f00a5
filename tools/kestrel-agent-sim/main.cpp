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
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/kestrel-agent-sim/sim.h"

namespace {

// Turns a command line into a SimConfig, prepares a PKI directory and runs one Server until it
// stops by itself or a signal arrives. Option values arrive as text, a table of checks parses them
// and stores the results in config, and the first failed check ends the run with exit code 2. Only
// then is the PKI generated or loaded, the config moved into the server, and the connection
// settings printed. The ready file comes after a successful start, so the port in it is one the
// server has already taken. The signal handler and the main loop share nothing but this flag.
std::atomic<bool> g_terminate{false};

// Little is allowed inside a signal handler, so it only stores to an atomic. The polling loop in
// main sees the flag and does the real shutdown on an ordinary thread.
void OnSignal(int)
{
    g_terminate = true;
}

// Strict decimal parser: no sign, space or hex prefix passes, and *out is written only on success.
// With max 65535, "8080" gives 8080, while "65536", "+1" and "" are refused.
bool ParseU32(const std::string &s, uint32_t max, uint32_t *out)
{
    // Ten digits are enough for 4294967295, and the largest ten-digit number, 9999999999, still
    // fits an unsigned long long. strtoull therefore can't overflow here, and the comparison with
    // max sees the true value.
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

// Splits at the first '=', so the right side may hold further ones: "22=a=b" gives 22 and "a=b".
// Either side being empty is a failure. *a and *b may already have been written when it returns
// false, so callers use them only after true.
bool ParsePair(const std::string &s, uint32_t *a, std::string *b)
{
    const size_t eq = s.find('=');
    return eq != std::string::npos && ParseU32(s.substr(0, eq), UINT32_MAX, a) && !(*b = s.substr(eq + 1)).empty();
}

bool WriteReadyFile(const std::string &path, uint16_t port)
{
    // The port goes to a temporary name next to the target and is renamed into place. A host that
    // waits for path to appear then doesn't catch it half written. Both names lie in the same
    // directory, as rename can't cross file systems.
    const std::string tmp = path + ".tmp";
    {
        // The enclosing block matters: its end closes the stream and flushes the buffered text
        // before the rename below makes the file visible.
        std::ofstream f(tmp, std::ios::trunc);
        f << port << "\n";
        if (!f) {
            return false;
        }
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Usage prints one line of bad usage and where the help is; exit code 2.
int Usage(const std::string &line)
{
    std::cerr << "kestrel-agent-sim: " << line << "\nRun with --help for more information.\n";
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    using namespace kestrel::agentsim;
    // CLI11 copies the option defaults into an option when it is added, so the take-last policy
    // has to be set before the first add_option call below.
    CLI::App app{"kestrel-agent-sim: a development agent with simulated dies on 127.0.0.1.\n"
                 "Exit codes: 0 stopped, 1 failed, 2 bad usage.",
                 "kestrel-agent-sim"};
    // As before CLI11: the last of a repeated option counts; the options that
    // collect (the hostile replies, --force-results, --secret) take every one.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Values are taken as text and read below, in the order given, by the
    // same rules as ever (decimal digits only, the same ranges).
    std::string devDir;
    // CLI11 keeps references to these variables and fills them during parse, so they must stay
    // alive and in place until then. Numbers are held as strings so that ParseU32, not the CLI11
    // conversion, decides what counts as a number.
    std::string pkiDir;
    std::string readyFile;
    std::string diesText;
    std::string portText;
    std::string idleExit;
    std::string maxConnections;
    std::string firstFlight;
    bool plain = false;
    SimConfig config;
    app.add_option("--dev", devDir, "generate a development PKI into DIR (created if missing) and serve")
        ->type_name("DIR");
    app.add_option("--pki", pkiDir, "serve with the PKI already in DIR")->type_name("DIR");
    app.add_option("--dies", diesText, "number of simulated dies (default 4, at most 1024)")->type_name("N");
    app.add_option("--port", portText, "TCP port on 127.0.0.1 (0, the default, picks one)")->type_name("P");
    app.add_option("--ready-file", readyFile, "write the port into FILE once listening")->type_name("FILE");
    app.add_option("--idle-exit", idleExit, "stop after this long without a connection (default 600, 0 never)")
        ->type_name("SECONDS");
    app.add_option("--record", config.recordFile, "append every received frame to FILE as a JSON line")
        ->type_name("FILE");
    app.add_flag("--plain", plain, "plain TCP instead of mutual TLS 1.3");
    app.add_option("--max-connections", maxConnections, "connections served at once (default 32, at most 1024)")
        ->type_name("N");

    const std::string hostile = "Hostile behaviour (REQ is the tag of the request answered)";
    std::vector<std::string> replyTags;
    std::vector<std::string> shortReplies;
    std::vector<std::string> stalls;
    std::vector<std::string> oversized;
    std::vector<std::string> closeMidFrame;
    std::vector<std::string> forceResults;
    std::vector<std::string> dieCerts;
    // Overrides the take-last default so that every occurrence of the option is kept. The target
    // vector is taken by reference because it is filled only later, in parse.
    auto collect = [&](const char *name, std::vector<std::string> &into, const char *typeName, const char *help) {
        app.add_option(name, into, help)
            ->type_name(typeName)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->group(hostile);
    };
    // Flags such as this one write straight into config.knobs. They have no value to validate and
    // so no entry in the checks table.
    app.add_flag("--split-frames", config.knobs.splitFrames, "write every reply in several pieces")->group(hostile);
    app.add_flag("--hello-retry", config.knobs.helloRetry,
                 "the dies accept only P-384, so the client must retry its hello")
        ->group(hostile);
    app.add_flag("--die-list-overflow", config.knobs.dieListCountOverflow,
                 "the die list announces 214748365 dies and carries 4 bytes")
        ->group(hostile);
    collect("--reply-tag", replyTags, "REQ=TAG", "answer REQ with this tag instead");
    collect("--short-reply", shortReplies, "REQ=N", "cut the reply to REQ to N (1 to 3) bytes");
    collect("--oversized", oversized, "REQ", "announce 2 MiB + 1 bytes for the reply to REQ");
    collect("--close-mid-frame", closeMidFrame, "REQ", "send half of the reply to REQ, then close");
    collect("--stall", stalls, "REQ=MS", "wait MS milliseconds before the reply to REQ");
    app.add_option("--first-flight", firstFlight, "spoil the first flight of each die's handshake")
        ->type_name("truncated|garbage")
        ->group(hostile);
    collect("--force-results", forceResults, "T1,T2,...", "the next results after \"tlsBuf\", one per request");
    collect("--die-cert", dieCerts, "INDEX=good|self-signed|expired|revoked",
            "the certificate die INDEX presents (default good)");
    app.add_flag("--die-deletes-by-type", config.knobs.dieDeletesByDomainAndType,
                 "a seed deletion removes every seed of its domain and type")
        ->group(hostile);

    const std::string dataKey = "Data-key export";
    std::vector<std::string> secrets;
    app.add_option("--secret", secrets,
                   "know the PSK in PSK_FILE under the hash of SECRET_FILE (registrations on a die add their PSK "
                   "as well)")
        ->type_name("SECRET_FILE=PSK_FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->group(dataKey);
    app.add_flag("--report-no-dies", config.knobs.keys.reportNoDies, "answer the export's die list with 0 dies")
        ->group(dataKey);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help or the error text and returns 0 for a help request. The various
        // nonzero CLI11 codes are folded into 2, the one code documented for bad usage.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    // Each value is read as it always was; the first bad one is named.
    uint32_t portNumber = 0;
    // These initial values are the defaults, since the checks below leave them alone when the
    // option is absent. Zero for the port asks for any free one.
    uint32_t idleSeconds = 600;
    // Note the order of the bounds: max comes before min. "--dies 0" passes ParseU32, which stores
    // the 0, and then fails on min 1; that is harmless because a failed check ends the run before
    // config is used.
    auto number = [](const std::string &v, uint32_t max, uint32_t min, uint32_t *out) {
        return ParseU32(v, max, out) && *out >= min;
    };
    // Stops at the first value that read refuses. An empty list gives true, so a collecting option
    // that wasn't given passes its check without an app.count test.
    auto each = [](const std::vector<std::string> &values, auto read) {
        for (const std::string &v : values) {
            if (!read(v)) {
                return false;
            }
        }
        return true;
    };
    // Building this table does the parsing: the initializers run from top to bottom and store into
    // config as a side effect. All of them run before a result is looked at, so with several bad
    // options the one named is the first in this table, not the first on the command line. The
    // app.count guards are needed because the empty text of an absent option would fail ParseU32.
    const std::pair<const char *, bool> checks[] = {
        {"--dies", !app.count("--dies") || number(diesText, 1024, 1, &config.dies)},
        {"--port", !app.count("--port") || number(portText, 65535, 0, &portNumber)},
        {"--idle-exit", !app.count("--idle-exit") || number(idleExit, 86400, 0, &idleSeconds)},
        {"--max-connections",
         !app.count("--max-connections") || number(maxConnections, 1024, 1, &config.maxConnections)},
        {"--reply-tag", each(replyTags,
                             [&](const std::string &v) {
                                 uint32_t req = 0;
                                 uint32_t tag = 0;
                                 std::string rhs;
                                 const bool ok = ParsePair(v, &req, &rhs) && ParseU32(rhs, 600000, &tag);
                                 if (ok) {
                                     // Keyed by request tag, so a later value for the same REQ
                                     // replaces the earlier one: "22=99" followed by "22=50"
                                     // leaves 50.
                                     config.knobs.replyTag[req] = tag;
                                 }
                                 return ok;
                             })},
        {"--short-reply", each(shortReplies,
                               [&](const std::string &v) {
                                   uint32_t req = 0;
                                   uint32_t n = 0;
                                   std::string rhs;
                                   // The explicit bounds do the limiting here; 600000 is just the
                                   // parser's ceiling. "22=3" is stored, while "22=0" and "22=4"
                                   // are refused.
                                   const bool ok =
                                       ParsePair(v, &req, &rhs) && ParseU32(rhs, 600000, &n) && n >= 1 && n <= 3;
                                   if (ok) {
                                       config.knobs.shortReply[req] = n;
                                   }
                                   return ok;
                               })},
        {"--stall", each(stalls,
                         [&](const std::string &v) {
                             uint32_t req = 0;
                             uint32_t ms = 0;
                             std::string rhs;
                             const bool ok = ParsePair(v, &req, &rhs) && ParseU32(rhs, 600000, &ms);
                             if (ok) {
                                 // The cast can't change the value, because the parser has already
                                 // capped it at 600000, which is ten minutes.
                                 config.knobs.stallMs[req] = static_cast<int>(ms);
                             }
                             return ok;
                         })},
        {"--oversized", each(oversized,
                             [&](const std::string &v) {
                                 uint32_t req = 0;
                                 const bool ok = ParseU32(v, UINT32_MAX, &req);
                                 if (ok) {
                                     config.knobs.oversizedReply[req] = true;
                                 }
                                 return ok;
                             })},
        {"--close-mid-frame", each(closeMidFrame,
                                   [&](const std::string &v) {
                                       uint32_t req = 0;
                                       const bool ok = ParseU32(v, UINT32_MAX, &req);
                                       if (ok) {
                                           config.knobs.closeMidFrame[req] = true;
                                       }
                                       return ok;
                                   })},
        {"--first-flight", !app.count("--first-flight") || firstFlight == "truncated" || firstFlight == "garbage"},
        {"--force-results", each(forceResults,
                                 [&](const std::string &v) {
                                     std::stringstream ss(v);
                                     std::string item;
                                     // Results are appended in order, across repeated options too:
                                     // "0,7" and then "3" queue 0, 7, 3. An empty item in the
                                     // middle, as in "1,,2", fails in ParseU32.
                                     while (std::getline(ss, item, ',')) {
                                         uint32_t n = 0;
                                         if (!ParseU32(item, UINT32_MAX, &n)) {
                                             return false;
                                         }
                                         config.knobs.forcedResults.push_back(n);
                                     }
                                     return true;
                                 })},
        {"--die-cert", each(dieCerts,
                            [&](const std::string &v) {
                                uint32_t index = 0;
                                std::string kind;
                                if (!ParsePair(v, &index, &kind)) {
                                    return false;
                                }
                                // The names accepted here must match the ones in the --die-cert
                                // help text; any other word makes the check fail.
                                if (kind == "good") {
                                    config.knobs.dieCert[index] = DieCertKind::kGood;
                                } else if (kind == "self-signed") {
                                    config.knobs.dieCert[index] = DieCertKind::kSelfSigned;
                                } else if (kind == "expired") {
                                    config.knobs.dieCert[index] = DieCertKind::kExpired;
                                } else if (kind == "revoked") {
                                    config.knobs.dieCert[index] = DieCertKind::kRevoked;
                                } else {
                                    return false;
                                }
                                return true;
                            })},
        {"--secret", each(secrets,
                          [&](const std::string &v) {
                              // ParsePair doesn't fit because the left side is a path, not a
                              // number. The split is at the first '=', so SECRET_FILE can't
                              // contain one but PSK_FILE can. "a=b" passes; "=b" and "a=" don't.
                              // Only the two paths are stored, and neither file is opened at this
                              // point.
                              const size_t eq = v.find('=');
                              const bool ok = eq != std::string::npos && eq > 0 && eq + 1 < v.size();
                              if (ok) {
                                  config.secrets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
                              }
                              return ok;
                          })},
    };
    for (const auto &[name, ok] : checks) {
        if (!ok) {
            return Usage(std::string("bad argument ") + name);
        }
    }
    // The table has already limited the text to the two known words, so anything other than
    // "truncated" is "garbage" here.
    if (app.count("--first-flight")) {
        config.knobs.firstFlight = firstFlight == "truncated" ? FlightFault::kTruncated : FlightFault::kGarbage;
    }
    // The two comparisons are equal when both directories are given and also when neither is, so a
    // single test refuses both cases.
    if (devDir.empty() == pkiDir.empty()) {
        return Usage("give exactly one of --dev DIR and --pki DIR");
    }
    std::string error;
    if (!devDir.empty()) {
        // Mode 0700 because private keys go in here. A directory that already exists is accepted
        // with the mode it has, and its PKI files are then written anew. mkdir makes the last path
        // component only, so the parent must exist.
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

    // Installed before Start, so a signal that arrives while the server comes up is remembered and
    // ends the loop below on its first test.
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    // Without this, writing to a connection the peer has closed could kill the whole process;
    // ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Copied now because config is moved into the server next and mustn't be read afterwards; the
    // summary below still needs both values.
    const PkiFiles pki = config.pki;
    const uint32_t dies = config.dies;
    Server server(std::move(config));
    // Both casts fit: the port was limited to 65535, and the longest idle time, 86400 s, is
    // 86400000 ms, well inside an int. An idle time of 0 stays 0.
    if (!server.Start(static_cast<uint16_t>(portNumber), !plain, static_cast<int>(idleSeconds) * 1000, &error)) {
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
    // Uses server.port() and not portNumber, which may be the 0 that asks for a free port. If the
    // file can't be written the server is stopped at once, since a host waiting for it would not
    // learn the port.
    if (!readyFile.empty() && !WriteReadyFile(readyFile, server.port())) {
        std::cerr << "kestrel-agent-sim: cannot write " << readyFile << "\n";
        server.Stop();
        return 1;
    }
    // Polling bounds the reaction to a signal or a stopped server to about 50 ms without the
    // handler having to wake a thread.
    while (server.running() && !g_terminate.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Read before Stop, so a signal that lands during the shutdown doesn't turn an idle exit into
    // a reported signal exit.
    const bool idle = !g_terminate.load();
    server.Stop();
    std::cout << "kestrel-agent-sim: stopped (" << (idle ? "idle" : "signal") << "), " << server.Connections()
              << " connections served\n";
    return 0;
}
