// The agent's side of the device protocol and the dies behind it. Internal
// to the simulator library.
#ifndef KESTREL_TOOLS_AGENT_SIM_AGENT_H
#define KESTREL_TOOLS_AGENT_SIM_AGENT_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "src/base/thread_annotations.h"
#include "tools/kestrel-agent-sim/sim.h"

namespace kestrel::agentsim {

// Tags the simulator answers with that the client treats as "failed".
constexpr uint32_t kSimFailTag = 57;
constexpr uint32_t kMaxFrame = 2097152;

// Agent holds the dies and the knobs that every connection shares. Serve
// runs on one thread per connection, any number at once; the accessors may
// be called from any thread.
class Agent {
public:
    explicit Agent(SimConfig config);
    ~Agent();
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    // Serve answers the frames of one connection until it ends.
    void Serve(Stream &stream, uint64_t conn);

    std::vector<FrameRecord> Records() const;
    std::vector<DieEntry> Entries(uint32_t die) const;
    std::array<uint8_t, 20> DieId(uint32_t die) const;
    uint32_t DieCount() const { return static_cast<uint32_t>(dieIds_.size()); }
    void SetKnobs(const Knobs &knobs);
    void ClearRecords();
    // config is what the agent was started with; its knobs are the initial
    // ones (SetKnobs replaces the live copy, not this).
    const SimConfig &config() const { return config_; }
    // LoadSecrets hands the configured secret files to the export side.
    [[nodiscard]] bool LoadSecrets(std::string *error);

private:
    // What one connection has set up: the die named last, its TLS server,
    // the mkInfo that a registration refers to.
    struct Session {
        int die = -1;
        SSL *ssl = nullptr;
        BIO *in = nullptr;
        BIO *out = nullptr;
        bool flightSent = false;
        int mkDie = -1;
        uint32_t mkDomain = 0;
        std::string mkName;
        KeySession keys;  // the data-key export on this connection
        ~Session() { SSL_free(ssl); }
        void Reset()
        {
            SSL_free(ssl);
            ssl = nullptr;
            in = out = nullptr;
            flightSent = false;
        }
    };
    enum class Outcome { kContinue, kClose };

    Outcome Handle(Stream &stream, Session &s, const std::vector<uint8_t> &body, uint64_t conn);
    Outcome Reply(Stream &stream, uint32_t requestTag, std::vector<uint8_t> body);
    std::vector<uint8_t> DieList();
    std::vector<uint8_t> MkInfo(Session &s, uint32_t tag, const std::vector<uint8_t> &body, int *dieOut);
    std::vector<uint8_t> SelectDie(Session &s, const std::vector<uint8_t> &body);
    std::vector<uint8_t> RelayHandshake(Session &s, const std::vector<uint8_t> &body);
    std::vector<uint8_t> Request(Session &s, const std::vector<uint8_t> &body, int *innerOut);
    SSL_CTX *DieContext(int die);
    std::vector<HeldSeed> HeldUnder(const std::vector<uint8_t> &pskHash) const;
    int FindDie(const uint8_t *id) const;
    void Record(FrameRecord r);
    Knobs KnobsCopy() const;

    const SimConfig config_;
    const std::vector<std::array<uint8_t, 20>> dieIds_;  // fixed at construction: read without a lock
    mutable Mutex mu_;
    Knobs knobs_ GUARDED_BY(mu_);
    std::vector<std::vector<DieEntry>> entries_ GUARDED_BY(mu_);  // per die
    std::vector<FrameRecord> records_ GUARDED_BY(mu_);
    uint64_t seq_ GUARDED_BY(mu_) = 0;
    // Die contexts are built on first use, outside mu_ (they read files).
    Mutex contextMu_;
    std::map<std::pair<int, bool>, SSL_CTX *> contexts_ GUARDED_BY(contextMu_);  // (certificate kind, P-384 only)
    KeyExchange keys_;
};

}  // namespace kestrel::agentsim

#endif  // KESTREL_TOOLS_AGENT_SIM_AGENT_H
