// The export side of the simulated agent. Every exchange runs on one
// connection: 52 (which die, if any), 22 (client random, PSK hash and
// negotiation record; answered with 23), then one AES-GCM request under the
// key and IV both sides derived, answered under the same key and IV.
#include "tools/kestrel-agent-sim/agent_keys.h"
#include "tools/kestrel-agent-sim/wire.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace kestrel::agentsim {
namespace {

// Runs the PSK-authenticated exchange that hands held seeds to a client, with knobs that inject
// faults for tests. Handle routes each message first by session state and then by tag.
// Authenticate finds the PSK by its hash and leaves the derived key, IV and client token in the
// KeySession; DataKey uses them for one sealed request, and Handle then wipes them. PSKs come from
// LoadSecret or Registered and share one map. mu_ guards that map, the registration numbers and
// the knobs, while the seed lookup and die ID callbacks run outside it.
constexpr uint32_t kTagDieList = 2;
constexpr uint32_t kTagProcessKey = 52;
constexpr uint32_t kTagDkRequest = 25;     // answered with 26
// Shares its number with kTagProcessKey without a clash: this one is compared only with the tag
// inside a decrypted request, the other only with the tag of a plain message.
constexpr uint32_t kTagDkRequestAlt = 52;  // answered with 1
constexpr size_t kDieIdLen = 20;
constexpr size_t kRandLen = 16;
constexpr size_t kHashLen = 32;
constexpr size_t kNegotLen = 36;
constexpr size_t kGcmTagLen = 16;
constexpr size_t kPskMax = 128;

using Bytes = std::vector<uint8_t>;

Bytes Le32Bytes(uint32_t v)
{
    Bytes b;
    PutLe32(&b, v);
    return b;
}

void Wipe(Bytes *b)
{
    if (!b->empty()) {
        OPENSSL_cleanse(b->data(), b->size());
    }
    b->clear();
}

using Entries = TlvMessage;

// Each entry is a length that counts the name's closing NUL, the name, the value's length and the
// value, all lengths little-endian. A lone deviceNum with a 4-byte count takes 4 + 10 + 4 + 4 = 22
// bytes, so with the tag and body length in front the message is 30 bytes.
Bytes Build(uint32_t tag, const std::vector<std::pair<std::string, const Bytes *>> &entries)
{
    Bytes body;
    for (const auto &[name, value] : entries) {
        PutLe32(&body, static_cast<uint32_t>(name.size() + 1));
        body.insert(body.end(), name.begin(), name.end());
        body.push_back(0);
        PutLe32(&body, static_cast<uint32_t>(value->size()));
        body.insert(body.end(), value->begin(), value->end());
    }
    Bytes out;
    PutLe32(&out, tag);
    PutLe32(&out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    Wipe(&body);
    return out;
}

const EVP_MD *Digest(uint32_t id)
{
    return id == 0 ? EVP_sha256() : id == 1 ? EVP_sha384() : EVP_sha512();
}

const EVP_CIPHER *Cipher(uint32_t id)
{
    return id == 0 ? EVP_aes_128_gcm() : id == 1 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}

// Ids 0, 1 and 2 give 16, 24 and 32 bytes, matching Cipher. Larger ids must be rejected
// beforehand, because Cipher stays at AES-256 for them while this length keeps growing.
size_t KeyLen(uint32_t id)
{
    return 16 + 8 * static_cast<size_t>(id);
}

// Tokens and key block of one exchange, derived as the client derives them.
struct Derived {
    Bytes clientToken;
    Bytes serverToken;
    Bytes keyBlock;
    ~Derived()
    {
        Wipe(&clientToken);
        Wipe(&serverToken);
        Wipe(&keyBlock);
    }
};

// PBKDF2 over the PSK gives a 32-byte intermediate key, which keys the HMAC of each random number
// to make the two tokens. A second PBKDF2, from that intermediate key, fills the key block: cipher
// key first, then 16 bytes of IV, so 48 bytes for enc 2. Both random numbers must hold at least 16
// bytes.
bool Derive(const std::string &psk, const Bytes &cr, const Bytes &sr, uint32_t iter, uint32_t deriveMd, uint32_t enc,
            uint32_t hmacMd, Derived *out)
{
    uint8_t salt[kRandLen];
    // Only the first 16 bytes of each random number enter the salt, whereas the tokens cover their
    // full length.
    for (size_t i = 0; i < kRandLen; ++i) {
        salt[i] = cr[i] ^ sr[i];
    }
    uint8_t mk[32];
    bool ok = PKCS5_PBKDF2_HMAC(psk.data(), static_cast<int>(psk.size()), salt, sizeof salt, static_cast<int>(iter),
                                Digest(deriveMd), sizeof mk, mk) == 1;
    auto mac = [&](const Bytes &data, Bytes *token) {
        // HMAC needs room for the longest digest; the token is then cut to the real length, 32, 48
        // or 64 bytes for ids 0, 1 and 2.
        token->assign(EVP_MAX_MD_SIZE, 0);
        unsigned int len = 0;
        const bool done = HMAC(Digest(hmacMd), mk, sizeof mk, data.data(), data.size(), token->data(), &len) != nullptr;
        token->resize(len);
        return done;
    };
    ok = ok && mac(cr, &out->clientToken) && mac(sr, &out->serverToken);
    if (ok) {
        out->keyBlock.assign(KeyLen(enc) + 16, 0);
        ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(mk), sizeof mk, salt, sizeof salt, static_cast<int>(iter),
                               Digest(deriveMd), static_cast<int>(out->keyBlock.size()), out->keyBlock.data()) == 1;
    }
    OPENSSL_cleanse(mk, sizeof mk);
    return ok;
}

// Gcm seals (encrypt) or opens in under key and iv: cipher text then tag.
bool Gcm(bool encrypt, uint32_t enc, const Bytes &key, const uint8_t *iv, size_t ivLen, const Bytes &in, Bytes *out)
{
    // Opening needs at least one byte of cipher text before the 16-byte tag, so 17 bytes is the
    // shortest input accepted.
    if (!encrypt && in.size() <= kGcmTagLen) {
        return false;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return false;
    }
    const size_t bodyLen = encrypt ? in.size() : in.size() - kGcmTagLen;
    out->assign(bodyLen + (encrypt ? kGcmTagLen : 0), 0);
    int len = 0;
    int fin = 0;
    // The cipher is set first and the key and IV last, because the IV length has to be known
    // before the IV is read. The -1 keeps the direction chosen by the first call.
    bool ok = EVP_CipherInit_ex(ctx, Cipher(enc), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ivLen), nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv, -1) == 1 &&
              EVP_CipherUpdate(ctx, out->data(), &len, in.data(), static_cast<int>(bodyLen)) == 1;
    // When opening, the expected tag must be set before the final call, which is what checks it.
    // When sealing, the tag exists only after the final call.
    if (ok && !encrypt) {
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagLen, const_cast<uint8_t *>(in.data() + bodyLen)) ==
                 1 &&
             EVP_CipherFinal_ex(ctx, out->data() + len, &fin) == 1;
    } else if (ok) {
        ok = EVP_CipherFinal_ex(ctx, out->data() + len, &fin) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagLen, out->data() + bodyLen) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    // Update has already written plain text before the tag is checked, so a failed open must not
    // leave it in out.
    if (!ok) {
        Wipe(out);
    }
    return ok;
}

bool ReadFile(const std::string &path, Bytes *out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

// Text drops one final line feed and stops at a NUL.
std::string Text(const Bytes &b)
{
    size_t n = std::find(b.begin(), b.end(), 0) - b.begin();
    // The line feed goes only when no NUL was found: "abc\n" gives "abc", but "abc\n" followed by
    // a NUL keeps its line feed.
    if (n == b.size() && n > 0 && b[n - 1] == '\n') {
        --n;
    }
    return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// HashKey is a PSK hash as a map key; a hash of another length maps to
// none that a 32-byte hash gives.
std::array<uint8_t, 32> HashKey(const Bytes &hash)
{
    std::array<uint8_t, 32> key{};
    std::copy_n(hash.begin(), std::min(hash.size(), key.size()), key.begin());
    return key;
}

Bytes Sha256(const std::string &s)
{
    Bytes h(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const uint8_t *>(s.data()), s.size(), h.data());
    return h;
}

}  // namespace

// The announced die and its flags survive, so a client can authenticate again on the same
// connection without repeating message 52. The namespace prefix is needed because this member
// hides the free Wipe.
void KeySession::Wipe()
{
    agentsim::Wipe(&key);
    agentsim::Wipe(&iv);
    agentsim::Wipe(&clientToken);
    awaitingRequest = false;
}

KeyExchange::KeyExchange(SeedLookup lookup, DieIds ids) : lookup_(std::move(lookup)), ids_(std::move(ids)) {}

KeyExchange::~KeyExchange()
{
    MutexLock lock(mu_);
    for (auto &[hash, psk] : psks_) {
        OPENSSL_cleanse(psk.data(), psk.size());
    }
}

void KeyExchange::SetKnobs(const KeyKnobs &knobs)
{
    MutexLock lock(mu_);
    knobs_ = knobs;
}

size_t KeyExchange::PskCount() const
{
    MutexLock lock(mu_);
    return psks_.size();
}

void KeyExchange::AddPsk(const std::vector<uint8_t> &hash, const std::string &psk)
{
    MutexLock lock(mu_);
    if (hash.size() != kHashLen) {
        return;
    }
    std::string &slot = psks_[HashKey(hash)];
    // The old PSK is cleared before the assignment, which might otherwise move to new storage and
    // release the old bytes unerased. A hash seen before gets the newer PSK.
    OPENSSL_cleanse(slot.data(), slot.size());
    slot = psk;
}

bool KeyExchange::LoadSecret(const std::string &secretFile, const std::string &pskFile, std::string *error)
{
    Bytes secret;
    Bytes pskBytes;
    if (!ReadFile(secretFile, &secret) || secret.empty()) {
        *error = "cannot read the secret file " + secretFile;
        return false;
    }
    if (!ReadFile(pskFile, &pskBytes)) {
        *error = "cannot read the PSK file " + pskFile;
        return false;
    }
    std::string psk = Text(pskBytes);
    Wipe(&pskBytes);
    // The limit applies after Text has trimmed the file, so 128 characters plus a final line feed
    // still pass.
    if (psk.empty() || psk.size() > kPskMax) {
        OPENSSL_cleanse(psk.data(), psk.size());
        *error = "the PSK in " + pskFile + " must be 1 to 128 bytes";
        return false;
    }
    // The map key is the SHA-256 of the secret's text, not of the PSK; a client must send that
    // same digest as pskHash.
    AddPsk(Sha256(Text(secret)), psk);
    OPENSSL_cleanse(psk.data(), psk.size());
    return true;
}

void KeyExchange::Registered(uint32_t die, const std::vector<uint8_t> &hash, const std::vector<uint8_t> &pskArea)
{
    // The PSK ends at the first NUL, or fills the whole area if there is none.
    std::string psk(pskArea.begin(), std::find(pskArea.begin(), pskArea.end(), 0));
    AddPsk(hash, psk);
    OPENSSL_cleanse(psk.data(), psk.size());
    // AddPsk takes mu_ itself, so the lock is taken here only after it returns.
    MutexLock lock(mu_);
    // Registering the same die and hash again overwrites the number with a higher one, which is
    // how DataKey finds the latest registration.
    registeredAt_[{die, HashKey(hash)}] = ++registrations_;
}

std::vector<uint8_t> KeyExchange::DieList()
{
    KeyKnobs knobs;
    {
        MutexLock lock(mu_);
        knobs = knobs_;
    }
    const auto ids = ids_();
    int32_t n = knobs.reportNoDies ? 0 : static_cast<int32_t>(ids.size());
    // dieCount wins over reportNoDies and changes only the number reported: with two dies and
    // dieCount 3, the ID array still holds 40 bytes.
    n = knobs.dieCount.value_or(n);
    const Bytes count = Le32Bytes(static_cast<uint32_t>(n));
    Bytes arr;
    for (const auto &id : ids) {
        arr.insert(arr.end(), id.begin(), id.end());
    }
    // A forced length cuts the array or pads it with 0xEE: for two dies, 30 cuts the second ID
    // short and 50 adds ten filler bytes. It applies even when the count is zero, and a length of
    // 0 leaves the entry out.
    if (knobs.dieIdArrLen) {
        arr.resize(*knobs.dieIdArrLen, 0xEE);
    } else if (n <= 0) {
        arr.clear();
    }
    if (arr.empty()) {
        return Build(kTagDieList, {{"deviceNum", &count}});
    }
    return Build(kTagDieList, {{"deviceNum", &count}, {"dieIdArr", &arr}});
}

std::vector<uint8_t> KeyExchange::Authenticate(KeySession &s, const std::vector<uint8_t> &body)
{
    // A new attempt drops the earlier keys at once, so a failed one leaves nothing usable behind.
    s.Wipe();
    KeyKnobs knobs;
    int32_t result = 0;
    std::string psk;
    Entries req;
    {
        MutexLock lock(mu_);
        knobs = knobs_;
        if (knobs_.failExchanges > 0) {
            // The countdown runs on the live knobs, not the copy, so it is shared by all sessions.
            // A malformed message uses up a failure too, though its own code then replaces this
            // one.
            --knobs_.failExchanges;
            result = kKeyDieFailed;
        }
    }
    const Bytes *cr = nullptr;
    const Bytes *hash = nullptr;
    const Bytes *negot = nullptr;
    if (!ParseTlvMessage(body.data(), body.size(), &req) || (cr = req.Find("clientRandNum")) == nullptr ||
        cr->size() < kRandLen || (hash = req.Find("pskHash")) == nullptr || hash->size() != kHashLen ||
        (negot = req.Find("negotInfo")) == nullptr || negot->size() != kNegotLen) {
        result = kKeyMalformed;
    }
    uint32_t iter = 0;
    uint32_t deriveMd = 0;
    uint32_t enc = 0;
    uint32_t hmacMd = 0;
    if (result == 0) {
        iter = Le32(negot->data());
        deriveMd = Le32(negot->data() + 4);
        enc = Le32(negot->data() + 8);
        hmacMd = Le32(negot->data() + 12);
        // The iteration bounds are inclusive, and the upper one keeps the cast to int in Derive in
        // range. Ids above 2 are refused here because Digest, Cipher and KeyLen do not check them.
        if (iter < 10000 || iter > 10000000 || deriveMd > 2 || enc > 2 || hmacMd > 2) {
            result = kKeyBadNegotiation;
        }
    }
    // Message 52 gets no reply, so a missing announcement or an unknown die is first reported
    // here.
    if (result == 0 && (!s.keyAnnounced || s.dieUnknown)) {
        result = kKeyUnknownDie;
    }
    if (result == 0 && s.die >= 0 && knobs.failDies.count(static_cast<uint32_t>(s.die)) != 0) {
        result = kKeyDieFailed;
    }
    if (result == 0) {
        MutexLock lock(mu_);
        const auto it = psks_.find(HashKey(*hash));
        if (it == psks_.end()) {
            result = kKeyUnknownPsk;
        } else {
            psk = it->second;
        }
    }
    // The forced result comes last, so it replaces only what would have been a success.
    if (result == 0 && knobs.authResult != 0) {
        result = knobs.authResult;
    }
    const Bytes code = Le32Bytes(static_cast<uint32_t>(result));
    if (result != 0) {
        return Build(knobs.authTag, {{"resultCode", &code}});
    }
    // Derive reads 16 bytes, so at least that many are generated. With serverRandLen 8, keys and
    // token come from 16 bytes but only the first 8 are sent.
    Bytes sr(std::max<uint32_t>(knobs.serverRandLen, kRandLen));
    (void)RAND_bytes(sr.data(), static_cast<int>(sr.size()));
    Derived d;
    const bool derived = Derive(psk, *cr, sr, iter, deriveMd, enc, hmacMd, &d);
    OPENSSL_cleanse(psk.data(), psk.size());
    if (!derived) {
        const Bytes failed = Le32Bytes(static_cast<uint32_t>(kKeyMalformed));
        return Build(knobs.authTag, {{"resultCode", &failed}});
    }
    s.pskHash = *hash;
    s.encAlgId = enc;
    s.key.assign(d.keyBlock.begin(), d.keyBlock.begin() + static_cast<std::ptrdiff_t>(KeyLen(enc)));
    s.iv.assign(d.keyBlock.begin() + static_cast<std::ptrdiff_t>(KeyLen(enc)), d.keyBlock.end());
    s.clientToken = d.clientToken;
    // From here on Handle takes the next message as the sealed request, whatever its first bytes
    // are.
    s.awaitingRequest = true;
    Bytes token = d.serverToken;
    if (knobs.wrongServerToken) {
        token.back() ^= 0x01;
    }
    // A shorter random number than the client accepts, when asked for.
    sr.resize(knobs.serverRandLen);
    Bytes reply = Build(knobs.authTag, {{"resultCode", &code}, {"serverRandNum", &sr}, {"serverToken", &token}});
    Wipe(&token);
    return reply;
}

std::vector<uint8_t> KeyExchange::SealResponse(KeySession &s, uint32_t tag, int32_t result,
                                               const std::vector<uint8_t> &seed)
{
    KeyKnobs knobs;
    {
        MutexLock lock(mu_);
        knobs = knobs_;
    }
    if (knobs.respTag != 0) {
        tag = knobs.respTag;
    }
    const Bytes code = Le32Bytes(static_cast<uint32_t>(result));
    Bytes plain =
        result == 0 ? Build(tag, {{"resultCode", &code}, {"respWkInfo", &seed}}) : Build(tag, {{"resultCode", &code}});
    // One to three bytes are too few for even the 4-byte tag, so the client opens the response
    // correctly but cannot parse it.
    if (knobs.shortPlain >= 1 && knobs.shortPlain <= 3) {
        plain.resize(knobs.shortPlain);
    }
    Bytes sealed;
    // With shortIv only the first 12 of the 16 IV bytes are used. GCM starts from a different
    // counter block then, so a client using the full IV fails to open the response.
    const bool ok = Gcm(true, s.encAlgId, s.key, s.iv.data(), knobs.shortIv ? 12 : s.iv.size(), plain, &sealed);
    Wipe(&plain);
    if (!ok) {
        return Le32Bytes(static_cast<uint32_t>(kKeyMalformed));
    }
    if (knobs.tamperTag) {
        // The last byte belongs to the GCM tag, so the cipher text stays intact and only
        // authentication fails.
        sealed.back() ^= 0x80;
    }
    return sealed;
}

std::vector<uint8_t> KeyExchange::DataKey(KeySession &s, const std::vector<uint8_t> &body, int *inner)
{
    Bytes plain;
    Entries req;
    const bool opened = Gcm(false, s.encAlgId, s.key, s.iv.data(), s.iv.size(), body, &plain);
    const bool parsed = opened && ParseTlvMessage(plain.data(), plain.size(), &req);
    Wipe(&plain);
    *inner = parsed ? static_cast<int>(req.tag) : 0;
    const uint32_t respTag = req.tag == kTagDkRequest ? 26 : 1;
    if (!parsed || (req.tag != kTagDkRequest && req.tag != kTagDkRequestAlt) || req.Find("reqWkInfo") == nullptr) {
        return SealResponse(s, respTag, kKeyMalformed, {});
    }
    const Bytes *token = req.Find("clientToken");
    // The sizes must match first, since the comparison reads token->size() bytes from both
    // buffers.
    if (token == nullptr || token->size() != s.clientToken.size() ||
        CRYPTO_memcmp(token->data(), s.clientToken.data(), token->size()) != 0) {
        return SealResponse(s, respTag, kKeyBadToken, {});
    }
    std::vector<HeldSeed> held = lookup_(s.pskHash);
    const HeldSeed *pick = nullptr;
    {
        MutexLock lock(mu_);
        uint64_t best = 0;
        for (const HeldSeed &h : held) {
            // A session without a named die (-1) considers the seeds of every die.
            if (s.die >= 0 && h.die != static_cast<uint32_t>(s.die)) {
                continue;
            }
            const auto it = registeredAt_.find({h.die, HashKey(s.pskHash)});
            const uint64_t at = it == registeredAt_.end() ? 0 : it->second;
            // The highest registration number wins: 7 on die 0 beats 4 on die 1. Seeds without a
            // registration count as 0, and on a tie the later one in the list is taken.
            if (pick == nullptr || at >= best) {
                pick = &h;
                best = at;
            }
        }
    }
    // pick points into held, so the response is built before the seeds are wiped.
    Bytes reply = pick == nullptr ? SealResponse(s, respTag, kKeyNoSeed, {}) : SealResponse(s, respTag, 0, pick->seed);
    for (HeldSeed &h : held) {
        Wipe(&h.seed);
    }
    return reply;
}

std::optional<std::vector<uint8_t>> KeyExchange::Handle(KeySession &s, const std::vector<uint8_t> &body, int *die,
                                                        int *inner)
{
    // State decides before the tag does, because a sealed request starts with cipher text and has
    // no readable tag.
    if (s.awaitingRequest) {
        *die = s.die;
        Bytes reply = DataKey(s, body, inner);
        // Each authentication covers one request, whether it succeeded or not; another needs a new
        // message 22.
        s.Wipe();
        return reply;
    }
    // The body must hold at least four bytes by this point.
    const uint32_t tag = Le32(body.data());
    if (tag == kTagDieList) {
        return DieList();
    }
    if (tag == kTagProcessKey) {
        // No reply: the client goes on with authentication.
        s.keyAnnounced = true;
        s.die = -1;
        s.dieUnknown = false;
        // The ID follows the tag as 20 raw bytes, 24 in all. A bare tag of 4 bytes names no die
        // and is valid; any other size marks the die unknown.
        if (body.size() == 4 + kDieIdLen) {
            const auto ids = ids_();
            for (size_t i = 0; i < ids.size(); ++i) {
                if (std::memcmp(ids[i].data(), body.data() + 4, kDieIdLen) == 0) {
                    s.die = static_cast<int>(i);
                }
            }
            s.dieUnknown = s.die < 0;
        } else if (body.size() != 4) {
            s.dieUnknown = true;
        }
        *die = s.die;
        return std::nullopt;
    }
    // Anything else is taken as the authentication message (tag 22).
    *die = s.die;
    return Authenticate(s, body);
}

}  // namespace kestrel::agentsim
