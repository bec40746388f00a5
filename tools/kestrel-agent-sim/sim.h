// The agent and dies simulator: a mutual-TLS 1.3 (or plain) server on
// 127.0.0.1 that speaks the agent's side of the device protocol and runs
// one TLS 1.3 server per die over memory streams. The program
// kestrel-agent-sim and the tests both use this library.
#ifndef KESTREL_TOOLS_AGENT_SIM_SIM_H
#define KESTREL_TOOLS_AGENT_SIM_SIM_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "src/base/thread_annotations.h"
#include "tools/kestrel-agent-sim/agent_keys.h"

namespace kestrel::agentsim {

// ---- PKI ----

// The files of a development PKI, all below one directory.
struct PkiFiles {
    std::string dir;
    std::string agentCaCert;      // trust anchor for the agent's server certificate
    std::string agentServerCert;  // the agent's server certificate and key
    std::string agentServerKey;
    std::string clientCaCert;  // the CA the agent checks client certificates against
    std::string clientCert;
    std::string clientKeyPem;       // plain PEM, for tools that want it
    std::string clientKeyFile;      // the same key in the encrypted key-file format
    std::string clientKeyPassword;  // its password (development only)
    std::string deviceCaCert;       // trust anchor of the dies
    std::string deviceCaKey;
    std::string dieKey;             // one key shared by every die certificate below
    std::string dieCert;            // chains to the device CA
    std::string dieExpiredCert;     // chains to the device CA, not valid any more
    std::string dieRevokedCert;     // chains to the device CA, listed in deviceCrl
    std::string dieSelfSignedCert;  // not issued by the device CA
    std::string deviceCrl;          // the device CA's CRL, revoking dieRevokedCert
    std::string foreignCrl;         // a CRL of another CA: does not cover the device CA
    std::string combinedCrl;        // the device and agent CAs' CRLs: the host's crlFile
    std::string otherCaCert;        // a CA that issued nothing here
};

// PkiLayout names the files of a PKI in dir without creating them.
[[nodiscard]] PkiFiles PkiLayout(const std::string &dir);

// GeneratePki writes a complete PKI (EC P-256, SHA-256) into dir, which
// must exist; false with a reason in *error on failure.
[[nodiscard]] bool GeneratePki(const std::string &dir, PkiFiles *out, std::string *error);

// PkiRoots are the CAs and the client key that GenerateUnderRoots builds
// on; the caller has written agent_ca.pem, client_ca.pem, client.pem,
// client.key, device_ca.pem and device_ca.key of the layout itself.
struct PkiRoots {
    X509 *agentCa = nullptr;
    EVP_PKEY *agentCaKey = nullptr;
    X509 *deviceCa = nullptr;
    EVP_PKEY *deviceCaKey = nullptr;
    EVP_PKEY *clientKey = nullptr;
};

// GenerateUnderRoots writes the rest of the layout into dir: the agent's
// server leaf, the encrypted client key and its password, the dies, the
// other CA and the CRLs. GeneratePki is the roots plus this; the tests'
// PKI calls it on their own CAs so one set serves both.
[[nodiscard]] bool GenerateUnderRoots(const std::string &dir, const PkiRoots &roots, PkiFiles *out, std::string *error);

// LoadPki checks that dir holds the files of PkiLayout.
[[nodiscard]] bool LoadPki(const std::string &dir, PkiFiles *out, std::string *error);

// ---- Behaviour ----

enum class DieCertKind { kGood, kSelfSigned, kExpired, kRevoked };
enum class FlightFault { kNone, kTruncated, kGarbage };

// Knobs turn the agent hostile for tests. Replies are keyed by the tag of
// the request they answer (15 handshake, 18 die selection, 3 and 43
// "tlsBuf", 48 die list, 53 and 5 mkInfo). Every connection reads the same
// knobs; a stall delays only the connection it answers, and each forced
// result or failed exchange is used up by one request of whichever
// connection comes first.
struct Knobs {
    bool splitFrames = false;                      // write every reply in several pieces (records)
    std::map<uint32_t, uint32_t> replyTag;         // answer this request with this 4-byte tag instead
    std::map<uint32_t, uint32_t> shortReply;       // cut the reply to this request to 1-3 bytes
    std::map<uint32_t, bool> oversizedReply;       // announce 2 MiB + 1 bytes for this reply
    std::map<uint32_t, bool> closeMidFrame;        // send half of this reply, then close
    std::map<uint32_t, int> stallMs;               // wait this long before this reply
    bool dieListCountOverflow = false;             // deviceNum 214748365 with a 4-byte array
    FlightFault firstFlight = FlightFault::kNone;  // the die's first handshake flight
    bool helloRetry = false;                       // dies accept only P-384: the client must retry
    std::deque<uint32_t> forcedResults;            // the next results after "tlsBuf", one per request
    std::map<uint32_t, DieCertKind> dieCert;       // certificate per die index (default good)
    KeyKnobs keys;                                 // the data-key export's side (agent_keys.h)
    // The next replies to this request, one per entry: the reply padded
    // with zeros to this many bytes (at most 2 MiB), a whole frame.
    std::map<uint32_t, std::deque<uint32_t>> paddedReplies;
    // A seed deletion (43) removes every seed of its domain and seed type
    // from the die, as the request's fields imply, whether or not the
    // agent deleted the name first (default: only seeds whose name went).
    bool dieDeletesByDomainAndType = false;
};

// One registration held by a die.
struct DieEntry {
    uint32_t domainId = 0;
    std::string mkName;
    std::vector<uint8_t> pskHash;
    std::vector<uint8_t> seed;
    uint32_t mkType = 0;
    uint32_t pskLen = 0;  // length of the "psk" entry the registration carried
    bool nameDeleted = false;
};

// Received frames, one JSON object per line.
struct FrameRecord {
    uint64_t seq = 0;
    uint64_t conn = 0;
    uint32_t tag = 0;  // first 4 bytes (0 when shorter)
    uint32_t len = 0;  // body length
    int die = -1;      // the die concerned, when known
    int inner = -1;    // tag of the request inside "tlsBuf"
    std::string Json() const;
};

struct SimConfig {
    uint32_t dies = 4;
    PkiFiles pki;
    Knobs knobs;
    std::string recordFile;   // JSON lines appended here when set
    int ioTimeoutMs = 10000;  // per read on a connection
    // Connections served at once, each on its own thread; more wait in the
    // listen queue until one ends.
    uint32_t maxConnections = 32;
    // PSKs the export side knows at start: (secret file, file with the PSK
    // text). Registrations on a die add theirs.
    std::vector<std::pair<std::string, std::string>> secrets;
};

class Agent;

// A byte stream to one client.
class Stream {
public:
    virtual ~Stream() = default;
    [[nodiscard]] virtual bool ReadExact(void *buf, size_t n) = 0;
    [[nodiscard]] virtual bool WriteAll(const void *buf, size_t n) = 0;
};

// Server runs the agent on 127.0.0.1: an accept thread and one thread per
// connection, at most maxConnections at once. Start and Stop may be called
// from one thread; the accessors from any thread.
class Server {
public:
    explicit Server(SimConfig config);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Start listens on port (0 picks one) with mutual TLS when tls is true,
    // else plain TCP. idleMs > 0 stops the server after that long with no
    // connection open. false with *error on failure.
    [[nodiscard]] bool Start(uint16_t port, bool tls, int idleMs, std::string *error);
    // Wait blocks until the server stopped by itself or Stop was called.
    void Wait();
    // Stop ends the connections still open (their reads fail at once) and
    // returns when every thread of the server has ended.
    void Stop();
    [[nodiscard]] uint16_t port() const { return port_; }
    [[nodiscard]] bool running() const { return running_.load(); }

    // What the agent saw and holds (copies; safe while it runs).
    [[nodiscard]] std::vector<FrameRecord> Records() const;
    [[nodiscard]] std::vector<DieEntry> Entries(uint32_t die) const;
    [[nodiscard]] std::array<uint8_t, 20> DieId(uint32_t die) const;
    // Connections counts the connections served to their end; WaitServed
    // waits at most timeoutMs until n have been. Open counts those being
    // served now.
    [[nodiscard]] uint64_t Connections() const;
    [[nodiscard]] bool WaitServed(uint64_t n, int timeoutMs) const;
    [[nodiscard]] size_t Open() const;
    // Knobs may be changed at any time; a frame is answered with the knobs
    // of the moment it arrived.
    void SetKnobs(const Knobs &knobs);
    void ClearRecords();

private:
    // One connection's thread; fd is -1 once the thread has closed it.
    struct Worker {
        std::thread thread;
        int fd = -1;
        bool done = false;
    };
    void Loop(int idleMs);
    void ServeConnection(Worker *w, int fd, uint64_t conn);
    // ReapFinished joins the threads of ended connections and returns how
    // many are still open.
    size_t ReapFinished();
    void EndAll();
    std::unique_ptr<Agent> agent_;
    bool tls_ = false;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    void *serverCtx_ = nullptr;  // SSL_CTX of the mutual-TLS listener
    // served_ and the workers share one lock, so that WaitServed, the idle
    // clock and the bound see one state. std::mutex because the condition
    // variable needs one.
    mutable std::mutex servedMu_;
    mutable std::condition_variable servedCv_;
    uint64_t served_ = 0;                               // guarded by servedMu_
    std::list<Worker> workers_;                         // guarded by servedMu_
    std::chrono::steady_clock::time_point lastActive_;  // guarded by servedMu_: last accept or end
};

}  // namespace kestrel::agentsim

#endif  // KESTREL_TOOLS_AGENT_SIM_SIM_H
