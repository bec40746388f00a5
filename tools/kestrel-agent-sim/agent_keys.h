// The agent's side of the data-key export: the die list on a connection of
// its own (tag 2), the process-key message (52), authentication with the
// pre-shared key (22 -> 23) and the encrypted data-key exchange that
// follows it. Like the rest of the simulator it speaks the wire format
// with libcrypto directly and shares no code with the library.
#ifndef KESTREL_TOOLS_AGENT_SIM_AGENT_KEYS_H
#define KESTREL_TOOLS_AGENT_SIM_AGENT_KEYS_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/base/thread_annotations.h"

namespace kestrel::agentsim {

// Result codes the simulated agent answers with (its own choice).
constexpr int32_t kKeyUnknownPsk = 7;      // no PSK is known under the hash
constexpr int32_t kKeyBadNegotiation = 8;  // the negotiation record is refused
constexpr int32_t kKeyBadToken = 9;        // the client token does not match
constexpr int32_t kKeyNoSeed = 10;         // nothing registered for the PSK (on the die)
constexpr int32_t kKeyMalformed = 11;      // a request cannot be read
constexpr int32_t kKeyUnknownDie = 12;     // the process-key message names no known die
constexpr int32_t kKeyDieFailed = 13;      // the die is set to fail (KeyKnobs::failDies)

// Hostile behaviour of the export side; all off by default.
struct KeyKnobs {
    bool reportNoDies = false;            // the die list says deviceNum 0 (the dies still hold their seeds)
    bool wrongServerToken = false;        // flip the last byte of the server token
    bool tamperTag = false;               // flip a byte of the data-key response's GCM tag
    bool shortIv = false;                 // encrypt the response with the first 12 bytes of the IV only
    int32_t authResult = 0;               // nonzero: every authentication answers this result code
    uint32_t authTag = 23;                // tag of the authentication response
    uint32_t serverRandLen = 16;          // length of the server random number
    uint32_t shortPlain = 0;              // 1-3: the response's plain text is cut to this many bytes
    uint32_t failExchanges = 0;           // the next N authentications answer kKeyDieFailed (counts down)
    std::set<uint32_t> failDies;          // exchanges naming these die indexes answer kKeyDieFailed
    std::optional<int32_t> dieCount;      // report this deviceNum instead of the real one
    std::optional<uint32_t> dieIdArrLen;  // cut or pad "dieIdArr" to this many bytes
    uint32_t respTag = 0;                 // nonzero: tag of the data-key response's plain text
};

// What one connection has announced so far.
struct KeySession {
    bool keyAnnounced = false;     // a process-key message arrived
    int die = -1;                  // the die it named; -1 for none
    bool dieUnknown = false;       // it named a die the agent does not have
    bool awaitingRequest = false;  // authentication succeeded: the next frame is the encrypted request
    std::vector<uint8_t> pskHash;
    std::vector<uint8_t> key;  // AES key of this exchange
    std::vector<uint8_t> iv;   // its 16-byte IV
    std::vector<uint8_t> clientToken;
    uint32_t encAlgId = 0;
    ~KeySession() { Wipe(); }
    void Wipe();
};

// A seed the dies hold: which die, and the bytes.
struct HeldSeed {
    uint32_t die = 0;
    std::vector<uint8_t> seed;
};

// KeyExchange is the export side of one agent. Any thread may call it, and
// Handle runs on every connection's thread at once: the PSK table and the
// knobs are guarded by mu_, each KeySession belongs to its connection. The
// lookups are called without mu_ held (the agent takes its own lock there,
// and calls AddPsk and Registered under it).
class KeyExchange {
public:
    // lookup(pskHash) lists what the dies hold under a PSK hash, die order.
    using SeedLookup = std::function<std::vector<HeldSeed>(const std::vector<uint8_t> &pskHash)>;
    // ids() is the agent's die-ID list.
    using DieIds = std::function<std::vector<std::array<uint8_t, 20>>()>;

    KeyExchange(SeedLookup lookup, DieIds ids);
    ~KeyExchange();
    KeyExchange(const KeyExchange &) = delete;
    KeyExchange &operator=(const KeyExchange &) = delete;

    // Claims is true when the frame with this tag belongs to the export.
    [[nodiscard]] static bool Claims(const KeySession &s, uint32_t tag)
    {
        return s.awaitingRequest || tag == 2 || tag == 52 || tag == 22;
    }
    // Handle answers one claimed frame; no value means no reply. *die
    // receives the die concerned and *inner the plain tag of an encrypted
    // request (0 when it does not decrypt).
    std::optional<std::vector<uint8_t>> Handle(KeySession &s, const std::vector<uint8_t> &body, int *die, int *inner);

    // AddPsk knows psk (text, no NUL) under a 32-byte hash.
    void AddPsk(const std::vector<uint8_t> &hash, const std::string &psk);
    // LoadSecret learns the PSK of a secret file: its hash is the SHA-256
    // of the file's text (up to a NUL, without one final line feed), the
    // PSK text comes from pskFile (one final line feed dropped, at most 128
    // bytes). false with a reason on failure.
    [[nodiscard]] bool LoadSecret(const std::string &secretFile, const std::string &pskFile, std::string *error);
    // Registered records a registration on a die: the PSK area it carried
    // (the text up to the first NUL is the PSK) under its hash.
    void Registered(uint32_t die, const std::vector<uint8_t> &hash, const std::vector<uint8_t> &pskArea);

    void SetKnobs(const KeyKnobs &knobs);
    [[nodiscard]] size_t PskCount() const;

private:
    std::vector<uint8_t> DieList();
    std::vector<uint8_t> Authenticate(KeySession &s, const std::vector<uint8_t> &body);
    std::vector<uint8_t> DataKey(KeySession &s, const std::vector<uint8_t> &body, int *inner);
    std::vector<uint8_t> SealResponse(KeySession &s, uint32_t tag, int32_t result, const std::vector<uint8_t> &seed);

    SeedLookup lookup_;
    DieIds ids_;
    mutable Mutex mu_;
    KeyKnobs knobs_ GUARDED_BY(mu_);
    using Hash = std::array<uint8_t, 32>;
    std::map<Hash, std::string> psks_ GUARDED_BY(mu_);                            // hash -> PSK text
    std::map<std::pair<uint32_t, Hash>, uint64_t> registeredAt_ GUARDED_BY(mu_);  // (die, hash) -> order
    uint64_t registrations_ GUARDED_BY(mu_) = 0;
};

}  // namespace kestrel::agentsim

#endif  // KESTREL_TOOLS_AGENT_SIM_AGENT_KEYS_H
