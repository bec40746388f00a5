// The keystore image: one byte string that both keystore copies hold, its
// MAC and the wrapping of the master keys in it. The layout is in FORMAT.md.

#include "platform/tresor/internal.h"

namespace tresor {

namespace {

// Each offset is the previous one plus that field's size, so the fields sit back to back: the id
// starts at 24, the root secret at 40, the domain count at 72, and the key count ends at byte 80.
// Writer, reader and MAC code share these values, so moving one changes the stored format.
constexpr size_t kOffMagic = 0;
constexpr size_t kOffVersion = 8;
constexpr size_t kOffLength = 12;
constexpr size_t kOffGeneration = 16;
constexpr size_t kOffId = 24;
constexpr size_t kOffRoot = 40;
constexpr size_t kOffDomainCount = 72;
constexpr size_t kOffKeyCount = 76;

// The MAC key and the wrapping keys come from the same root secret and id; the different labels
// keep them apart. Changing a label makes existing images fail verification or their keys fail to
// unwrap.
constexpr char kMacLabel[] = "tresor keystore mac v1";
constexpr char kWrapLabel[] = "tresor key wrap v1";

// The span borrows the text without copying it. Callers pass sizeof minus 1, which keeps the
// terminating NUL out of the derivation.
std::span<const uint8_t> Label(const char *s, size_t n)
{
    return {reinterpret_cast<const uint8_t *>(s), n};
}

// The MAC key: HKDF(root secret, salt = keystore id, "tresor keystore mac v1").
bool MacKey(std::span<const uint8_t> root, std::span<const uint8_t> id, std::span<uint8_t, 32> out)
{
    return Hkdf(root, id, Label(kMacLabel, sizeof kMacLabel - 1), out);
}

// The key is derived from the root secret and id inside body itself, so body must contain the
// whole header and those fields must be in place before the call.
bool ComputeMac(std::span<const uint8_t> body, std::span<uint8_t, kMacLen> mac)
{
    std::array<uint8_t, 32> key{};
    const bool ok = MacKey(body.subspan(kOffRoot, kRootSecretLen), body.subspan(kOffId, kKeystoreIdLen), key) &&
                    HmacSha256(key, body, mac);
    // The result is held in ok so that the derived key is wiped on failure as well as on success.
    OPENSSL_cleanse(key.data(), key.size());
    return ok;
}

// The wrapping key of one master key, bound to its domain, id and length.
bool WrapKeyFor(const KeystoreState &state, const KeyRecord &rec, std::span<uint8_t, 32> out)
{
    // The label has 18 characters, so info is 30 bytes: the domain goes at 18, the key id at 22
    // and the length at 26. The offsets + 3 and + 7 below already allow for the NUL that sizeof
    // counts.
    uint8_t info[sizeof kWrapLabel - 1 + 12];
    std::memcpy(info, kWrapLabel, sizeof kWrapLabel - 1);
    PutU32(info + sizeof kWrapLabel - 1, rec.domainId);
    PutU32(info + sizeof kWrapLabel + 3, rec.keyId);
    PutU32(info + sizeof kWrapLabel + 7, rec.keyLen);
    return Hkdf(state.root.span(), state.id, info, out);
}

// The additional data of a wrapped key: its fixed identity fields.
std::array<uint8_t, 12> WrapAad(const KeyRecord &rec)
{
    // Status, origin and lifetime are left out, so they can change without wrapping the key again;
    // only the image MAC covers them.
    std::array<uint8_t, 12> aad{};
    PutU32(aad.data(), rec.domainId);
    PutU32(aad.data() + 4, rec.keyId);
    PutU32(aad.data() + 8, rec.keyLen);
    return aad;
}

bool ValidStatus(uint8_t s)
{
    return s == TRESOR_MK_INACTIVE || s == TRESOR_MK_ACTIVE || s == TRESOR_MK_NEW;
}

}  // namespace

// Sizes the image first, then fills it in one pass and seals it. On failure *out keeps its former
// content. Both containers must iterate in ascending order, because ParseImage refuses any other.
bool SerializeImage(const KeystoreState &state, std::vector<uint8_t> *out)
{
    if (state.root.size() != kRootSecretLen || state.keys.size() > TRESOR_MAX_KEYS ||
        state.lastKeyIds.size() > TRESOR_MAX_KEYS) {
        return false;
    }
    size_t len = kImageHeaderLen + state.lastKeyIds.size() * kDomainEntryLen + kMacLen;
    for (const auto &[index, rec] : state.keys) {
        len += kKeyFixedLen + rec.wrapped.size();
    }
    if (len > kImageMaxLen) {
        return false;
    }
    std::vector<uint8_t> img(len, 0);
    uint8_t *p = img.data();
    std::memcpy(p + kOffMagic, kImageMagic, sizeof kImageMagic);
    PutU32(p + kOffVersion, kImageVersion);
    PutU32(p + kOffLength, static_cast<uint32_t>(len));
    PutU64(p + kOffGeneration, state.generation);
    std::memcpy(p + kOffId, state.id.data(), kKeystoreIdLen);
    std::memcpy(p + kOffRoot, state.root.data(), kRootSecretLen);
    PutU32(p + kOffDomainCount, static_cast<uint32_t>(state.lastKeyIds.size()));
    PutU32(p + kOffKeyCount, static_cast<uint32_t>(state.keys.size()));
    size_t pos = kImageHeaderLen;
    for (const auto &[domain, last] : state.lastKeyIds) {
        PutU32(p + pos, domain);
        PutU32(p + pos + 4, last);
        pos += kDomainEntryLen;
    }
    for (const auto &[index, rec] : state.keys) {
        // The reader works out the wrapped length from keyLen alone, so a mismatch would shift
        // every later record. The buffer already holds the root secret here, hence the wipe before
        // leaving.
        if (rec.wrapped.size() != size_t{rec.keyLen} + kGcmTagLen) {
            OPENSSL_cleanse(img.data(), img.size());
            return false;
        }
        PutU32(p + pos, rec.domainId);
        PutU32(p + pos + 4, rec.keyId);
        p[pos + 8] = rec.status;
        p[pos + 9] = rec.origin;
        // Must stay zero: ParseImage rejects a record with anything else in these two bytes.
        PutU16(p + pos + 10, 0);
        PutU32(p + pos + 12, rec.keyLen);
        PutU32(p + pos + 16, rec.lifetime);
        std::memcpy(p + pos + 20, rec.nonce.data(), kGcmNonceLen);
        pos += kKeyFixedLen;
        std::memcpy(p + pos, rec.wrapped.data(), rec.wrapped.size());
        pos += rec.wrapped.size();
    }
    // By now pos equals len - kMacLen, since each part counted in len has been written; the MAC
    // fills exactly the rest.
    if (!ComputeMac({img.data(), pos}, std::span<uint8_t, kMacLen>(p + pos, kMacLen))) {
        OPENSSL_cleanse(img.data(), img.size());
        return false;
    }
    // The old image contains a root secret too, so it is wiped before the move releases its
    // memory.
    if (!out->empty()) {
        OPENSSL_cleanse(out->data(), out->size());
    }
    *out = std::move(img);
    return true;
}

// The size check comes first because the header reads and the subtraction of kMacLen depend on it.
// The stored length must equal the real size, so a cut or extended image fails before any key is
// derived.
bool VerifyImage(std::span<const uint8_t> image)
{
    if (image.size() < kImageMinLen || image.size() > kImageMaxLen) {
        return false;
    }
    const uint8_t *p = image.data();
    if (std::memcmp(p + kOffMagic, kImageMagic, sizeof kImageMagic) != 0 || GetU32(p + kOffVersion) != kImageVersion ||
        GetU32(p + kOffLength) != image.size()) {
        return false;
    }
    std::array<uint8_t, kMacLen> mac{};
    const size_t body = image.size() - kMacLen;
    if (!ComputeMac(image.first(body), mac)) {
        return false;
    }
    // Compares in constant time, so the duration does not show how many bytes matched.
    return CRYPTO_memcmp(mac.data(), p + body, kMacLen) == 0;
}

// Pass verified as true only for bytes that VerifyImage has accepted, since the size arithmetic
// below relies on its minimum length. The state is built in a local and moved to *out at the end,
// so a failure leaves *out unchanged.
bool ParseImage(std::span<const uint8_t> image, KeystoreState *out, bool verified)
{
    if (!verified && !VerifyImage(image)) {
        return false;
    }
    const uint8_t *p = image.data();
    const size_t end = image.size() - kMacLen;
    KeystoreState st;
    st.generation = GetU64(p + kOffGeneration);
    std::memcpy(st.id.data(), p + kOffId, kKeystoreIdLen);
    st.root = SecretBytes(p + kOffRoot, kRootSecretLen);
    const uint32_t domainCount = GetU32(p + kOffDomainCount);
    const uint32_t keyCount = GetU32(p + kOffKeyCount);
    if (domainCount > TRESOR_MAX_KEYS || keyCount > TRESOR_MAX_KEYS) {
        return false;
    }
    size_t pos = kImageHeaderLen;
    // pos never passes end, so end - pos cannot wrap; testing the remainder once covers every read
    // in the domain loop.
    if (size_t{domainCount} * kDomainEntryLen > end - pos) {
        return false;
    }
    // Domain 0 is allowed as the first entry, which a bare comparison with prev = 0 would refuse.
    // Domains 0, 3, 3 fail at the third.
    bool first = true;
    uint32_t prev = 0;
    for (uint32_t i = 0; i < domainCount; ++i) {
        const uint32_t domain = GetU32(p + pos);
        const uint32_t last = GetU32(p + pos + 4);
        // Strictly ascending: no domain twice.
        if (!first && domain <= prev) {
            return false;
        }
        first = false;
        prev = domain;
        st.lastKeyIds.emplace_hint(st.lastKeyIds.end(), domain, last);
        pos += kDomainEntryLen;
    }
    uint64_t prevIndex = 0;
    for (uint32_t i = 0; i < keyCount; ++i) {
        if (end - pos < kKeyFixedLen) {
            return false;
        }
        KeyRecord rec;
        rec.domainId = GetU32(p + pos);
        rec.keyId = GetU32(p + pos + 4);
        rec.status = p[pos + 8];
        rec.origin = p[pos + 9];
        rec.keyLen = GetU32(p + pos + 12);
        rec.lifetime = GetU32(p + pos + 16);
        std::memcpy(rec.nonce.data(), p + pos + 20, kGcmNonceLen);
        // keyLen is bounded here, before it is used to compute the wrapped length.
        if (GetU16(p + pos + 10) != 0 || !ValidStatus(rec.status) ||
            (rec.origin != kOriginCreated && rec.origin != kOriginImported) || rec.keyId == 0 ||
            rec.keyLen < TRESOR_MIN_KEY_LEN || rec.keyLen > TRESOR_MAX_KEY_LEN) {
            return false;
        }
        pos += kKeyFixedLen;
        const size_t wrappedLen = size_t{rec.keyLen} + kGcmTagLen;
        if (end - pos < wrappedLen) {
            return false;
        }
        const uint64_t index = KeyIndex(rec.domainId, rec.keyId);
        // A domain's last id may be higher than any key present. With a last id of 3, keys 1 and 3
        // are accepted, key 4 is refused, and so is a key whose domain has no entry.
        auto last = st.lastKeyIds.find(rec.domainId);
        // Keys ascend by (domain, id) and never exceed their domain's last id.
        if ((i != 0 && index <= prevIndex) || last == st.lastKeyIds.end() || rec.keyId > last->second) {
            return false;
        }
        prevIndex = index;
        rec.wrapped.assign(p + pos, p + pos + wrappedLen);
        pos += wrappedLen;
        st.keys.emplace_hint(st.keys.end(), index, std::move(rec));  // ascending: O(1)
    }
    // Leftover bytes between the last key and the MAC make the image invalid.
    if (pos != end) {
        return false;
    }
    *out = std::move(st);
    return true;
}

// Does no checks: the image must reach past the generation field, and the value means something
// only once the image is verified.
uint64_t ImageGeneration(std::span<const uint8_t> image)
{
    return GetU64(image.data() + kOffGeneration);
}

std::array<uint8_t, kKeystoreIdLen> ImageId(std::span<const uint8_t> image)
{
    std::array<uint8_t, kKeystoreIdLen> id{};
    std::memcpy(id.data(), image.data() + kOffId, kKeystoreIdLen);
    return id;
}

// Recomputes the MAC in place after the body was edited. Beyond the minimum size it checks
// nothing, so a wrong magic or length field is sealed as it stands and VerifyImage still refuses
// it.
bool ResealImage(std::span<uint8_t> image)
{
    if (image.size() < kImageMinLen) {
        return false;
    }
    const size_t body = image.size() - kMacLen;
    return ComputeMac(image.first(body), std::span<uint8_t, kMacLen>(image.data() + body, kMacLen));
}

// The record's domainId, keyId and keyLen must be set beforehand, because they feed both the
// wrapping key and the additional data. Wrapping the same record again derives the same key, so
// each call needs a fresh nonce. After the length check, nonce and wrapped are overwritten even if
// sealing fails.
bool WrapKey(const KeystoreState &state, std::span<const uint8_t, kGcmNonceLen> nonce, std::span<const uint8_t> plain,
             KeyRecord *rec)
{
    if (plain.size() != rec->keyLen) {
        return false;
    }
    std::array<uint8_t, 32> kek{};
    std::copy(nonce.begin(), nonce.end(), rec->nonce.begin());
    rec->wrapped.assign(plain.size() + kGcmTagLen, 0);
    const auto aad = WrapAad(*rec);
    // The ciphertext is as long as the key and the tag follows it: for a 32-byte key, the tag
    // starts at offset 32.
    const bool ok = WrapKeyFor(state, *rec, kek) &&
                    GcmSeal(kek, rec->nonce, aad, plain, rec->wrapped.data(),
                            std::span<uint8_t, kGcmTagLen>(rec->wrapped.data() + plain.size(), kGcmTagLen));
    OPENSSL_cleanse(kek.data(), kek.size());
    return ok;
}

// Unwraps once and keeps the result in rec->plain; later calls return at once without looking at
// wrapped. On failure rec->plain stays empty, so a later call tries again.
bool UnwrapKey(const KeystoreState &state, KeyRecord *rec)
{
    if (!rec->plain.empty()) {
        return true;
    }
    if (rec->wrapped.size() != size_t{rec->keyLen} + kGcmTagLen) {
        return false;
    }
    std::array<uint8_t, 32> kek{};
    SecretBytes plain(rec->keyLen);
    const auto aad = WrapAad(*rec);
    bool ok = WrapKeyFor(state, *rec, kek) &&
              GcmOpen(kek, rec->nonce, aad, {rec->wrapped.data(), rec->keyLen}, plain.data(),
                      std::span<const uint8_t, kGcmTagLen>(rec->wrapped.data() + rec->keyLen, kGcmTagLen));
    OPENSSL_cleanse(kek.data(), kek.size());
    // The check value is computed only from a key whose tag was accepted, and the plaintext is
    // stored only if this step succeeds too.
    ok = ok && KeyCheckValue(plain.span(), rec->keyCheck);
    if (ok) {
        rec->plain = std::move(plain);
    }
    return ok;
}

}  // namespace tresor
