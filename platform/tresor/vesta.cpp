// vesta: data encryption under the master keys of the open keystore.
// Algorithm 9 is AES-256-GCM under a per-message key derived with HKDF from
// the master key's bytes and a fresh salt; the 64-byte header is the
// additional data. The layout is in FORMAT.md.

#include "platform/tresor/internal.h"

namespace tresor {

namespace {

// Encryption builds the header in a local array, finds an active key of the domain, derives the
// message key and writes header, cipher text and tag one after another. Decryption takes the
// domain and key ids from that header, so the message itself says which master key opens it. Both
// check their arguments before they take ReadyLock on the process instance, and hold it while they
// use a key record. ParseHeader stands in front of decryption and of the header copy, which needs
// no instance.
inline constexpr uint8_t kCipherMagic[4] = {'V', 'S', 'T', 'A'};
constexpr uint8_t kCipherVersion = 1;
constexpr size_t kOffVersion = 4;
constexpr size_t kOffAlgorithm = 5;
constexpr size_t kOffFlags = 6;
constexpr size_t kOffDomain = 8;
constexpr size_t kOffKeyId = 12;
constexpr size_t kOffPlainLen = 16;
constexpr size_t kOffKeyCheck = 20;
constexpr size_t kOffNonce = 28;
// Has to stay at kOffNonce plus the nonce length (28 + 12 = 40), because encryption fills nonce
// and salt with a single draw.
constexpr size_t kOffSalt = 40;
constexpr size_t kOffReserved = 56;
// Goes into every derived key, so changing it makes existing messages fail to open.
constexpr char kMessageLabel[] = "vesta message key v1";

// Holds what decryption needs as numbers; key check, nonce and salt are read straight from the
// cipher bytes.
struct Header {
    uint32_t domainId = 0;
    uint32_t keyId = 0;
    uint32_t plainLen = 0;
};

// Sealing and opening must pass the same master key and salt. The label is constant, so the salt
// alone separates the messages under one master key.
bool MessageKey(std::span<const uint8_t> masterKey, std::span<const uint8_t> salt, std::span<uint8_t, 32> out)
{
    return Hkdf(masterKey, salt, {reinterpret_cast<const uint8_t *>(kMessageLabel), sizeof kMessageLabel - 1}, out);
}

// ParseHeader checks everything the header says about itself and the
// length it was given.
TresorResult ParseHeader(const uint8_t *cipher, uint32_t cipherLen, Header *h)
{
    // Comes first because the reads below use fixed offsets within the header.
    if (cipher == nullptr || cipherLen < TRESOR_CIPHER_OVERHEAD) {
        return TRESOR_ERR_CIPHER_FORMAT;
    }
    if (std::memcmp(cipher, kCipherMagic, sizeof kCipherMagic) != 0 || cipher[kOffVersion] != kCipherVersion ||
        GetU16(cipher + kOffFlags) != 0) {
        return TRESOR_ERR_CIPHER_FORMAT;
    }
    for (size_t i = kOffReserved; i < TRESOR_CIPHER_HEADER_LEN; ++i) {
        if (cipher[i] != 0) {
            return TRESOR_ERR_CIPHER_FORMAT;
        }
    }
    if (cipher[kOffAlgorithm] != TRESOR_ALG_AES256_GCM) {
        return TRESOR_ERR_ALGORITHM;
    }
    h->domainId = GetU32(cipher + kOffDomain);
    h->keyId = GetU32(cipher + kOffKeyId);
    h->plainLen = GetU32(cipher + kOffPlainLen);
    // The sum is 64-bit because a claimed length near UINT32_MAX would wrap to a small number in
    // 32 bits. Demanding equality refuses truncated and extended input alike, and places the tag
    // exactly at the end.
    if (uint64_t{h->plainLen} + TRESOR_CIPHER_OVERHEAD != cipherLen) {
        return TRESOR_ERR_CIPHER_FORMAT;
    }
    return TRESOR_OK;
}

// The active key of the domain with the highest id.
KeyRecord *ActiveKey(Instance &in, uint32_t domainId)
{
    // The range spans ids 0 to UINT32_MAX of one domain, which relies on KeyIndex ordering by
    // domain first and id second.
    auto lo = in.state.keys.lower_bound(KeyIndex(domainId, 0));
    auto it = in.state.keys.upper_bound(KeyIndex(domainId, UINT32_MAX));
    // Walks down from the top: with ids 1 and 2 active and 3 not, it returns 2. A domain without
    // keys starts with it == lo and gives null.
    while (it != lo) {
        --it;
        if (it->second.status == TRESOR_MK_ACTIVE) {
            return &it->second;
        }
    }
    return nullptr;
}

}  // namespace

}  // namespace tresor

using namespace tresor;

extern "C" {

TresorResult VestaGetCipherDataLenEx(uint32_t plainLen, uint32_t *cipherLen)
{
    if (cipherLen == nullptr) {
        return TRESOR_ERR_PARAM;
    }
    // Widened so the test itself cannot wrap; past it, the 32-bit addition below is exact.
    if (uint64_t{plainLen} + TRESOR_CIPHER_OVERHEAD > UINT32_MAX) {
        return TRESOR_ERR_TOO_LONG;
    }
    *cipherLen = plainLen + TRESOR_CIPHER_OVERHEAD;
    return TRESOR_OK;
}

// On entry *cipherLen is the capacity, on success the length written. A failure leaves it
// unchanged, so the needed size comes from VestaGetCipherDataLenEx.
TresorResult VestaEncryptEx(uint32_t domainId, uint32_t algorithm, const uint8_t *plain, uint32_t plainLen,
                            uint8_t *cipher, uint32_t *cipherLen)
{
    return Guard([&]() -> TresorResult {
        Instance &in = ProcessInstance();
        if ((plain == nullptr && plainLen != 0) || cipher == nullptr || cipherLen == nullptr) {
            return TRESOR_ERR_PARAM;
        }
        if (algorithm != TRESOR_ALG_AES256_GCM) {
            return TRESOR_ERR_ALGORITHM;
        }
        uint32_t need = 0;
        if (TresorResult r = VestaGetCipherDataLenEx(plainLen, &need); r != TRESOR_OK) {
            return r;
        }
        if (*cipherLen < need) {
            return TRESOR_ERR_BUFFER_SMALL;
        }
        // Held until the lambda returns, since key points into the instance's state.
        ReadyLock tl(in);
        if (tl.result() != TRESOR_OK) {
            return tl.result();
        }
        if (FindDomain(in, domainId) == nullptr) {
            return TRESOR_ERR_DOMAIN_UNKNOWN;
        }
        KeyRecord *key = ActiveKey(in, domainId);
        if (key == nullptr) {
            return TRESOR_ERR_NO_ACTIVE_KEY;
        }
        if (!UnwrapKey(in.state, key)) {
            return TRESOR_ERR_CRYPTO;
        }
        // Zero-filling also sets the flags and reserved bytes, which ParseHeader requires to be
        // zero.
        uint8_t header[TRESOR_CIPHER_HEADER_LEN] = {};
        std::memcpy(header, kCipherMagic, sizeof kCipherMagic);
        header[kOffVersion] = kCipherVersion;
        header[kOffAlgorithm] = TRESOR_ALG_AES256_GCM;
        PutU32(header + kOffDomain, key->domainId);
        PutU32(header + kOffKeyId, key->keyId);
        PutU32(header + kOffPlainLen, plainLen);
        std::memcpy(header + kOffKeyCheck, key->keyCheck.data(), kKeyCheckLen);
        // The nonce and the salt in one draw.
        if (TresorResult r = DrawEntropy(in, {header + kOffNonce, kGcmNonceLen + kSaltLen}); r != TRESOR_OK) {
            return r;
        }
        std::array<uint8_t, 32> mkey{};
        bool ok = MessageKey(key->plain.span(), {header + kOffSalt, kSaltLen}, mkey);
        // The header must be complete by now, as the tag covers it. For 100 plain bytes, the
        // cipher text takes offsets 64 to 163 and the tag starts at 164.
        ok = ok && GcmSeal(mkey, std::span<const uint8_t, kGcmNonceLen>(header + kOffNonce, kGcmNonceLen), header,
                           {plain, plainLen}, cipher + TRESOR_CIPHER_HEADER_LEN,
                           std::span<uint8_t, kGcmTagLen>(cipher + TRESOR_CIPHER_HEADER_LEN + plainLen, kGcmTagLen));
        OPENSSL_cleanse(mkey.data(), mkey.size());
        if (!ok) {
            OPENSSL_cleanse(cipher, need);
            return TRESOR_ERR_CRYPTO;
        }
        // Written last, so a failed call leaves no valid header in the caller's buffer.
        std::memcpy(cipher, header, sizeof header);
        *cipherLen = need;
        return TRESOR_OK;
    });
}

TresorResult VestaDecryptEx(uint32_t /*domainId*/, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                            uint32_t *plainLen)
{
    return Guard([&]() -> TresorResult {
        Instance &in = ProcessInstance();
        if (plainLen == nullptr || (plain == nullptr && *plainLen != 0)) {
            return TRESOR_ERR_PARAM;
        }
        Header h;
        if (TresorResult r = ParseHeader(cipher, cipherLen, &h); r != TRESOR_OK) {
            return r;
        }
        if (*plainLen < h.plainLen) {
            return TRESOR_ERR_BUFFER_SMALL;
        }
        ReadyLock tl(in);
        if (tl.result() != TRESOR_OK) {
            return tl.result();
        }
        TresorResult err = TRESOR_OK;
        KeyRecord *key = FindUsableKey(in, h.domainId, h.keyId, &err);
        if (key == nullptr && err == TRESOR_ERR_KEY_UNKNOWN) {
            // Another process may have added the key since we opened.
            if (Reload(in) == TRESOR_OK) {
                // Replaces err with the new verdict; if the reload fails, the unknown-key result
                // stands.
                key = FindUsableKey(in, h.domainId, h.keyId, &err);
            }
        }
        if (key == nullptr) {
            return err;
        }
        // Tells a record with the same ids but a different check value apart from a message whose
        // tag fails.
        if (CRYPTO_memcmp(key->keyCheck.data(), cipher + kOffKeyCheck, kKeyCheckLen) != 0) {
            return TRESOR_ERR_KEY_CHECK;
        }
        std::array<uint8_t, 32> mkey{};
        // GCM produces plain text before the tag is decided, so it lands here first; on failure,
        // plain and *plainLen stay untouched.
        SecretBytes scratch(h.plainLen);
        bool ok = MessageKey(key->plain.span(), {cipher + kOffSalt, kSaltLen}, mkey);
        ok =
            ok &&
            GcmOpen(mkey, std::span<const uint8_t, kGcmNonceLen>(cipher + kOffNonce, kGcmNonceLen),
                    {cipher, TRESOR_CIPHER_HEADER_LEN}, {cipher + TRESOR_CIPHER_HEADER_LEN, h.plainLen}, scratch.data(),
                    std::span<const uint8_t, kGcmTagLen>(cipher + TRESOR_CIPHER_HEADER_LEN + h.plainLen, kGcmTagLen));
        OPENSSL_cleanse(mkey.data(), mkey.size());
        if (!ok) {
            return TRESOR_ERR_AUTH;
        }
        // Only a verified plain text reaches the caller.
        if (h.plainLen != 0) {
            // plain is not null here: a nonzero length passed the capacity check, so *plainLen was
            // nonzero and the first check applied.
            std::memcpy(plain, scratch.data(), h.plainLen);
        }
        *plainLen = h.plainLen;
        return TRESOR_OK;
    });
}

// Needs the whole message, not just its header, because ParseHeader compares the lengths. The tag
// is not verified, so the copied fields are only what the message claims.
TresorResult VestaGetCipherHeaderEx(const uint8_t *cipher, uint32_t cipherLen, uint8_t header[TRESOR_CIPHER_HEADER_LEN])
{
    if (header == nullptr) {
        return TRESOR_ERR_PARAM;
    }
    Header h;
    if (TresorResult r = ParseHeader(cipher, cipherLen, &h); r != TRESOR_OK) {
        return r;
    }
    std::memcpy(header, cipher, TRESOR_CIPHER_HEADER_LEN);
    return TRESOR_OK;
}

}  // extern "C"
