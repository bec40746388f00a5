// The two SP 800-90A mechanisms behind the seeded stream, and the request
// envelope (9.3.1) that splits a request into Generate calls and reseeds.
//
// Hash_DRBG:  SHA-256, seedlen 440 bits, security strength 256 bits.
// CTR_DRBG:   AES-128, no derivation function, seedlen 256 bits.
// Neither has prediction resistance. Both keep their working state (V, C,
// Key) only inside the object and wipe it on uninstantiate and destruction.
//
// An instance is not safe for concurrent use: one thread at a time calls it
// (each stream request owns its instance from instantiate to release).
#ifndef KESTREL_SRC_RANDOM_DRBG_H
#define KESTREL_SRC_RANDOM_DRBG_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "random/internal.h"
#include "random/stream.h"

namespace kestrel::random {

// Generate requests allowed between reseeds, and the largest single request.
inline constexpr uint64_t kReseedInterval = 10000;
inline constexpr size_t kMaxRequestBytes = 65536;

// Generate's answer when the reseed interval is used up (10.1.1.4 step 1,
// 10.2.1.5.1 step 1). Handled by GenerateRequest; it never leaves this
// subsystem.
inline constexpr int32_t kStatusReseedRequired = 1;

// Input length limits.
inline constexpr size_t kHashMinEntropyBytes = 32;        // 256-bit strength
inline constexpr size_t kHashMinNonceBytes = 16;          // half the strength
inline constexpr size_t kHashMaxInputBytes = 2147483632;  // entropy, nonce, addIn, pers
inline constexpr size_t kCtrSeedBytes = 32;               // seedlen, entropy input length
inline constexpr size_t kCtrMaxInputBytes = 32;           // addIn, pers (zero-padded)

// CheckGenerate runs the checks both mechanisms make before a Generate
// call, in their order; maxAddIn is the mechanism's additional-input limit.
// The last is step 1 of 10.1.1.4 and 10.2.1.5.1: a used-up interval asks the
// caller to reseed first.
[[nodiscard]] inline int32_t CheckGenerate(bool instantiated, size_t outSize, size_t addInSize, size_t maxAddIn,
                                           uint64_t reseedCounter, uint64_t reseedInterval)
{
    KESTREL_ENSURE(instantiated, KESTREL_REFUSED);
    KESTREL_ENSURE(outSize != 0, KESTREL_SEED_NULL_OR_EMPTY);
    KESTREL_ENSURE(outSize <= kMaxRequestBytes, KESTREL_REFUSED);
    KESTREL_ENSURE(addInSize <= maxAddIn, KESTREL_SEED_ADDIN_LENGTH);
    KESTREL_ENSURE(reseedCounter <= reseedInterval, kStatusReseedRequired);
    return KESTREL_OK;
}

class Drbg {
public:
    virtual ~Drbg() = default;
    // One SP 800-90A Reseed: entropy input and (possibly empty) addIn.
    [[nodiscard]] virtual int32_t Reseed(std::span<const uint8_t> entropy, std::span<const uint8_t> addIn) = 0;
    // One SP 800-90A Generate call of out.size() bytes (1..kMaxRequestBytes);
    // an empty addIn means no additional input.
    [[nodiscard]] virtual int32_t Generate(std::span<uint8_t> out, std::span<const uint8_t> addIn) = 0;
    // Wipes the working state; the instance must be instantiated again.
    virtual void Uninstantiate() = 0;
};

class HashDrbg final : public Drbg {
public:
    static constexpr size_t kSeedLen = 55;  // 440 bits
    static constexpr size_t kOutLen = 32;   // SHA-256

    explicit HashDrbg(uint64_t reseedInterval = kReseedInterval) : reseedInterval_(reseedInterval) {}
    ~HashDrbg() override { Uninstantiate(); }
    HashDrbg(const HashDrbg &) = delete;
    HashDrbg &operator=(const HashDrbg &) = delete;

    // 10.1.1.2. Checks the nonce length, then the entropy length.
    [[nodiscard]] int32_t Instantiate(std::span<const uint8_t> entropy, std::span<const uint8_t> nonce,
                                      std::span<const uint8_t> pers);
    [[nodiscard]] int32_t Reseed(std::span<const uint8_t> entropy, std::span<const uint8_t> addIn) override;
    [[nodiscard]] int32_t Generate(std::span<uint8_t> out, std::span<const uint8_t> addIn) override;
    void Uninstantiate() override;

private:
    [[nodiscard]] bool Setup();
    [[nodiscard]] bool Hash(std::initializer_list<std::span<const uint8_t>> parts, uint8_t *digest);
    [[nodiscard]] bool HashDf(std::initializer_list<std::span<const uint8_t>> parts,
                              std::array<uint8_t, kSeedLen> &result);
    [[nodiscard]] bool Hashgen(std::span<uint8_t> out);

    EvpMdPtr md_;
    EvpMdCtxPtr ctx_;
    std::array<uint8_t, kSeedLen> v_{};
    std::array<uint8_t, kSeedLen> c_{};
    uint64_t reseedCounter_ = 0;
    uint64_t reseedInterval_;
    bool instantiated_ = false;
};

class CtrDrbg final : public Drbg {
public:
    static constexpr size_t kSeedLen = 32;  // 256 bits
    static constexpr size_t kKeyLen = 16;
    static constexpr size_t kBlockLen = 16;

    explicit CtrDrbg(uint64_t reseedInterval = kReseedInterval) : reseedInterval_(reseedInterval) {}
    ~CtrDrbg() override { Uninstantiate(); }
    CtrDrbg(const CtrDrbg &) = delete;
    CtrDrbg &operator=(const CtrDrbg &) = delete;

    // 10.2.1.3.1. The entropy input must be exactly seedlen bytes.
    [[nodiscard]] int32_t Instantiate(std::span<const uint8_t> entropy, std::span<const uint8_t> pers);
    [[nodiscard]] int32_t Reseed(std::span<const uint8_t> entropy, std::span<const uint8_t> addIn) override;
    [[nodiscard]] int32_t Generate(std::span<uint8_t> out, std::span<const uint8_t> addIn) override;
    void Uninstantiate() override;

private:
    [[nodiscard]] bool Setup();
    [[nodiscard]] bool Update(const std::array<uint8_t, kSeedLen> &provided);
    [[nodiscard]] bool Keystream(std::span<uint8_t> out);

    EvpCipherPtr cipher_;
    EvpCipherCtxPtr ctx_;
    std::array<uint8_t, kKeyLen> key_{};
    std::array<uint8_t, kBlockLen> v_{};
    uint64_t reseedCounter_ = 0;
    uint64_t reseedInterval_;
    bool instantiated_ = false;
};

// AesCtrKeystream writes AES-128(key, V+1) || AES-128(key, V+2) || ... to
// out (the last block cut short) and advances V by the number of blocks,
// mod 2^128 (10.2.1.5.1 step 4 with ctr_len = blocklen). ctx is reused.
[[nodiscard]] bool AesCtrKeystream(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const uint8_t *key,
                                   std::array<uint8_t, 16> &v, std::span<uint8_t> out);

// GenerateRequest serves a request of any length as consecutive Generate
// calls of at most kMaxRequestBytes, each with the full addIn (9.3.1). When
// an instance reports that its reseed interval is used up it calls
// reseed(drbg, addIn), then repeats that piece with no additional input.
template <class ReseedFn>
[[nodiscard]] int32_t GenerateRequest(Drbg &drbg, std::span<uint8_t> out, std::span<const uint8_t> addIn,
                                      ReseedFn &&reseed)
{
    if (out.empty()) {
        return KESTREL_SEED_NULL_OR_EMPTY;
    }
    for (size_t off = 0; off < out.size();) {
        const size_t piece = std::min(kMaxRequestBytes, out.size() - off);
        std::span<uint8_t> dst = out.subspan(off, piece);
        int32_t status = drbg.Generate(dst, addIn);
        if (status == kStatusReseedRequired) {
            // 9.3.1 step 7: reseed with the additional input, which is then
            // consumed; the repeated call runs without one.
            status = reseed(drbg, addIn);
            if (status != KESTREL_OK) {
                return status;
            }
            status = drbg.Generate(dst, {});
        }
        if (status != KESTREL_OK) {
            return status;
        }
        off += piece;
    }
    return KESTREL_OK;
}

}  // namespace kestrel::random

#endif  // KESTREL_SRC_RANDOM_DRBG_H
