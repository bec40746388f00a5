// The tresor operations of the process-wide instance: registration,
// opening and closing, domains and master keys. Every change goes through
// Commit, so it is on disk in both copies (or in one, repaired at the next
// open) before the call returns 0 — except a created key, whose write waits
// for the next commit (its activation, as a rule) or the close, so that
// creating and activating a key costs one write of the pair.

#include <algorithm>

#include "platform/tresor/internal.h"

namespace tresor {

namespace {

// Runs the calls that open, change, query, erase and close the process-wide keystore. Changes to
// keys follow one path: the exported call checks its arguments, NewKey, ChangeStatus or
// TresorRmvMk checks the instance and the domain, and a Change object goes to Commit, with Apply
// to alter the shared state, Undo to take it back and, for AddKey, Defer to postpone the write.
// Domains are held in the instance's own list and are added without Commit. A domain must exist
// before its keys can be added or changed, and queries read the same state under a lock.
constexpr uint32_t kConfigAlgorithm = 0;  // index of the algorithm in the configuration block

// The key map is sorted by domain first and id second, so one domain's keys lie side by side and
// two bounds enclose them. With keys (1,3), (2,1), (2,5) and (3,1), domain 2 spans the middle two
// and the result is 2; a domain without keys gives an empty range and 0.
uint32_t CountKeys(const KeystoreState &st, uint32_t domainId)
{
    auto lo = st.keys.lower_bound(KeyIndex(domainId, 0));
    auto hi = st.keys.upper_bound(KeyIndex(domainId, UINT32_MAX));
    return static_cast<uint32_t>(std::distance(lo, hi));
}

// Adds one master key. The key bytes are drawn (created) or given
// (imported) before the commit; the id is settled under the locks. A
// created key is not written at once: it becomes the pending key, as it
// encrypts nothing before its activation, which writes it.
class AddKey final : public Change {
public:
    AddKey(uint32_t domainId, uint32_t requestedId, SecretBytes key, uint8_t origin, uint32_t lifetime,
           std::array<uint8_t, kGcmNonceLen> nonce)
        : domainId_(domainId), requestedId_(requestedId), key_(std::move(key)), origin_(origin), lifetime_(lifetime),
          nonce_(nonce)
    {
    }

    // True means the write can wait, false that it must happen now, as for each imported key. It
    // must run after Apply, which puts the record into the state and sets assignedId_; the pending
    // entry holds only the two ids.
    bool Defer(Instance &in) override
    {
        // One pending key at a time: a second one is written with the first.
        if (origin_ != kOriginCreated || in.pending) {
            return false;
        }
        in.pending = Instance::PendingKey{domainId_, assignedId_};
        return true;
    }

    // Each error return comes before this method's first write to keys or lastKeyIds, so a refused
    // key leaves no half-made entry in either map.
    TresorResult Apply(Instance &in) override
    {
        KeystoreState &st = in.state;
        if (st.keys.size() >= TRESOR_MAX_KEYS) {
            return TRESOR_ERR_CAPACITY;
        }
        auto last = st.lastKeyIds.find(domainId_);
        hadLast_ = last != st.lastKeyIds.end();
        oldLast_ = hadLast_ ? last->second : 0;
        // Removing a key leaves its domain's entry in lastKeyIds, so this map can outgrow the key
        // map and needs its own limit. It matters only for a domain that has no entry yet.
        if (!hadLast_ && st.lastKeyIds.size() >= TRESOR_MAX_KEYS) {
            return TRESOR_ERR_CAPACITY;
        }
        uint32_t id = requestedId_;
        if (id == 0) {
            // Ids are never handed out twice, also after a removal.
            if (oldLast_ == UINT32_MAX) {
                // One more would wrap to 0, the value that asks for an id to be chosen.
                return TRESOR_ERR_ID_EXHAUSTED;
            }
            // A domain without an entry has oldLast_ 0, so its first chosen id is 1.
            id = oldLast_ + 1;
        } else if (st.keys.count(KeyIndex(domainId_, id)) != 0) {
            return TRESOR_ERR_KEY_EXISTS;
        }
        KeyRecord rec;
        rec.domainId = domainId_;
        rec.keyId = id;
        rec.status = TRESOR_MK_NEW;
        rec.origin = origin_;
        rec.keyLen = static_cast<uint32_t>(key_.size());
        rec.lifetime = lifetime_;
        if (!WrapKey(st, nonce_, key_.span(), &rec) || !KeyCheckValue(key_.span(), rec.keyCheck)) {
            return TRESOR_ERR_CRYPTO;
        }
        rec.plain = key_;
        st.keys.emplace(KeyIndex(domainId_, id), std::move(rec));
        // An imported id may lie below the last one, and the mark must not fall. With last id 7,
        // importing 3 keeps 7 and the next created key gets 8; importing 20 raises it to 20 and
        // the next gets 21.
        st.lastKeyIds[domainId_] = std::max(oldLast_, id);
        assignedId_ = id;
        return TRESOR_OK;
    }

    // Restores both maps. Where Apply made the domain's first entry, the entry is erased rather
    // than set to 0, so that it does not go on counting towards the limit on lastKeyIds.
    void Undo(Instance &in) override
    {
        in.state.keys.erase(KeyIndex(domainId_, assignedId_));
        if (hadLast_) {
            in.state.lastKeyIds[domainId_] = oldLast_;
        } else {
            in.state.lastKeyIds.erase(domainId_);
        }
    }

    uint32_t assignedId() const { return assignedId_; }

private:
    uint32_t domainId_;
    uint32_t requestedId_;
    SecretBytes key_;
    uint8_t origin_;
    uint32_t lifetime_;
    std::array<uint8_t, kGcmNonceLen> nonce_;
    bool hadLast_ = false;
    uint32_t oldLast_ = 0;
    uint32_t assignedId_ = 0;
};

// Changes the status of one key in place. Apply leaves the domain's other keys as they are, so
// activating one does not deactivate another.
class SetStatus final : public Change {
public:
    SetStatus(uint32_t domainId, uint32_t keyId, uint8_t status) : domainId_(domainId), keyId_(keyId), status_(status)
    {
    }
    TresorResult Apply(Instance &in) override
    {
        auto it = in.state.keys.find(KeyIndex(domainId_, keyId_));
        if (it == in.state.keys.end()) {
            return TRESOR_ERR_KEY_UNKNOWN;
        }
        old_ = it->second.status;
        it->second.status = status_;
        return TRESOR_OK;
    }
    void Undo(Instance &in) override
    {
        auto it = in.state.keys.find(KeyIndex(domainId_, keyId_));
        if (it != in.state.keys.end()) {
            it->second.status = old_;
        }
    }

private:
    uint32_t domainId_, keyId_;
    uint8_t status_;
    uint8_t old_ = 0;
};

// Takes a key out of the state but keeps its whole record, so that Undo can put it back unchanged.
// The domain's last id is left alone: after removing key 5 as the newest, the next created key is
// 6.
class RemoveKey final : public Change {
public:
    RemoveKey(uint32_t domainId, uint32_t keyId) : domainId_(domainId), keyId_(keyId) {}
    TresorResult Apply(Instance &in) override
    {
        auto it = in.state.keys.find(KeyIndex(domainId_, keyId_));
        if (it == in.state.keys.end()) {
            return TRESOR_ERR_KEY_UNKNOWN;
        }
        // An active key must be set inactive first; new and inactive keys can be removed directly.
        if (it->second.status == TRESOR_MK_ACTIVE) {
            return TRESOR_ERR_KEY_ACTIVE;
        }
        // The record is moved out before the erase, which destroys the map's element.
        removed_ = std::move(it->second);
        in.state.keys.erase(it);
        return TRESOR_OK;
    }
    void Undo(Instance &in) override { in.state.keys.emplace(KeyIndex(domainId_, keyId_), std::move(removed_)); }

private:
    uint32_t domainId_, keyId_;
    KeyRecord removed_;
};

// A null given creates a key, otherwise the given bytes are imported. On entry *keyId is the
// wanted id, with 0 asking for the next free one; it is overwritten only on success.
// TresorCreateMkEx hands over its caller's pointer, so the value found there counts as a request
// too.
TresorResult NewKey(Instance &in, uint32_t domainId, uint32_t *keyId, const uint8_t *given, uint32_t givenLen)
{
    if (TresorResult r = Ready(in); r != TRESOR_OK) {
        return r;
    }
    const DomainInfo *domain = FindDomain(in, domainId);
    if (domain == nullptr) {
        return TRESOR_ERR_DOMAIN_UNKNOWN;
    }
    SecretBytes key;
    uint8_t origin = kOriginCreated;
    if (given != nullptr) {
        if (givenLen < TRESOR_MIN_KEY_LEN || givenLen > TRESOR_MAX_KEY_LEN) {
            return TRESOR_ERR_KEY_LENGTH;
        }
        key = SecretBytes(given, givenLen);
        origin = kOriginImported;
    } else {
        // A created key takes its length from the domain, while an imported one keeps its own
        // length within the general limits.
        key = SecretBytes(domain->keyLen);
        if (TresorResult r = DrawEntropy(in, {key.data(), key.size()}); r != TRESOR_OK) {
            return r;
        }
    }
    // Drawn anew for each key, since GCM must not use a nonce twice under the same wrapping key.
    std::array<uint8_t, kGcmNonceLen> nonce{};
    if (TresorResult r = DrawEntropy(in, nonce); r != TRESOR_OK) {
        return r;
    }
    AddKey change(domainId, *keyId, std::move(key), origin, domain->lifetime, nonce);
    TresorResult r = Commit(in, &change);
    if (r == TRESOR_OK) {
        *keyId = change.assignedId();
    }
    return r;
}

// Only active and inactive can be set from outside; a key cannot be returned to the new status it
// got from AddKey.
TresorResult ChangeStatus(Instance &in, uint32_t domainId, uint32_t keyId, uint32_t status)
{
    if (TresorResult r = Ready(in); r != TRESOR_OK) {
        return r;
    }
    if (status != TRESOR_MK_INACTIVE && status != TRESOR_MK_ACTIVE) {
        return TRESOR_ERR_KEY_STATUS;
    }
    if (FindDomain(in, domainId) == nullptr) {
        return TRESOR_ERR_DOMAIN_UNKNOWN;
    }
    // Narrowed only after the full 32-bit value has matched one of the two constants, so a larger
    // number cannot be cut down to a valid status.
    SetStatus change(domainId, keyId, static_cast<uint8_t>(status));
    return Commit(in, &change);
}

// Overwrites path with zeros through the callbacks, then removes it.
TresorResult EraseCopy(Instance &in, const std::string &path)
{
    const TresorCallbackTable &cb = in.cb;
    // A missing file counts as erased, so an erase that failed on the second copy can be repeated
    // after the first is gone.
    if (!cb.fexistFn(path.c_str())) {
        return TRESOR_OK;
    }
    // Opened for update because the old length is still needed below and the zeros have to go over
    // the existing bytes.
    FILE *f = cb.fopenFn(path.c_str(), TRESOR_FILE_UPDATE);
    if (f == nullptr) {
        return TRESOR_ERR_IO;
    }
    bool ok = cb.fseekFn(f, 0, SEEK_END) == 0;
    const long size = ok ? cb.ftellFn(f) : -1;
    ok = ok && size >= 0 && cb.fseekFn(f, 0, SEEK_SET) == 0;
    if (ok && size > 0) {
        std::vector<uint8_t> zeros(static_cast<size_t>(size), 0);
        // The whole buffer is written as one item, so a result of 1 means that all of it was
        // taken.
        ok = cb.fwriteFn(zeros.data(), zeros.size(), f) == 1 && cb.fflushFn(f) == 0;
    }
    // The close stands first in the expression so that it runs even after an earlier failure; with
    // ok in front, the file would stay open.
    ok = (cb.fcloseFn(f) == 0) && ok;
    // If overwriting failed, the remove is skipped and the file stays in place for another
    // attempt.
    if (!ok || cb.fremoveFn(path.c_str()) != 0) {
        return TRESOR_ERR_IO;
    }
    return TRESOR_OK;
}

}  // namespace

}  // namespace tresor

using namespace tresor;

extern "C" {

TresorResult VigilRegFuncEx(const TresorCallbackTable *table)
{
    return Guard([&] { return RegisterCallbacks(ProcessInstance(), table, false); });
}

TresorResult VigilInitializeTresor(const TresorInitRecord *init)
{
    return Guard([&]() -> TresorResult {
        if (init == nullptr) {
            return TRESOR_ERR_PARAM;
        }
        // Packed record: read the fields by value.
        const uint32_t role = init->role;
        // The names go to OpenInstance only after role and algorithm have been accepted, so a
        // refused record opens nothing.
        const TresorKsfName *names = init->names;
        const uint32_t *config = init->config;
        if (role != TRESOR_ROLE_DEFAULT) {
            return TRESOR_ERR_CONFIG;
        }
        // The configuration block's first value names the data algorithm;
        // the others are accepted as they are.
        if (config != nullptr && config[kConfigAlgorithm] != TRESOR_ALG_AES256_GCM) {
            // A null configuration passes; only a block that is present and names another
            // algorithm ends here.
            return TRESOR_ERR_CONFIG;
        }
        return OpenInstance(ProcessInstance(), names);
    });
}

TresorResult VigilFinalizeEx(void)
{
    Instance &in = ProcessInstance();
    if (!in.open) {
        return TRESOR_ERR_NOT_OPEN;
    }
    // A created key never activated is written now, so that its id is not
    // handed out again; closed either way.
    const TresorResult r = Guard([&] { return FlushPending(in); });
    // An error returned from here concerns the pending key's write; the close has been carried out
    // all the same.
    CloseInstance(in);
    return r;
}

// A result of 0 can also mean that the instance is not open or the lock was not obtained.
uint32_t TresorGetDomainCount(void)
{
    Instance &in = ProcessInstance();
    if (!in.open) {
        return 0;
    }
    ThreadLock tl(in);
    return tl.ok() ? static_cast<uint32_t>(in.domains.size()) : 0;
}

// The index is a position in the domain list, from 0 to the count less one, and not a domain id.
TresorResult TresorGetDomain(uint32_t index, TresorDomainRecord *out)
{
    return Guard([&]() -> TresorResult {
        Instance &in = ProcessInstance();
        if (out == nullptr) {
            return TRESOR_ERR_PARAM;
        }
        if (!in.open) {
            return TRESOR_ERR_NOT_OPEN;
        }
        // Held until the record is copied out, so that the domain, its key count and its last id
        // belong to the same moment.
        ThreadLock tl(in);
        if (!tl.ok()) {
            return TRESOR_ERR_LOCK;
        }
        if (index >= in.domains.size()) {
            return TRESOR_ERR_PARAM;
        }
        const DomainInfo &d = in.domains[index];
        TresorDomainRecord rec{};
        rec.domainId = d.domainId;
        rec.domainType = d.domainType;
        rec.keyType = d.keyType;
        rec.keyLen = d.keyLen;
        rec.lifetime = d.lifetime;
        rec.keyCount = CountKeys(in.state, d.domainId);
        auto last = in.state.lastKeyIds.find(d.domainId);
        // This is the highest id ever given in the domain, 0 if none. After a removal it can
        // exceed the id that TresorGetMaxMkId finds among the keys still present.
        rec.lastKeyId = last == in.state.lastKeyIds.end() ? 0 : last->second;
        std::memcpy(out, &rec, sizeof rec);
        return TRESOR_OK;
    });
}

// Takes only the id and type from the record; key length and lifetime come from
// TresorAddDomainKeyTypeEx. The domain goes into the list in memory and this call writes no file.
TresorResult TresorAddDomainEx(const TresorDomainRecord *domain)
{
    return Guard([&]() -> TresorResult {
        Instance &in = ProcessInstance();
        if (domain == nullptr) {
            return TRESOR_ERR_PARAM;
        }
        ReadyLock tl(in);
        if (tl.result() != TRESOR_OK) {
            return tl.result();
        }
        const uint32_t id = domain->domainId;
        if (FindDomain(in, id) != nullptr) {
            return TRESOR_ERR_DOMAIN_EXISTS;
        }
        if (in.domains.size() >= kMaxDomains) {
            return TRESOR_ERR_CAPACITY;
        }
        DomainInfo d;
        d.domainId = id;
        d.domainType = domain->domainType;
        in.domains.push_back(d);
        return TRESOR_OK;
    });
}

// A second call replaces the earlier key type. Existing keys are unaffected, as AddKey copied
// length and lifetime into their records; only keys added later see the new values.
TresorResult TresorAddDomainKeyTypeEx(uint32_t domainId, const TresorKeyTypeRecord *keyType)
{
    return Guard([&]() -> TresorResult {
        Instance &in = ProcessInstance();
        if (keyType == nullptr) {
            return TRESOR_ERR_PARAM;
        }
        if (TresorResult r = Ready(in); r != TRESOR_OK) {
            return r;
        }
        const uint16_t type = keyType->keyType;
        const uint32_t len = keyType->keyLen;
        const uint32_t lifetime = keyType->lifetime;
        if (type != TRESOR_KEY_TYPE_MASTER) {
            return TRESOR_ERR_PARAM;
        }
        if (len < TRESOR_MIN_KEY_LEN || len > TRESOR_MAX_KEY_LEN) {
            return TRESOR_ERR_KEY_LENGTH;
        }
        ThreadLock tl(in);
        if (!tl.ok()) {
            return TRESOR_ERR_LOCK;
        }
        for (DomainInfo &d : in.domains) {
            if (d.domainId == domainId) {
                d.hasKeyType = true;
                d.keyType = type;
                d.keyLen = len;
                d.lifetime = lifetime;
                return TRESOR_OK;
            }
        }
        return TRESOR_ERR_DOMAIN_UNKNOWN;
    });
}

TresorResult TresorCreateMkEx(uint32_t domainId, uint32_t *keyId)
{
    return Guard([&]() -> TresorResult {
        if (keyId == nullptr) {
            return TRESOR_ERR_PARAM;
        }
        return NewKey(ProcessInstance(), domainId, keyId, nullptr, 0);
    });
}

TresorResult TresorRegisterMkEx(uint32_t domainId, uint32_t keyId, const uint8_t *key, uint32_t keyLen)
{
    return Guard([&]() -> TresorResult {
        // Id 0 is refused because NewKey would take it as a request to choose one, and the caller
        // would not learn which.
        if (key == nullptr || keyId == 0) {
            return TRESOR_ERR_PARAM;
        }
        uint32_t id = keyId;
        return NewKey(ProcessInstance(), domainId, &id, key, keyLen);
    });
}

TresorResult TresorActivateMk(uint32_t domainId, uint32_t keyId)
{
    return Guard([&] { return ChangeStatus(ProcessInstance(), domainId, keyId, TRESOR_MK_ACTIVE); });
}

TresorResult TresorSetMkStatus(uint32_t domainId, uint32_t keyId, uint32_t status)
{
    return Guard([&] { return ChangeStatus(ProcessInstance(), domainId, keyId, status); });
}

TresorResult TresorRmvMk(uint32_t domainId, uint32_t keyId)
{
    return Guard([&]() -> TresorResult {
        Instance &in = ProcessInstance();
        if (TresorResult r = Ready(in); r != TRESOR_OK) {
            return r;
        }
        if (FindDomain(in, domainId) == nullptr) {
            return TRESOR_ERR_DOMAIN_UNKNOWN;
        }
        RemoveKey change(domainId, keyId);
        return Commit(in, &change);
    });
}

// Looks just past the domain's highest possible index and steps back once. With keys (1,4) and
// (3,2), domain 3 yields 2; for domain 2 the step lands on (1,4), whose domain differs, so there
// is no key. An unknown domain gets the same answer.
TresorResult TresorGetMaxMkId(uint32_t domainId, uint32_t *keyId)
{
    return Guard([&]() -> TresorResult {
        Instance &in = ProcessInstance();
        if (keyId == nullptr) {
            return TRESOR_ERR_PARAM;
        }
        ReadyLock tl(in);
        if (tl.result() != TRESOR_OK) {
            return tl.result();
        }
        auto hi = in.state.keys.upper_bound(KeyIndex(domainId, UINT32_MAX));
        // Nothing lies before the first element, so stepping back from here would be invalid; this
        // also covers an empty map.
        if (hi == in.state.keys.begin()) {
            return TRESOR_ERR_NO_KEY;
        }
        --hi;
        if (hi->second.domainId != domainId) {
            return TRESOR_ERR_NO_KEY;
        }
        *keyId = hi->second.keyId;
        return TRESOR_OK;
    });
}

// Both files go first and the state in memory last. If either file fails, the state is kept and
// the call can be made again.
TresorResult TresorSecureEraseKeystore(void)
{
    return Guard([&]() -> TresorResult {
        Instance &in = ProcessInstance();
        ReadyLock tl(in);
        if (tl.result() != TRESOR_OK) {
            return tl.result();
        }
        TresorResult r = EraseCopy(in, in.mainPath);
        if (r == TRESOR_OK) {
            r = EraseCopy(in, in.backupPath);
        }
        if (r == TRESOR_OK) {
            in.erased = true;
            in.state = KeystoreState{};
            // The pending entry names a key that has just been dropped, so it must not survive for
            // a later flush.
            in.pending.reset();
            in.lastImage.clear();
        }
        return r;
    });
}

}  // extern "C"
