// The negotiation check and the authentication derivation of the agent
// protocol: PBKDF2 of the pre-shared key over a salt from both random
// numbers, HMAC tokens over each random number, and a second PBKDF2 for
// the session key block.

#include <climits>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/secret.h"
#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "log/guard.h"

namespace kestrel::seedclient {

namespace {

// Both ends run the same derivation and compare tokens, so the PSK itself need not cross the wire.
// CalcAuthData sizes and allocates the three outputs, then hands them to GenTokenAndKey, which
// stretches the PSK into a 32-byte master key, makes one token from each random number with it,
// and stretches it again into the cipher key and IV. CheckNegotInfo stands apart: it judges a
// negotiation record by itself and derives nothing. A changed length, salt rule or order of steps
// here gives values that a peer using the old rule cannot match.
constexpr uint32_t kRandMinLen = 16;
// Must not exceed kRandMinLen: the salt loop reads this many bytes from both random numbers, and
// ParamValid only guarantees the minimum.
constexpr uint32_t kSaltLen = 16;
// Serves twice, as the output length of the first PBKDF2 and as the HMAC key length.
constexpr uint32_t kMkLen = 32;
constexpr uint32_t kBlockIvLen = 16;

[[nodiscard]] bool HasBytes(const ByteBuf *b) noexcept
{
    return b != nullptr && b->data != nullptr && b->len != 0;
}

// The checks of the derivation's input; the first failure logs its reason.
[[nodiscard]] bool ParamValid(const CalParam *param) noexcept
{
    const char *reason = nullptr;
    // The order matters: this branch rules out the null pointers that the later branches
    // dereference.
    if (param == nullptr || param->negotInfo == nullptr || !HasBytes(param->clientRandNum) ||
        !HasBytes(param->serverRandNum)) {
        reason = "CalParam is invalid.";
    } else if (param->clientRandNum->len < kRandMinLen || param->serverRandNum->len < kRandMinLen) {
        reason = "RandNum len invalid.";
    } else if (param->negotInfo->encAlgId > KESTREL_CIPHER_AES_256_GCM) {
        reason = "Encryption algorithm does not support.";
    } else if (param->negotInfo->hmacAlgId > KESTREL_DIGEST_SHA512) {
        reason = "Hmac algorithm does not support.";
    } else if (param->psk == nullptr) {
        reason = "Psk is invlaid.";
    }
    if (reason == nullptr) {
        return true;
    }
    LogMsg(KESTREL_LOG_ERROR, "%s", reason);
    LogMsg(KESTREL_LOG_ERROR, "RandNum is invalid.");
    return false;
}

// PBKDF2-HMAC (RFC 8018 section 5.2) with the negotiated digest.
[[nodiscard]] bool Pbkdf2(const uint8_t *pass, size_t passLen, const uint8_t *salt, uint32_t iter, const EVP_MD *md,
                          uint8_t *out, uint32_t outLen) noexcept
{
    // The length is cast to int for OpenSSL, which takes -1 to mean that it should measure the
    // string itself; a size above INT_MAX could turn negative in that cast.
    if (passLen > static_cast<size_t>(INT_MAX) || iter == 0 || iter > static_cast<uint32_t>(INT_MAX)) {
        return false;
    }
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pass), static_cast<int>(passLen), salt, kSaltLen,
                             static_cast<int>(iter), md, static_cast<int>(outLen), out) == 1;
}

[[nodiscard]] bool Hmac(const EVP_MD *md, const uint8_t *key, const ByteBuf &data, ByteBuf *out) noexcept
{
    // HMAC reports the digest size through this local, so out->len keeps its old value when the
    // call fails.
    unsigned int len = 0;
    if (HMAC(md, key, static_cast<int>(kMkLen), data.data, data.len, out->data, &len) == nullptr) {
        return false;
    }
    out->len = len;
    return true;
}

}  // namespace

}  // namespace kestrel::seedclient

extern "C" {

int32_t CheckNegotInfo(const NegotInfo *info)
{
    KESTREL_LOG_ENSURE(info != nullptr, KESTREL_ERR_INVALID, "The negot info is null.");
    if (info->deriveHmacAlgId > KESTREL_DIGEST_SHA512 || info->hmacAlgId > KESTREL_DIGEST_SHA512) {
        LogMsg(KESTREL_LOG_ERROR,
               "Check negotInfo failed: the hmacAlgId is invalid (deriveHmacAlgId = %d, hmacAlgId = %d).",
               static_cast<int>(info->deriveHmacAlgId), static_cast<int>(info->hmacAlgId));
        return KESTREL_SEED_ERR_NEGOT_DIGEST;
    }
    KESTREL_LOG_ENSURE(info->deriveKeyIterNum >= KESTREL_NEGOT_ITER_MIN &&
                           info->deriveKeyIterNum <= KESTREL_NEGOT_ITER_MAX,
                       KESTREL_SEED_ERR_NEGOT_ITER, "Check negotInfo failed: the deriveKeyIterNum is invalid (%u).",
                       info->deriveKeyIterNum);
    KESTREL_LOG_ENSURE(info->encAlgId <= KESTREL_CIPHER_AES_256_GCM, KESTREL_SEED_ERR_CIPHER_ID,
                       "Check negotInfo failed: the encAlgId is invalid (%d).", static_cast<int>(info->encAlgId));
    return KESTREL_OK;
}

int32_t GenTokenAndKey(const CalParam *param, ByteBuf *clientToken, ByteBuf *serverToken, ByteBuf *encKeyBlock)
{
    using namespace kestrel;
    using namespace kestrel::seedclient;
    KESTREL_LOG_ENSURE(ParamValid(param), KESTREL_ERR_INVALID, "Check param is invalid when generate token and key.");
    const NegotInfo &negot = *param->negotInfo;
    const uint32_t tokenLen = GetHmacBufLen(negot.hmacAlgId);
    const uint32_t blockLen = GetAesAlgKeyLen(negot.encAlgId) + kBlockIvLen;
    // Caller buffers shorter than what is written would overflow.
    KESTREL_LOG_ENSURE(HasBytes(clientToken) && HasBytes(serverToken) && HasBytes(encKeyBlock) &&
                           clientToken->len >= tokenLen && serverToken->len >= tokenLen && encKeyBlock->len >= blockLen,
                       KESTREL_ERR_INVALID, "Check param is invalid when generate token and key.");

    uint8_t salt[kSaltLen];
    for (uint32_t i = 0; i < kSaltLen; ++i) {
        salt[i] = param->clientRandNum->data[i] ^ param->serverRandNum->data[i];
    }
    const EVP_MD *deriveMd = HmacAlgToOpensslAlg(negot.deriveHmacAlgId);
    const EVP_MD *tokenMd = HmacAlgToOpensslAlg(negot.hmacAlgId);
    uint8_t mk[kMkLen];
    const ScopedWipe wipeMk(mk, sizeof mk);
    KESTREL_LOG_ENSURE(Pbkdf2(reinterpret_cast<const uint8_t *>(param->psk), std::strlen(param->psk), salt,
                              negot.deriveKeyIterNum, deriveMd, mk, kMkLen),
                       KESTREL_SEED_ERR_PBKDF2, "Derive mk failed.");
    KESTREL_LOG_ENSURE(Hmac(tokenMd, mk, *param->clientRandNum, clientToken), KESTREL_SEED_ERR_HMAC,
                       "Compute clientToken failed.");
    KESTREL_LOG_ENSURE(Hmac(tokenMd, mk, *param->serverRandNum, serverToken), KESTREL_SEED_ERR_HMAC,
                       "Compute correctToKen failed.");
    if (!Pbkdf2(mk, kMkLen, salt, negot.deriveKeyIterNum, deriveMd, encKeyBlock->data, blockLen)) {
        LogMsg(KESTREL_LOG_ERROR, "Derive encKeyBlock failed.");
        Wipe(encKeyBlock->data, blockLen);
        Wipe(clientToken->data, clientToken->len);
        Wipe(serverToken->data, serverToken->len);
        return KESTREL_SEED_ERR_PBKDF2;
    }
    encKeyBlock->len = blockLen;
    return KESTREL_OK;
}

int32_t CalcAuthData(const CalParam *param, ByteBuf *clientToken, ByteBuf *serverToken, ByteBuf *encKeyBlock)
{
    // Sizes of an invalid record are left to GenTokenAndKey to refuse; the
    // allocation then only needs to be nonzero.
    const bool known = param != nullptr && param->negotInfo != nullptr;
    const uint32_t hmacAlg = known ? param->negotInfo->hmacAlgId : KESTREL_DIGEST_SHA256;
    const uint32_t encAlg = known ? param->negotInfo->encAlgId : KESTREL_CIPHER_AES_128_GCM;
    const uint32_t tokenLen = hmacAlg <= KESTREL_DIGEST_SHA512 ? GetHmacBufLen(hmacAlg) : 1;
    const uint32_t blockLen = (encAlg <= KESTREL_CIPHER_AES_256_GCM ? GetAesAlgKeyLen(encAlg) : 0) + 16;
    KESTREL_LOG_ENSURE(MallocBytes(clientToken, tokenLen), KESTREL_ERR_ALLOC,
                       "Failed to allocate memory for client token.");
    if (!MallocBytes(serverToken, tokenLen)) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to allocate memory for server token.");
        FreeBytes(clientToken);
        return KESTREL_ERR_ALLOC;
    }
    if (!MallocBytes(encKeyBlock, blockLen)) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to allocate memory for enc block.");
        FreeBytes(clientToken);
        FreeBytes(serverToken);
        return KESTREL_ERR_ALLOC;
    }
    const int32_t ret = GenTokenAndKey(param, clientToken, serverToken, encKeyBlock);
    if (ret != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Generate token and key failed.");
        // The tokens are secrets too (each proves knowledge of the key).
        SecureFreeBytes(clientToken);
        SecureFreeBytes(serverToken);
        SecureFreeBytes(encKeyBlock);
    }
    return ret;
}

}  // extern "C"
