// The agent's side of the device protocol: die list, mkInfo, die
// selection, the relay of the inner handshake, the requests inside the
// die's TLS and the finish messages. Each die terminates its own TLS 1.3
// server over two memory streams and keeps what was registered on it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/rand.h>

#include "tools/kestrel-agent-sim/agent.h"
#include "tools/kestrel-agent-sim/wire.h"

namespace kestrel::agentsim {
namespace {

// A message of named entries (the agent's reading of the TLV format: tag,
// length of the rest, then name length, name with NUL, value length, value).
using Message = TlvMessage;

// Writes the entries in the order given. The name length counts the NUL but the value length is
// the bare value: "mkType" with a 4-byte value takes 4 + 7 + 4 + 4 = 19 bytes, and the message 27
// with its tag and length. The body is built first because its size goes in front of it.
std::vector<uint8_t> BuildMessage(uint32_t tag, const std::vector<std::pair<std::string, std::vector<uint8_t>>> &es)
{
    std::vector<uint8_t> body;
    for (const auto &[name, value] : es) {
        PutLe32(&body, static_cast<uint32_t>(name.size() + 1));
        body.insert(body.end(), name.begin(), name.end());
        body.push_back(0);
        PutLe32(&body, static_cast<uint32_t>(value.size()));
        body.insert(body.end(), value.begin(), value.end());
    }
    std::vector<uint8_t> out;
    PutLe32(&out, tag);
    PutLe32(&out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A bare status reply: four little-endian bytes with no length field after them, unlike a message
// from BuildMessage.
std::vector<uint8_t> TagBody(uint32_t tag)
{
    std::vector<uint8_t> out;
    PutLe32(&out, tag);
    return out;
}

// False when the entry is missing or its value is not exactly four bytes; *out is then left as it
// was.
bool GetU32(const Message &m, const char *name, uint32_t *out)
{
    const auto it = m.entries.find(name);
    if (it == m.entries.end() || it->second.size() != 4) {
        return false;
    }
    *out = Le32(it->second.data());
    return true;
}

// Takes everything the memory BIO holds at this moment. Nothing pending, or a failed read, gives
// an empty vector.
std::vector<uint8_t> DrainBio(BIO *bio)
{
    std::vector<uint8_t> out(BIO_ctrl_pending(bio));
    if (!out.empty()) {
        const int n = BIO_read(bio, out.data(), static_cast<int>(out.size()));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return out;
}

// DieIds gives recognisable IDs: "DIE" and the index, then a fixed pattern.
std::vector<std::array<uint8_t, 20>> DieIds(uint32_t dies)
{
    std::vector<std::array<uint8_t, 20>> ids(dies);
    for (uint32_t i = 0; i < dies; ++i) {
        auto &id = ids[i];
        id.fill(0);
        std::snprintf(reinterpret_cast<char *>(id.data()), id.size(), "DIE-%08u", i);
        // The text is 12 characters for an index of up to eight digits, and its NUL sits at offset
        // 12, so the pattern starts at 13. It shifts with the index: byte 13 is 0xAD for die 0 and
        // 0xAE for die 1.
        for (size_t k = 13; k < id.size(); ++k) {
            id[k] = static_cast<uint8_t>(0xA0 + k + i);
        }
    }
    return ids;
}

// DieContext pairs whichever file this returns with the one die key, so each of these certificates
// must belong to that key or the context cannot be built.
std::string CertFor(const PkiFiles &pki, DieCertKind kind)
{
    switch (kind) {
    case DieCertKind::kSelfSigned:
        return pki.dieSelfSignedCert;
    case DieCertKind::kExpired:
        return pki.dieExpiredCert;
    case DieCertKind::kRevoked:
        return pki.dieRevokedCert;
    case DieCertKind::kGood:
        break;
    }
    return pki.dieCert;
}

}  // namespace

// Writes one line of JSON. A negative die or inner means it was not set, and the field is left
// out. The values are all numbers, so nothing needs escaping.
std::string FrameRecord::Json() const
{
    std::ostringstream o;
    o << "{\"seq\":" << seq << ",\"conn\":" << conn << ",\"tag\":" << tag << ",\"len\":" << len;
    if (die >= 0) {
        o << ",\"die\":" << die;
    }
    if (inner >= 0) {
        o << ",\"inner\":" << inner;
    }
    o << "}";
    return o.str();
}

// The key exchange calls back into the agent for the seeds it holds and for the die IDs. HeldUnder
// takes mu_, while SetKnobs and Request call into keys_ with mu_ held, so those calls must not run
// that callback.
Agent::Agent(SimConfig config)
    : config_(std::move(config)), dieIds_(DieIds(config_.dies)), knobs_(config_.knobs), entries_(config_.dies),
      keys_([this](const std::vector<uint8_t> &hash) { return HeldUnder(hash); }, [this] { return dieIds_; })
{
    keys_.SetKnobs(config_.knobs.keys);
}

// The cache owns the contexts. An SSL object holds a reference of its own, so freeing here only
// drops the cache's share.
Agent::~Agent()
{
    MutexLock lock(contextMu_);
    for (auto &[key, ctx] : contexts_) {
        SSL_CTX_free(ctx);
    }
}

// A copy gives the caller one consistent set and lets it work, or sleep, without holding mu_.
// Settings that are used up, such as forcedResults and paddedReplies, must be taken from knobs_
// itself under the lock, since popping from a copy would change nothing.
Knobs Agent::KnobsCopy() const
{
    MutexLock lock(mu_);
    return knobs_;
}

void Agent::SetKnobs(const Knobs &knobs)
{
    // Under mu_, so that no connection sees the agent's knobs of one call
    // and the export's of another.
    MutexLock lock(mu_);
    knobs_ = knobs;
    keys_.SetKnobs(knobs.keys);
}

// Stops at the first pair that fails; the pairs loaded before it stay loaded.
bool Agent::LoadSecrets(std::string *error)
{
    for (const auto &[secretFile, pskFile] : config_.secrets) {
        if (!keys_.LoadSecret(secretFile, pskFile, error)) {
            return false;
        }
    }
    return true;
}

// Goes through every die's entries, including those whose name was deleted, because a seed is held
// until a tag 43 request erases its entry. Request refuses a hash the die already has, so a die
// gives at most one seed here, though several dies may share the hash.
std::vector<HeldSeed> Agent::HeldUnder(const std::vector<uint8_t> &pskHash) const
{
    MutexLock lock(mu_);
    std::vector<HeldSeed> held;
    for (size_t i = 0; i < entries_.size(); ++i) {
        for (const DieEntry &e : entries_[i]) {
            if (e.pskHash == pskHash) {
                held.push_back(HeldSeed{static_cast<uint32_t>(i), e.seed});
            }
        }
    }
    return held;
}

// Only the list in memory is emptied. The sequence count goes on from where it was, and the record
// file keeps its lines.
void Agent::ClearRecords()
{
    MutexLock lock(mu_);
    records_.clear();
}

std::vector<FrameRecord> Agent::Records() const
{
    MutexLock lock(mu_);
    return records_;
}

std::vector<DieEntry> Agent::Entries(uint32_t die) const
{
    MutexLock lock(mu_);
    return die < entries_.size() ? entries_[die] : std::vector<DieEntry>{};
}

std::array<uint8_t, 20> Agent::DieId(uint32_t die) const
{
    return die < dieIds_.size() ? dieIds_[die] : std::array<uint8_t, 20>{};
}

void Agent::Record(FrameRecord r)
{
    // Under mu_: sequence numbers and the lines of the record file follow
    // one order across connections.
    MutexLock lock(mu_);
    r.seq = ++seq_;
    records_.push_back(r);
    if (!config_.recordFile.empty()) {
        // Opened and closed for each record, so the line has been handed to the system before the
        // lock is released.
        std::ofstream f(config_.recordFile, std::ios::app);
        f << r.Json() << "\n";
    }
}

// id must point at 20 readable bytes; both callers check the length first. Returns -1 for an
// unknown die.
int Agent::FindDie(const uint8_t *id) const
{
    for (size_t i = 0; i < dieIds_.size(); ++i) {
        if (std::memcmp(dieIds_[i].data(), id, 20) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Returns a context that contexts_ keeps owning, so callers must not free it. A die without an
// entry in the knobs gets the good certificate. KnobsCopy has released mu_ before contextMu_ is
// taken, so the two locks are not nested here.
SSL_CTX *Agent::DieContext(int die)
{
    const Knobs knobs = KnobsCopy();
    const auto kindIt = knobs.dieCert.find(static_cast<uint32_t>(die));
    const DieCertKind kind = kindIt == knobs.dieCert.end() ? DieCertKind::kGood : kindIt->second;
    // The hello retry setting is part of the key because it changes the context: with P-384 as the
    // only group, a client that supports it but sent a key share for another one is asked for a
    // second hello.
    const auto key = std::make_pair(static_cast<int>(kind), knobs.helloRetry);
    // One context per kind, shared by every connection (SSL_new on a shared
    // context is safe from any thread).
    MutexLock lock(contextMu_);
    if (const auto it = contexts_.find(key); it != contexts_.end()) {
        return it->second;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        return nullptr;
    }
    // The device client has no certificate: the die asks for none.
    const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                    SSL_CTX_use_certificate_chain_file(ctx, CertFor(config_.pki, kind).c_str()) == 1 &&
                    SSL_CTX_use_PrivateKey_file(ctx, config_.pki.dieKey.c_str(), SSL_FILETYPE_PEM) == 1 &&
                    SSL_CTX_check_private_key(ctx) == 1 &&
                    (!knobs.helloRetry || SSL_CTX_set1_groups_list(ctx, "P-384") == 1);
    // A failed context is not cached, so the next selection tries again, for example once the
    // certificate file is there.
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    contexts_[key] = ctx;
    return ctx;
}

std::vector<uint8_t> Agent::DieList()
{
    const Knobs knobs = KnobsCopy();
    std::vector<uint8_t> count;
    std::vector<uint8_t> ids;
    if (knobs.dieListCountOverflow) {
        // 214748365 * 20 is 4 modulo 2^32.
        PutLe32(&count, 214748365U);
        // The product is 4294967300, which is 2^32 + 4. A reader that multiplies in 32 bits gets
        // 4, just the length of this array, and would accept the huge count.
        ids = {1, 2, 3, 4};
    } else {
        PutLe32(&count, static_cast<uint32_t>(dieIds_.size()));
        for (const auto &id : dieIds_) {
            ids.insert(ids.end(), id.begin(), id.end());
        }
    }
    return BuildMessage(50, {{"deviceNum", count}, {"dieIdArr", ids}});
}

// Serves tags 53 and 5, which carry the same fields. Tag 53 asks whether a name is free on the
// die: 29 if taken, otherwise 2, and the session remembers die, domain and name for the tag 3
// request to come. Tag 5 marks the name as deleted and answers 34, or 36 if there is no such name.
std::vector<uint8_t> Agent::MkInfo(Session &s, uint32_t tag, const std::vector<uint8_t> &body, int *dieOut)
{
    Message m;
    uint32_t domain = 0;
    if (!ParseTlvMessage(body.data(), body.size(), &m) || !GetU32(m, "domainId", &domain) ||
        m.entries.count("dieId") == 0 || m.entries["dieId"].size() != 20 || m.entries.count("mkName") == 0) {
        return TagBody(kSimFailTag);
    }
    const int die = FindDie(m.entries["dieId"].data());
    *dieOut = die;
    if (die < 0) {
        return TagBody(kSimFailTag);
    }
    const std::string name(m.entries["mkName"].begin(), m.entries["mkName"].end());
    MutexLock lock(mu_);
    auto &entries = entries_[die];
    // Entries with a deleted name are skipped, so that name counts as free for tag 53 and as
    // unknown for a second tag 5.
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const DieEntry &e) {
        return !e.nameDeleted && e.domainId == domain && e.mkName == name;
    });
    if (tag == 53) {
        if (it != entries.end()) {
            return TagBody(29);
        }
        s.mkDie = die;
        s.mkDomain = domain;
        s.mkName = name;
        return TagBody(2);
    }
    if (it == entries.end()) {
        return TagBody(36);
    }
    // Only the name goes now. The entry and its seed stay until a tag 43 request erases them.
    it->nameDeleted = true;
    return TagBody(34);
}

std::vector<uint8_t> Agent::SelectDie(Session &s, const std::vector<uint8_t> &body)
{
    // Comes before any check, so even a refused selection ends the exchange with the die chosen
    // earlier.
    s.Reset();
    // The body is the 4-byte tag and the 20-byte ID, 24 in all; any other length counts as an
    // unknown die.
    s.die = body.size() == 24 ? FindDie(body.data() + 4) : -1;
    if (s.die < 0) {
        return TagBody(kSimFailTag);
    }
    SSL_CTX *ctx = DieContext(s.die);
    s.ssl = ctx == nullptr ? nullptr : SSL_new(ctx);
    s.in = BIO_new(BIO_s_mem());
    s.out = BIO_new(BIO_s_mem());
    if (s.ssl == nullptr || s.in == nullptr || s.out == nullptr) {
        // Until SSL_set_bio the BIOs belong to this function, so it frees them itself (BIO_free
        // accepts null) and clears the pointers before the session is reset.
        BIO_free(s.in);
        BIO_free(s.out);
        s.in = s.out = nullptr;
        s.Reset();
        return TagBody(kSimFailTag);
    }
    // An empty memory BIO would otherwise read as end of file. With -1 it reads as "try again", so
    // TLS waits for the next relayed message instead of failing.
    BIO_set_mem_eof_return(s.in, -1);
    BIO_set_mem_eof_return(s.out, -1);
    // From here the SSL object owns both BIOs; s.in and s.out are only borrowed.
    SSL_set_bio(s.ssl, s.in, s.out);
    SSL_set_accept_state(s.ssl);
    return TagBody(27);
}

// Passes the client's raw TLS bytes, which follow the 4-byte tag, to the die and returns what the
// die wants to send back. The TLS records travel as the whole reply, with no tag in front.
std::vector<uint8_t> Agent::RelayHandshake(Session &s, const std::vector<uint8_t> &body)
{
    if (s.ssl == nullptr) {
        return {0};
    }
    if (body.size() > 4) {
        BIO_write(s.in, body.data() + 4, static_cast<int>(body.size() - 4));
    }
    (void)SSL_do_handshake(s.ssl);
    // The handshake's result is not needed: it normally stops for want of input, and if it fails,
    // any alert it wrote is in s.out and goes out as the reply.
    std::vector<uint8_t> flight = DrainBio(s.out);
    // The fault hits only the first flight that has bytes in it, and the flag is set even when no
    // fault is configured. Setting the knob later therefore leaves a running handshake alone.
    if (!s.flightSent && !flight.empty()) {
        s.flightSent = true;
        switch (KnobsCopy().firstFlight) {
        case FlightFault::kTruncated:
            flight.resize(flight.size() / 2);
            break;
        case FlightFault::kGarbage:
            (void)RAND_bytes(flight.data(), static_cast<int>(flight.size()));
            break;
        case FlightFault::kNone:
            break;
        }
    }
    // Exactly one non-empty message per client flight.
    if (flight.empty()) {
        // A zero byte takes the place of an empty reply, also when cutting a one-byte flight in
        // half has left nothing.
        flight.push_back(0);
    }
    return flight;
}

// Handles tags 3 and 43, which arrive as TLS records in tlsBuf once the handshake is finished. The
// request inside is decrypted and carried out, and the answer is a bare tag outside the TLS.
std::vector<uint8_t> Agent::Request(Session &s, const std::vector<uint8_t> &body, int *innerOut)
{
    Message outer;
    if (!ParseTlvMessage(body.data(), body.size(), &outer) || outer.entries.count("tlsBuf") == 0 || s.ssl == nullptr ||
        SSL_is_init_finished(s.ssl) == 0) {
        return TagBody(kSimFailTag);
    }
    const auto &records = outer.entries["tlsBuf"];
    BIO_write(s.in, records.data(), static_cast<int>(records.size()));
    std::vector<uint8_t> plain;
    uint8_t chunk[4096];
    // One message may span several TLS records, so reading goes on until the input is used up and
    // SSL_read returns 0 or less.
    for (;;) {
        const int n = SSL_read(s.ssl, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        plain.insert(plain.end(), chunk, chunk + n);
    }
    Message inner;
    const bool parsed = ParseTlvMessage(plain.data(), plain.size(), &inner);
    OPENSSL_cleanse(plain.data(), plain.size());
    // The outer tag only chose the route here; the protected one decides what is done, and the two
    // must agree.
    if (!parsed || inner.tag != outer.tag) {
        return TagBody(kSimFailTag);
    }
    *innerOut = static_cast<int>(inner.tag);
    // One lock for the forced result and the die's entries: each forced
    // result goes to exactly one request, whichever connection sends it.
    MutexLock lock(mu_);
    if (!knobs_.forcedResults.empty()) {
        const uint32_t forced = knobs_.forcedResults.front();
        // Taken before the request is carried out, so a forced answer registers and deletes
        // nothing. Requests that failed the checks above do not use one up.
        knobs_.forcedResults.pop_front();
        return TagBody(forced);
    }
    auto &entries = entries_[s.die];
    if (inner.tag == 3) {
        uint32_t mkType = 0;
        // Indexing the map with a missing name yields an empty value, so the length tests also
        // refuse absent entries. The last test demands that a successful tag 53 on this connection
        // named the die now selected.
        if (!GetU32(inner, "mkType", &mkType) || inner.entries["pskCipherHash"].size() != 32 ||
            inner.entries["psk"].empty() || inner.entries["mk"].empty() || s.mkDie != s.die) {
            return TagBody(kSimFailTag);
        }
        const auto &hash = inner.entries["pskCipherHash"];
        // The name is checked again here: another connection may have
        // registered it since this one's mkInfo.
        if (std::any_of(entries.begin(), entries.end(), [&](const DieEntry &e) {
                // A deleted name may be registered again, but the hash of its entry stays taken
                // until that entry is erased.
                return e.pskHash == hash || (!e.nameDeleted && e.domainId == s.mkDomain && e.mkName == s.mkName);
            })) {
            return TagBody(29);
        }
        keys_.Registered(static_cast<uint32_t>(s.die), hash, inner.entries["psk"]);
        DieEntry e;
        e.domainId = s.mkDomain;
        e.mkName = s.mkName;
        e.pskHash = hash;
        e.seed = inner.entries["mk"];
        e.mkType = mkType;
        e.pskLen = static_cast<uint32_t>(inner.entries["psk"].size());
        entries.push_back(std::move(e));
        return TagBody(27);
    }
    if (inner.tag == 43) {
        uint32_t domain = 0;
        uint32_t seedType = 0;
        if (!GetU32(inner, "domainId", &domain) || !GetU32(inner, "seedType", &seedType)) {
            return TagBody(kSimFailTag);
        }
        // By default only entries whose name was deleted go, whatever their type. With the knob,
        // type decides and live names go too: if a domain holds A (deleted) and B (live) of the
        // same type, the default erases A and the knob erases both.
        if (knobs_.dieDeletesByDomainAndType) {
            std::erase_if(entries, [&](const DieEntry &e) { return e.domainId == domain && e.mkType == seedType; });
        } else {
            std::erase_if(entries, [&](const DieEntry &e) { return e.nameDeleted && e.domainId == domain; });
        }
        // Also the answer when nothing matched.
        return TagBody(46);
    }
    return TagBody(kSimFailTag);
}

// Applies the configured faults in a fixed order: delay, replaced tag, shortened body, padding,
// false length, early close, split writes. Later ones act on what earlier ones left, so a
// shortened reply can still be padded.
Agent::Outcome Agent::Reply(Stream &stream, uint32_t requestTag, std::vector<uint8_t> body)
{
    const Knobs knobs = KnobsCopy();
    if (const auto it = knobs.stallMs.find(requestTag); it != knobs.stallMs.end()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(it->second, 60000)));
    }
    if (const auto it = knobs.replyTag.find(requestTag); it != knobs.replyTag.end()) {
        body = TagBody(it->second);
    }
    if (const auto it = knobs.shortReply.find(requestTag); it != knobs.shortReply.end()) {
        // Leaves 1 to 3 bytes, too few for a tag: a setting of 0 gives 1 and 9 gives 3.
        body.resize(std::clamp<uint32_t>(it->second, 1, 3));
    }
    {
        // Each padded length goes to exactly one reply, whichever
        // connection it is on.
        MutexLock lock(mu_);
        const auto it = knobs_.paddedReplies.find(requestTag);
        if (it != knobs_.paddedReplies.end() && !it->second.empty()) {
            const uint32_t padTo = std::min(it->second.front(), kMaxFrame);
            // Used up even when the reply is already that long; padding lengthens a body but does
            // not cut it.
            it->second.pop_front();
            if (padTo > body.size()) {
                body.resize(padTo, 0);
            }
        }
    }
    uint32_t announced = static_cast<uint32_t>(body.size());
    if (knobs.oversizedReply.count(requestTag) != 0) {
        // Only the announced length lies, one above the limit. The body that follows keeps its
        // real size.
        announced = kMaxFrame + 1;
    }
    // The frame length is big-endian, unlike the little-endian numbers inside the body: 300 goes
    // out as 00 00 01 2C.
    const uint8_t prefix[4] = {static_cast<uint8_t>(announced >> 24), static_cast<uint8_t>(announced >> 16),
                               static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)};
    if (knobs.closeMidFrame.count(requestTag) != 0) {
        (void)stream.WriteAll(prefix, sizeof prefix);
        (void)stream.WriteAll(body.data(), body.size() / 2);
        return Outcome::kClose;
    }
    if (knobs.splitFrames) {
        // Several records (or segments): two for the prefix, three for the body.
        const size_t third = body.size() / 3;
        // A body of 10 bytes goes out as 3, 3 and 4. With fewer than 3 bytes a third is 0, so the
        // empty writes are skipped and the last one carries everything.
        const bool ok = stream.WriteAll(prefix, 1) && stream.WriteAll(prefix + 1, 3) &&
                        (third == 0 || stream.WriteAll(body.data(), third)) &&
                        (third == 0 || stream.WriteAll(body.data() + third, third)) &&
                        stream.WriteAll(body.data() + 2 * third, body.size() - 2 * third);
        return ok ? Outcome::kContinue : Outcome::kClose;
    }
    return stream.WriteAll(prefix, sizeof prefix) && stream.WriteAll(body.data(), body.size()) ? Outcome::kContinue
                                                                                               : Outcome::kClose;
}

// Sends one frame to its handler, records it and replies. A body too short for a tag counts as tag
// 0. An unknown tag gets the failure tag and the connection goes on.
Agent::Outcome Agent::Handle(Stream &stream, Session &s, const std::vector<uint8_t> &body, uint64_t conn)
{
    FrameRecord r;
    r.conn = conn;
    r.len = static_cast<uint32_t>(body.size());
    r.tag = body.size() >= 4 ? Le32(body.data()) : 0;
    std::vector<uint8_t> reply;
    // Asked before the switch, because whether a tag belongs to the key exchange depends on how
    // far this session has got with it.
    if (KeyExchange::Claims(s.keys, r.tag)) {
        std::optional<std::vector<uint8_t>> keyReply = keys_.Handle(s.keys, body, &r.die, &r.inner);
        Record(r);
        // No value means the key exchange has nothing to send for this frame, which is not an
        // error.
        return keyReply ? Reply(stream, r.tag, std::move(*keyReply)) : Outcome::kContinue;
    }
    switch (r.tag) {
    case 48:
        reply = DieList();
        break;
    case 53:
    case 5:
        reply = MkInfo(s, r.tag, body, &r.die);
        break;
    case 18:
        reply = SelectDie(s, body);
        // Read after the selection, so the record shows the new die, or -1 if it was refused.
        r.die = s.die;
        break;
    case 15:
        r.die = s.die;
        reply = RelayHandshake(s, body);
        break;
    case 3:
    case 43:
        r.die = s.die;
        reply = Request(s, body, &r.inner);
        break;
    case 31:
    case 45:
        // Finish messages end the device exchange; no answer.
        r.die = s.die;
        // The die was noted just above because the reset ends its selection.
        s.Reset();
        Record(r);
        return Outcome::kContinue;
    default:
        reply = TagBody(kSimFailTag);
        break;
    }
    // Recorded before the reply is sent, so a client that has its answer can count on the record
    // being there.
    Record(r);
    return Reply(stream, r.tag, std::move(reply));
}

// Runs one connection to its end, one frame at a time, with a session of its own. It returns when
// a read fails, a length is out of range or a reply asks to close.
void Agent::Serve(Stream &stream, uint64_t conn)
{
    Session session;
    for (;;) {
        uint8_t prefix[4];
        if (!stream.ReadExact(prefix, sizeof prefix)) {
            return;
        }
        // Widened to 32 bits before shifting, since a first byte of 0x80 or more shifted by 24
        // would not fit an int.
        const uint32_t len = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) |
                             uint32_t{prefix[3]};
        // The length is checked before any memory is set aside for the body. The bad frame is
        // still recorded, with its claimed length, and the connection ends because the start of
        // the next frame is unknown.
        if (len == 0 || len > kMaxFrame) {
            FrameRecord r;
            r.conn = conn;
            r.len = len;
            Record(r);
            return;
        }
        std::vector<uint8_t> body(len);
        if (!stream.ReadExact(body.data(), len)) {
            return;
        }
        const Outcome o = Handle(stream, session, body, conn);
        OPENSSL_cleanse(body.data(), body.size());
        if (o == Outcome::kClose) {
            return;
        }
    }
}

}  // namespace kestrel::agentsim
