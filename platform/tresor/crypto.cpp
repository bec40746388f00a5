// The component's cryptographic steps on libcrypto: HKDF-SHA256, HMAC-SHA256
// and AES-256-GCM.

#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "platform/tresor/internal.h"

namespace tresor {

namespace {

struct KdfDeleter {
    void operator()(EVP_KDF_CTX *p) const { EVP_KDF_CTX_free(p); }
};
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};

// Initialised once even when threads race here. A failed fetch is kept as well: the null stays for
// the life of the process and each later Hkdf call returns false.
EVP_KDF *HkdfAlgorithm()
{
    // Fetched once; libcrypto keeps it for the process.
    static EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

// Works like HkdfAlgorithm: one fetch serves the whole process, and after a failed one GcmPass
// refuses each call.
const EVP_CIPHER *Aes256Gcm()
{
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

}  // namespace

bool Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
          std::span<uint8_t> out)
{
    EVP_KDF *kdf = HkdfAlgorithm();
    if (kdf == nullptr) {
        return false;
    }
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) {
        return false;
    }
    char digest[] = "SHA256";
    // Room for digest, key, salt, info and the end marker; without a salt only four slots are
    // used.
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(ikm.data()), ikm.size());
    // With the parameter left out, HKDF falls back to its default salt of zeros, so an empty salt
    // is valid input.
    if (!salt.empty()) {
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt.data()), salt.size());
    }
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t *>(info.data()), info.size());
    // The library walks the array until it meets this marker, so it must follow the last parameter
    // filled in.
    params[n] = OSSL_PARAM_construct_end();
    // The size of out sets how much is derived. HKDF-SHA256 can expand to at most 255 * 32 = 8160
    // bytes; a longer out makes this fail.
    return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

bool HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> msg, std::span<uint8_t, kMacLen> out)
{
    unsigned int len = 0;
    // The key length is passed as an int, so keys must stay below 2 GiB. The length check confirms
    // that all 32 bytes of out were written.
    return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len) !=
               nullptr &&
           len == kMacLen;
}

namespace {

// GcmPass is one AES-256-GCM pass over in into out (same length). Sealing
// reads the tag out after the final step; opening sets it before the final
// step, which verifies it, so nothing decrypted counts before it passes.
bool GcmPass(bool seal, std::span<const uint8_t, 32> key, std::span<const uint8_t, kGcmNonceLen> nonce,
             std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t *out, uint8_t *tag)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER *cipher = Aes256Gcm();
    // The update calls take int lengths; larger inputs are refused here because the casts below
    // would change their value.
    if (!ctx || cipher == nullptr || in.size() > static_cast<size_t>(INT32_MAX) ||
        aad.size() > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    int len = 0;
    // No nonce length is set because the GCM default of 12 bytes equals kGcmNonceLen; another
    // kGcmNonceLen would need an extra control call before the nonce is loaded.
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), seal ? 1 : 0, nullptr) != 1) {
        return false;
    }
    // A null output pointer marks the bytes as additional data. They must go in before any text.
    if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    if (!in.empty() && EVP_CipherUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1) {
        return false;
    }
    if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLen), tag) != 1) {
        return false;
    }
    // GCM has no padding, so this step adds no bytes after in.size(). When opening, a wrong tag
    // fails here, after out has already been written, so a caller must discard out on false.
    if (EVP_CipherFinal_ex(ctx.get(), out + in.size(), &len) != 1) {
        return false;
    }
    return !seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLen), tag) == 1;
}

}  // namespace

bool GcmSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, kGcmNonceLen> nonce,
             std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t *out,
             std::span<uint8_t, kGcmTagLen> tag)
{
    return GcmPass(true, key, nonce, aad, in, out, tag.data());
}

bool GcmOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, kGcmNonceLen> nonce,
             std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t *out,
             std::span<const uint8_t, kGcmTagLen> tag)
{
    // The context only reads the tag it is given.
    return GcmPass(false, key, nonce, aad, in, out, const_cast<uint8_t *>(tag.data()));
}

bool KeyCheckValue(std::span<const uint8_t> masterKey, std::span<uint8_t, kKeyCheckLen> out)
{
    static constexpr char kLabel[] = "vesta key check v1";
    std::array<uint8_t, kMacLen> mac{};
    // The terminating NUL is left out, so the MAC covers the 18 visible characters. Changing the
    // label changes the check value of every key.
    if (!HmacSha256(masterKey, {reinterpret_cast<const uint8_t *>(kLabel), sizeof kLabel - 1}, mac)) {
        return false;
    }
    std::memcpy(out.data(), mac.data(), kKeyCheckLen);
    OPENSSL_cleanse(mac.data(), mac.size());
    return true;
}

}  // namespace tresor
