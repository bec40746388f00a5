// What the files of the key-management component share: secret byte
// vectors, the cryptographic steps, the keystore image and the instance
// state. Nothing here is visible outside the component.
#ifndef KESTREL_PLATFORM_TRESOR_INTERNAL_H
#define KESTREL_PLATFORM_TRESOR_INTERNAL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "keymgmt/tresor_interface.h"

namespace tresor {

// ---- Secret bytes ----

// SecretBytes owns bytes that are wiped before they are released. Not
// shared between threads.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t n) : v_(n, 0) {}
    SecretBytes(const uint8_t *p, size_t n) : v_(p, p + n) {}
    ~SecretBytes() { Clear(); }
    SecretBytes(const SecretBytes &o) : v_(o.v_) {}
    SecretBytes &operator=(const SecretBytes &o)
    {
        if (this != &o) {
            Clear();
            v_ = o.v_;
        }
        return *this;
    }
    SecretBytes(SecretBytes &&o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
    SecretBytes &operator=(SecretBytes &&o) noexcept
    {
        if (this != &o) {
            Clear();
            v_ = std::move(o.v_);
            o.v_.clear();
        }
        return *this;
    }
    void Clear() noexcept
    {
        if (!v_.empty()) {
            OPENSSL_cleanse(v_.data(), v_.size());
        }
        v_.clear();
    }
    uint8_t *data() noexcept { return v_.data(); }
    const uint8_t *data() const noexcept { return v_.data(); }
    size_t size() const noexcept { return v_.size(); }
    bool empty() const noexcept { return v_.empty(); }
    std::span<const uint8_t> span() const noexcept { return {v_.data(), v_.size()}; }

private:
    std::vector<uint8_t> v_;
};

// ---- Cryptographic steps (crypto.cpp) ----

constexpr size_t kRootSecretLen = 32;
constexpr size_t kKeystoreIdLen = 16;
constexpr size_t kGcmNonceLen = 12;
constexpr size_t kGcmTagLen = 16;
constexpr size_t kMacLen = 32;
constexpr size_t kKeyCheckLen = 8;
constexpr size_t kSaltLen = 16;

// Hkdf is HKDF-SHA256 (RFC 5869: extract with salt, expand with info) into
// out. false when the library fails.
[[nodiscard]] bool Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                        std::span<uint8_t> out);
// HmacSha256 into out (32 bytes).
[[nodiscard]] bool HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> msg,
                              std::span<uint8_t, kMacLen> out);
// GcmSeal encrypts in into out (same length) and writes the tag; AES-256-GCM
// with a 12-byte nonce and aad.
[[nodiscard]] bool GcmSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, kGcmNonceLen> nonce,
                           std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t *out,
                           std::span<uint8_t, kGcmTagLen> tag);
// GcmOpen decrypts in into out (same length) and returns true only when the
// tag verifies; out then holds the plain text, else its content is
// undefined (callers decrypt into a scratch buffer).
[[nodiscard]] bool GcmOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, kGcmNonceLen> nonce,
                           std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t *out,
                           std::span<const uint8_t, kGcmTagLen> tag);

// KeyCheckValue of a master key: the first 8 bytes of
// HMAC-SHA256(key, "vesta key check v1"). It depends on the key bytes alone.
[[nodiscard]] bool KeyCheckValue(std::span<const uint8_t> masterKey, std::span<uint8_t, kKeyCheckLen> out);

// ---- Little-endian fields ----

inline void PutU16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline void PutU64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline uint16_t GetU16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetU32(const uint8_t *p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}
inline uint64_t GetU64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// ---- Keystore image (image.cpp) ----

inline constexpr uint8_t kImageMagic[8] = {'K', 'S', 'T', 'R', 'E', 'S', 'O', 'R'};
constexpr uint32_t kImageVersion = 1;
constexpr size_t kImageHeaderLen = 80;
constexpr size_t kImageMinLen = kImageHeaderLen + kMacLen;  // an empty keystore
constexpr size_t kDomainEntryLen = 8;
constexpr size_t kKeyFixedLen = 32;  // before the wrapped key bytes
constexpr size_t kImageMaxLen = kImageHeaderLen + kMacLen + TRESOR_MAX_KEYS * kDomainEntryLen +
                                TRESOR_MAX_KEYS * (kKeyFixedLen + TRESOR_MAX_KEY_LEN + kGcmTagLen);

// Origin of a master key.
constexpr uint8_t kOriginCreated = 1;
constexpr uint8_t kOriginImported = 2;

inline constexpr uint64_t KeyIndex(uint32_t domainId, uint32_t keyId)
{
    return (uint64_t{domainId} << 32) | keyId;
}

// One master key as the keystore stores it: wrapped under a key derived
// from the root secret, unwrapped on first use.
struct KeyRecord {
    uint32_t domainId = 0;
    uint32_t keyId = 0;
    uint8_t status = TRESOR_MK_NEW;
    uint8_t origin = kOriginCreated;
    uint32_t keyLen = 0;
    uint32_t lifetime = 0;  // recorded, never enforced
    std::array<uint8_t, kGcmNonceLen> nonce{};
    std::vector<uint8_t> wrapped;  // keyLen bytes of cipher text, then the tag
    // Filled when the key is first used.
    SecretBytes plain;
    std::array<uint8_t, kKeyCheckLen> keyCheck{};
};

// The persistent state of one keystore.
struct KeystoreState {
    uint64_t generation = 0;
    std::array<uint8_t, kKeystoreIdLen> id{};
    SecretBytes root;                         // kRootSecretLen bytes
    std::map<uint32_t, uint32_t> lastKeyIds;  // domain -> last id handed out
    std::map<uint64_t, KeyRecord> keys;       // KeyIndex -> key
};

// How one copy of the keystore looked when it was read.
// Unreadable: the name is there but the file could not be opened or read
// (it may be the newer copy, so nothing is written over it).
enum class CopyKind { Absent, Invalid, Unreadable, Valid };

// SerializeImage writes state as an image with its MAC. false when the
// library fails.
[[nodiscard]] bool SerializeImage(const KeystoreState &state, std::vector<uint8_t> *out);
// VerifyImage checks length, magic, version and MAC before anything else is
// read; ParseImage then reads the body, bounding every count by what
// remains (it verifies first unless the caller just did). Both refuse with
// false.
[[nodiscard]] bool VerifyImage(std::span<const uint8_t> image);
[[nodiscard]] bool ParseImage(std::span<const uint8_t> image, KeystoreState *out, bool verified = false);
// ImageGeneration and ImageId read the header of a verified image.
[[nodiscard]] uint64_t ImageGeneration(std::span<const uint8_t> image);
[[nodiscard]] std::array<uint8_t, kKeystoreIdLen> ImageId(std::span<const uint8_t> image);
// ResealImage recomputes the MAC of an image whose header fields are in
// place (the fuzz target and the benchmarks' writer use it).
[[nodiscard]] bool ResealImage(std::span<uint8_t> image);

// WrapKey wraps plain into rec (domain, id and length set by the caller)
// with the nonce given; UnwrapKey fills rec->plain and rec->keyCheck.
[[nodiscard]] bool WrapKey(const KeystoreState &state, std::span<const uint8_t, kGcmNonceLen> nonce,
                           std::span<const uint8_t> plain, KeyRecord *rec);
[[nodiscard]] bool UnwrapKey(const KeystoreState &state, KeyRecord *rec);

// ---- Instance (keystore.cpp) ----

// A domain registered with an instance (in memory only).
struct DomainInfo {
    uint32_t domainId = 0;
    uint8_t domainType = 0;
    bool hasKeyType = false;
    uint16_t keyType = 0;
    uint32_t keyLen = TRESOR_DEFAULT_KEY_LEN;
    uint32_t lifetime = 0;
};

constexpr size_t kMaxDomains = 4096;

// Everything one instance of the component owns. The process-wide instance
// is one of these; an instance of its own would be another. Open and close
// are serialised by the caller; the other operations hold the instance's
// thread lock (callbacks) while they read or change the state, and commits
// hold the process lock as well.
struct Instance {
    TresorCallbackTable cb{};
    bool haveCallbacks = false;
    bool withUserData = false;  // process-lock and log slots of the other table form
    std::vector<uint8_t> userData;

    bool open = false;
    bool erased = false;
    // An unlock callback failed: the lock may still be held, and the next
    // lock of the same call would wait for ever. Every later operation
    // fails with 263 until the instance is closed.
    bool broken = false;
    std::string mainPath;
    std::string backupPath;
    void *threadLock = nullptr;
    void *procLock = nullptr;

    std::vector<DomainInfo> domains;
    KeystoreState state;
    std::vector<uint8_t> lastImage;  // the image both copies should hold

    // A created key whose write waits for the next commit (its activation,
    // as a rule) or the close: it is in state, with its id counted in its
    // domain's last id, but not on disk, whose generation state keeps. It
    // encrypts nothing until it is activated, and that activation writes it.
    struct PendingKey {
        uint32_t domainId = 0;
        uint32_t keyId = 0;
    };
    std::optional<PendingKey> pending;
};

// The instance the calling thread's operation runs on: the process-wide
// one, unless a private instance is selected for the call (SelectInstance).
Instance &ProcessInstance();

// The private instance selected on this thread, or nullptr.
Instance *&SelectedInstance();

// SelectInstance runs the operations of its scope on a private instance:
// the ...Mul operations are the single-instance ones run this way. Not
// shared between threads; scopes nest.
class SelectInstance {
public:
    explicit SelectInstance(Instance *in) : previous_(SelectedInstance()) { SelectedInstance() = in; }
    ~SelectInstance() { SelectedInstance() = previous_; }
    SelectInstance(const SelectInstance &) = delete;
    SelectInstance &operator=(const SelectInstance &) = delete;

private:
    Instance *previous_;
};

// RunOn runs op with the private instance behind handle selected;
// TRESOR_ERR_PARAM for a null handle.
template <class Op> TresorResult RunOn(void *handle, Op &&op)
{
    if (handle == nullptr) {
        return TRESOR_ERR_PARAM;
    }
    SelectInstance selected(static_cast<Instance *>(handle));
    return op();
}

// Registers a callback table after checking the slots the component needs.
[[nodiscard]] TresorResult RegisterCallbacks(Instance &in, const TresorCallbackTable *table, bool withUserData);
// Opens the keystore pair by the opening rules; creates one only when both
// copies are absent.
[[nodiscard]] TresorResult OpenInstance(Instance &in, const TresorKsfName *names);
// Closes the instance without writing.
void CloseInstance(Instance &in);

// Logs text through the table's log slot (if any) at a component level.
void Log(const Instance &in, int level, const char *text);

// Entropy through the callbacks into out.
[[nodiscard]] TresorResult DrawEntropy(const Instance &in, std::span<uint8_t> out);

// Thread lock held for a scope; ok() false when the lock callback failed.
class ThreadLock {
public:
    explicit ThreadLock(Instance &in);
    ~ThreadLock();
    ThreadLock(const ThreadLock &) = delete;
    ThreadLock &operator=(const ThreadLock &) = delete;
    bool ok() const { return locked_; }

private:
    Instance &in_;
    bool locked_ = false;
};

// Ready is TRESOR_OK for an instance open on a keystore that was not
// erased, else TRESOR_ERR_NOT_OPEN, TRESOR_ERR_LOCK (an unlock failed) or
// TRESOR_ERR_ERASED.
[[nodiscard]] TresorResult Ready(const Instance &in);

// ReadyLock holds the thread lock of a Ready instance for a scope, the
// step every operation on the keystore state starts with. result() is
// Ready's code, TRESOR_ERR_LOCK when the lock callback failed, else
// TRESOR_OK.
class ReadyLock {
public:
    explicit ReadyLock(Instance &in);
    ReadyLock(const ReadyLock &) = delete;
    ReadyLock &operator=(const ReadyLock &) = delete;
    [[nodiscard]] TresorResult result() const { return result_; }

private:
    TresorResult result_;
    std::optional<ThreadLock> lock_;
};

// A change of the keystore: apply runs on the state reloaded under both
// locks and returns a code; undo reverts a successful apply when the first
// copy could not be written. Defer, asked under the locks after a
// successful apply, may keep the change in memory as the instance's
// pending key instead of writing it (a created key does, when no other key
// is pending).
struct Change {
    virtual ~Change() = default;
    virtual TresorResult Apply(Instance &in) = 0;
    virtual void Undo(Instance &in) = 0;
    virtual bool Defer(Instance & /*in*/) { return false; }
};
// Commit runs the commit protocol for change, whose write carries the
// pending key too; a null change writes only the pending key (nothing when
// there is none). The caller holds no lock.
[[nodiscard]] TresorResult Commit(Instance &in, Change *change);
// FlushPending is the close's one write: the pending key, if any, by a
// commit of its own. A key that cannot be written is dropped (logged) and
// the commit's code returned.
[[nodiscard]] TresorResult FlushPending(Instance &in);
// Reload adopts a newer generation committed by another process, carrying
// the pending key over. Caller holds the thread lock (and the process lock
// when about to change).
[[nodiscard]] TresorResult Reload(Instance &in);

// Looks up a key, unwrapping it on first use; nullptr when absent or when
// it cannot be unwrapped (*err says which).
KeyRecord *FindUsableKey(Instance &in, uint32_t domainId, uint32_t keyId, TresorResult *err);
const DomainInfo *FindDomain(const Instance &in, uint32_t domainId);

// Guard runs body and maps an escaping exception (allocation) to
// TRESOR_ERR_NO_MEMORY, so none crosses the C interface.
template <class F> TresorResult Guard(F &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        return TRESOR_ERR_NO_MEMORY;
    }
}

}  // namespace tresor

#endif  // KESTREL_PLATFORM_TRESOR_INTERNAL_H
