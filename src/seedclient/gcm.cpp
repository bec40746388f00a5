// AES-GCM messages of the agent protocol: the cipher text followed by the
// 16-byte tag, no additional authenticated data, IVs of 12 or 16 bytes.

#include <climits>
#include <openssl/evp.h>

#include "base/openssl_ptr.h"
#include "base/secret.h"
#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "log/guard.h"
#include "platform/annexk/annexk.h"

namespace kestrel::seedclient {

namespace {

// Encrypts and decrypts whole messages in which a 16-byte GCM tag follows the cipher text. The
// exported functions check their arguments, then set up a fresh OpenSSL context per operation and
// run the text through it in one update. The UnAlloc variants allocate the output at the exact
// size first and release it again on failure. Decryption that fails on the tag alone is tried once
// more with at most 12 bytes of the IV. Small lookup functions map algorithm ids to OpenSSL
// objects and lengths.
constexpr uint32_t kTagLen = KESTREL_GCM_TAG_LEN;
// Longest IV used by the second decryption attempt.
constexpr uint32_t kLegacyIvLen = 12;
// EVP takes int lengths; the tag must fit behind the text in a uint32 too.
constexpr uint32_t kMaxPlainLen = static_cast<uint32_t>(INT_MAX) - kTagLen;

// Zero length counts as missing, so an empty plain text is refused and not turned into a message
// that holds only a tag.
[[nodiscard]] bool HasBytes(const ByteBuf *b) noexcept
{
    return b != nullptr && b->data != nullptr && b->len != 0;
}

// The shared argument check of both directions. A key of another length
// than the cipher's would be read past its end (or partly ignored) by EVP,
// and an output shorter than what is written would overflow.
[[nodiscard]] bool ArgumentsValid(uint32_t alg, const ByteBuf *in, const ByteBuf *out, const ByteBuf *key,
                                  const ByteBuf *iv, bool encrypt) noexcept
{
    KESTREL_LOG_ENSURE(HasBytes(in) && in->len <= (encrypt ? kMaxPlainLen : kMaxPlainLen + kTagLen), false,
                       "InData is invalid.");
    // Encrypting 100 bytes needs room for 116, decrypting 116 needs 100. For decryption input of
    // 16 bytes or less the result is 0, which avoids an unsigned wrap; Decrypt rejects such input
    // itself.
    const uint64_t outNeeded = encrypt ? uint64_t{in->len} + kTagLen : (in->len > kTagLen ? in->len - kTagLen : 0);
    KESTREL_LOG_ENSURE(HasBytes(out) && out->len >= outNeeded, false, "OutData is invalid.");
    // An unknown algorithm gives 0 and skips the key length check on purpose: SetUpCipher then
    // reports it as KESTREL_SEED_ERR_CIPHER_ID instead of a bad parameter.
    const uint32_t keyLen = alg <= KESTREL_CIPHER_AES_256_GCM ? GetAesAlgKeyLen(alg) : 0;
    KESTREL_LOG_ENSURE(HasBytes(key) && (keyLen == 0 || key->len == keyLen), false, "Key is invalid.");
    KESTREL_LOG_ENSURE(HasBytes(iv) && iv->len <= static_cast<uint32_t>(INT_MAX), false, "Iv is invalid.");
    return true;
}

[[nodiscard]] Status SetUpCipher(EVP_CIPHER_CTX *ctx, uint32_t alg, const uint8_t *key, const uint8_t *iv,
                                 uint32_t ivLen, int encrypt) noexcept
{
    (void)EVP_CIPHER_CTX_reset(ctx);
    const EVP_CIPHER *cipher = CipherAlgToOpensslAlg(alg);
    KESTREL_LOG_ENSURE(cipher != nullptr, KESTREL_SEED_ERR_CIPHER_ID, "Invalid encryptAlgorithmId.");
    // Selects the cipher only. Key and IV must wait, because OpenSSL would otherwise read the IV
    // at the cipher's default length of 12 bytes.
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Init cipher ctx: select cipher failed.");
        (void)EVP_CIPHER_CTX_reset(ctx);
        return KESTREL_SEED_ERR_CTX_INIT;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ivLen), nullptr) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Init cipher ctx: set iv len fail, ivLen = %u.", ivLen);
        (void)EVP_CIPHER_CTX_reset(ctx);
        return KESTREL_SEED_ERR_CTX_INIT;
    }
    // A null cipher keeps the one chosen above; now the IV is read at the length just set.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, encrypt) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Init cipher ctx: select cipher failed.");
        (void)EVP_CIPHER_CTX_reset(ctx);
        return KESTREL_SEED_ERR_CTX_INIT;
    }
    return KESTREL_OK;
}

// On entry out->len is the capacity, on success the number of bytes written. The caller has
// already checked that text and tag fit.
[[nodiscard]] Status EncryptCore(EVP_CIPHER_CTX *ctx, const ByteBuf &in, ByteBuf *out) noexcept
{
    int produced = 0;
    KESTREL_LOG_ENSURE(EVP_CipherUpdate(ctx, out->data, &produced, in.data, static_cast<int>(in.len)) == 1,
                       KESTREL_SEED_ERR_ENCRYPT, "Encrypt data:update cipher failed.");
    int tail = 0;
    KESTREL_LOG_ENSURE(EVP_CipherFinal_ex(ctx, out->data + produced, &tail) == 1, KESTREL_SEED_ERR_ENCRYPT,
                       "Encrypt data: cipher final failed.");
    uint8_t tag[kTagLen] = {};
    // The tag exists only after the final call, so it can't be fetched earlier.
    KESTREL_LOG_ENSURE(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag) == 1,
                       KESTREL_SEED_ERR_ENCRYPT, "Encrypt data: cipher ctrl ctx failed.");
    const size_t textLen = static_cast<size_t>(produced) + static_cast<size_t>(tail);
    // The remaining capacity bounds the copy: with 100 bytes of text in a 116-byte buffer, exactly
    // 16 are left for the tag.
    KESTREL_LOG_ENSURE(memcpy_s(out->data + textLen, out->len - textLen, tag, kTagLen) == 0, KESTREL_ERR_MEMCPY,
                       "Failed to copy tag to out data.");
    out->len = static_cast<uint32_t>(textLen + kTagLen);
    return KESTREL_OK;
}

// Decrypts into out and checks the tag; out->len receives the plain length
// only on success. On every failure the bytes written to out are wiped, so
// unauthenticated plain text never outlives the call.
[[nodiscard]] Status DecryptCore(uint32_t alg, const ByteBuf &in, ByteBuf *out, const ByteBuf &key, const uint8_t *iv,
                                 uint32_t ivLen) noexcept
{
    UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    KESTREL_LOG_ENSURE(ctx, KESTREL_SEED_ERR_CTX_NEW, "New ctx failed.");
    KESTREL_LOG_GUARD(SetUpCipher(ctx.get(), alg, key.data, iv, ivLen, 0), "Init cipher ctx failed.");
    // Needs in.len above 16, or the subtraction would wrap; Decrypt checks this before calling. A
    // 116-byte message splits into 100 bytes of text and the tag at offset 100.
    const uint32_t textLen = in.len - kTagLen;
    Status status = KESTREL_OK;
    int produced = 0;
    int tail = 0;
    uint8_t tag[kTagLen];
    std::memcpy(tag, in.data + textLen, kTagLen);
    // GCM releases plain text here, before anything is verified. The expected tag must be set
    // before the final call, which does the comparison, so out counts as valid only after all
    // three steps.
    if (EVP_CipherUpdate(ctx.get(), out->data, &produced, in.data, static_cast<int>(textLen)) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Decrypt data: decrypt data failed.");
        status = KESTREL_SEED_ERR_DECRYPT;
    } else if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Decrypt data: set tag failed.");
        status = KESTREL_SEED_ERR_DECRYPT;
    } else if (EVP_CipherFinal_ex(ctx.get(), out->data + produced, &tail) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Decrypt data: Tag verify failed!");
        // Kept apart from the other errors because Decrypt makes its second attempt only on this
        // code.
        status = KESTREL_SEED_ERR_TAG;
    }
    if (status != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Decrypt data failed.");
        // textLen is the most the update can have written, and out->len still holds the caller's
        // capacity at this point.
        Wipe(out->data, textLen);
        return status;
    }
    out->len = static_cast<uint32_t>(produced + tail);
    return KESTREL_OK;
}

}  // namespace

}  // namespace kestrel::seedclient

extern "C" {

// An unknown id gives null, which callers must check before using the cipher.
const EVP_CIPHER *CipherAlgToOpensslAlg(uint32_t encAlgId)
{
    switch (encAlgId) {
    case KESTREL_CIPHER_AES_128_GCM:
        return EVP_aes_128_gcm();
    case KESTREL_CIPHER_AES_192_GCM:
        return EVP_aes_192_gcm();
    case KESTREL_CIPHER_AES_256_GCM:
        return EVP_aes_256_gcm();
    default:
        LogMsg(KESTREL_LOG_ERROR, "Cipher algorithm is not supported.");
        return nullptr;
    }
}

// Any id other than the two listed selects SHA-512, so unlike the cipher lookup this never returns
// null.
const EVP_MD *HmacAlgToOpensslAlg(uint32_t hmacAlgId)
{
    switch (hmacAlgId) {
    case KESTREL_DIGEST_SHA256:
        return EVP_sha256();
    case KESTREL_DIGEST_SHA384:
        return EVP_sha384();
    default:
        return EVP_sha512();
    }
}

uint32_t GetAesAlgKeyLen(uint32_t encAlgId)
{
    // The id is the index, so the table must stay in the order of the cipher ids. The check before
    // the lookup keeps a larger id from reading past the end and answers 0.
    static constexpr uint32_t kLens[] = {16, 24, 32};
    KESTREL_LOG_ENSURE(encAlgId <= KESTREL_CIPHER_AES_256_GCM, 0, "Cipher algorithm is not supported.");
    return kLens[encAlgId];
}

uint32_t GetHmacBufLen(uint32_t hmacAlgId)
{
    // Digest sizes in bytes, indexed by the digest id in the same way.
    static constexpr uint32_t kLens[] = {32, 48, 64};
    KESTREL_LOG_ENSURE(hmacAlgId <= KESTREL_DIGEST_SHA512, 0, "Hmac algorithm is not supported.");
    return kLens[hmacAlgId];
}

// Writes into memory the caller supplies, at least in->len + 16 bytes, and sets out->len to the
// length used. in is left unchanged.
int32_t Encrypt(uint32_t encAlgId, const ByteBuf *in, ByteBuf *out, const ByteBuf *key, const ByteBuf *iv)
{
    using namespace kestrel;
    using namespace kestrel::seedclient;
    KESTREL_LOG_ENSURE(ArgumentsValid(encAlgId, in, out, key, iv, true), KESTREL_ERR_INVALID,
                       "Encryption param is invalid.");
    UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    KESTREL_LOG_ENSURE(ctx, KESTREL_SEED_ERR_CTX_NEW, "New ctx failed.");
    KESTREL_LOG_GUARD(SetUpCipher(ctx.get(), encAlgId, key->data, iv->data, iv->len, 1), "Init cipher ctx failed.");
    KESTREL_LOG_GUARD(EncryptCore(ctx.get(), *in, out), "Encrypt data failed.");
    return KESTREL_OK;
}

int32_t EncryptWithUnAllocOutData(uint32_t encAlgId, const ByteBuf *in, ByteBuf *out, const ByteBuf *key,
                                  const ByteBuf *iv)
{
    using namespace kestrel::seedclient;
    // The length limit is tested before the addition, so in->len + 16 can't wrap into a tiny
    // allocation. A null or overlong input is reported with the allocation error too.
    KESTREL_LOG_ENSURE(in != nullptr && in->len <= kMaxPlainLen && MallocBytes(out, in->len + kTagLen),
                       KESTREL_ERR_ALLOC, "Failed to allocate memory for enc output data.");
    const int32_t ret = Encrypt(encAlgId, in, out, key, iv);
    if (ret != KESTREL_OK) {
        // What may be left in the buffer is cipher text, so a plain free is enough; the decrypting
        // counterpart wipes before it frees.
        FreeBytes(out);
    }
    return ret;
}

int32_t Decrypt(uint32_t encAlgId, const ByteBuf *in, ByteBuf *out, const ByteBuf *key, const ByteBuf *iv)
{
    using namespace kestrel;
    using namespace kestrel::seedclient;
    KESTREL_LOG_ENSURE(ArgumentsValid(encAlgId, in, out, key, iv, false), KESTREL_ERR_INVALID,
                       "Decryption param is invalid.");
    // A message of exactly 16 bytes would be a tag with no text and is refused as well.
    KESTREL_LOG_ENSURE(in->len > kTagLen, KESTREL_ERR_INVALID, "In data is invalid.");
    // The first attempt uses the IV at its full length.
    const Status first = DecryptCore(encAlgId, *in, out, *key, iv->data, iv->len);
    if (first != KESTREL_SEED_ERR_TAG) {
        return first;
    }
    LogMsg(KESTREL_LOG_WARN, "Decryption failed. Try an earlier version format.");
    // GCM uses a 12-byte IV directly but hashes any other length, so a 16-byte IV and its first 12
    // bytes give different key streams. A message sealed under the short form therefore fails
    // above and opens here. The tag is verified again in full, and with an IV of 12 bytes or less
    // this repeats the same computation.
    return DecryptCore(encAlgId, *in, out, *key, iv->data, iv->len < kLegacyIvLen ? iv->len : kLegacyIvLen);
}

int32_t DecryptWithUnAllocOutData(uint32_t encAlgId, const ByteBuf *in, ByteBuf *out, const ByteBuf *key,
                                  const ByteBuf *iv)
{
    using namespace kestrel::seedclient;
    // Checked before the allocation because the size is computed by subtraction: 17 bytes of input
    // give a 1-byte buffer, while 10 would wrap to a huge one. On success the caller owns out and
    // has to wipe and free the plain text.
    KESTREL_LOG_ENSURE(in != nullptr && in->len > kTagLen, KESTREL_ERR_INVALID,
                       "Failed to allocate memory for dec output data.");
    KESTREL_LOG_ENSURE(MallocBytes(out, in->len - kTagLen), KESTREL_ERR_ALLOC,
                       "Failed to allocate memory for dec output data.");
    const int32_t ret = Decrypt(encAlgId, in, out, key, iv);
    if (ret != KESTREL_OK) {
        SecureFreeBytes(out);  // Decrypt wiped it already; the length may differ
    }
    return ret;
}

}  // extern "C"
