// Hash_DRBG with SHA-256 (SP 800-90A 10.1.1).

// Hashgen runs one SHA-256 compression per 32 output bytes; the block
// function lets it do exactly that, without the per-call set-up of the
// digest interface, which costs more than the compression itself.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "random/drbg.h"

namespace kestrel::random {
namespace {

// x = (x + y) mod 2^(8*|x|), both big-endian, y right-aligned under x.
void AddInto(std::span<uint8_t> x, std::span<const uint8_t> y)
{
    unsigned carry = 0;
    size_t i = x.size();
    size_t j = y.size();
    while (i > 0) {
        --i;
        unsigned sum = x[i] + carry;
        if (j > 0) {
            sum += y[--j];
        } else if (carry == 0) {
            break;
        }
        x[i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
}

// data = (data + 1) mod 2^(8*|data|), big-endian.
inline void Increment(uint8_t *data, size_t n)
{
    while (n > 0 && ++data[--n] == 0) {
    }
}

std::span<const uint8_t> Bytes(const uint8_t *p, size_t n)
{
    return {p, n};
}

}  // namespace

bool HashDrbg::Setup()
{
    if (!md_) {
        md_.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    }
    if (!ctx_) {
        ctx_.reset(EVP_MD_CTX_new());
    }
    return md_ && ctx_;
}

bool HashDrbg::Hash(std::initializer_list<std::span<const uint8_t>> parts, uint8_t *digest)
{
    if (EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) != 1) {
        return false;
    }
    for (std::span<const uint8_t> part : parts) {
        if (!part.empty() && EVP_DigestUpdate(ctx_.get(), part.data(), part.size()) != 1) {
            return false;
        }
    }
    return EVP_DigestFinal_ex(ctx_.get(), digest, nullptr) == 1;
}

// 10.3.1 Hash_df, with no_of_bits_to_return = seedlen.
bool HashDrbg::HashDf(std::initializer_list<std::span<const uint8_t>> parts, std::array<uint8_t, kSeedLen> &result)
{
    constexpr uint32_t kBits = kSeedLen * 8;
    const uint8_t bits[4] = {static_cast<uint8_t>(kBits >> 24), static_cast<uint8_t>(kBits >> 16),
                             static_cast<uint8_t>(kBits >> 8), static_cast<uint8_t>(kBits)};
    uint8_t temp[2 * kOutLen];  // step 2: len = ceil(440 / 256) = 2
    ScopedWipe wipe(temp, sizeof temp);
    for (uint8_t counter = 1; counter <= 2; ++counter) {
        // step 4.1: temp = temp || Hash(counter || no_of_bits_to_return || input_string)
        if (EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) != 1 || EVP_DigestUpdate(ctx_.get(), &counter, 1) != 1 ||
            EVP_DigestUpdate(ctx_.get(), bits, 4) != 1) {
            return false;
        }
        for (std::span<const uint8_t> part : parts) {
            if (!part.empty() && EVP_DigestUpdate(ctx_.get(), part.data(), part.size()) != 1) {
                return false;
            }
        }
        if (EVP_DigestFinal_ex(ctx_.get(), temp + (counter - 1) * kOutLen, nullptr) != 1) {
            return false;
        }
    }
    // step 5: the leftmost no_of_bits_to_return bits
    std::memcpy(result.data(), temp, kSeedLen);
    return true;
}

int32_t HashDrbg::Instantiate(std::span<const uint8_t> entropy, std::span<const uint8_t> nonce,
                              std::span<const uint8_t> pers)
{
    Uninstantiate();
    if (nonce.size() < kHashMinNonceBytes || nonce.size() > kHashMaxInputBytes) {
        return KESTREL_SEED_NONCE_LENGTH;
    }
    if (entropy.size() < kHashMinEntropyBytes || entropy.size() > kHashMaxInputBytes) {
        return KESTREL_SEED_ENTROPY_LENGTH;
    }
    if (pers.size() > kHashMaxInputBytes) {
        return KESTREL_REFUSED;
    }
    if (!Setup()) {
        return KESTREL_REFUSED;
    }
    // 10.1.1.2 steps 1-2: seed = Hash_df(entropy_input || nonce || personalization_string, seedlen)
    // step 3: V = seed
    if (!HashDf({entropy, nonce, pers}, v_)) {
        Uninstantiate();
        return KESTREL_REFUSED;
    }
    // step 4: C = Hash_df(0x00 || V, seedlen)
    const uint8_t zero = 0x00;
    if (!HashDf({Bytes(&zero, 1), v_}, c_)) {
        Uninstantiate();
        return KESTREL_REFUSED;
    }
    // step 5: reseed_counter = 1
    reseedCounter_ = 1;
    instantiated_ = true;
    return KESTREL_OK;
}

int32_t HashDrbg::Reseed(std::span<const uint8_t> entropy, std::span<const uint8_t> addIn)
{
    if (!instantiated_) {
        return KESTREL_REFUSED;
    }
    if (entropy.size() < kHashMinEntropyBytes || entropy.size() > kHashMaxInputBytes) {
        return KESTREL_SEED_ENTROPY_LENGTH;
    }
    if (addIn.size() > kHashMaxInputBytes) {
        return KESTREL_SEED_ADDIN_LENGTH;
    }
    // 10.1.1.3 steps 1-2: seed = Hash_df(0x01 || V || entropy_input || additional_input, seedlen)
    const uint8_t one = 0x01;
    std::array<uint8_t, kSeedLen> seed;
    ScopedWipe wipe(seed.data(), seed.size());
    if (!HashDf({Bytes(&one, 1), v_, entropy, addIn}, seed)) {
        Uninstantiate();
        return KESTREL_REFUSED;
    }
    // step 3: V = seed; step 4: C = Hash_df(0x00 || V, seedlen)
    v_ = seed;
    const uint8_t zero = 0x00;
    if (!HashDf({Bytes(&zero, 1), v_}, c_)) {
        Uninstantiate();
        return KESTREL_REFUSED;
    }
    // step 5: reseed_counter = 1
    reseedCounter_ = 1;
    return KESTREL_OK;
}

// 10.1.1.4 Hashgen: W = Hash(data) || Hash(data + 1) || ..., data = V.
// V is 55 bytes, so every Hash(data) is one padded 64-byte block.
bool HashDrbg::Hashgen(std::span<uint8_t> out)
{
    uint8_t block[64];
    ScopedWipe wipeBlock(block, sizeof block);
    // step 2: data = V; then the SHA-256 padding of a 440-bit message.
    std::memcpy(block, v_.data(), kSeedLen);
    block[kSeedLen] = 0x80;
    std::memset(block + kSeedLen + 1, 0, sizeof block - kSeedLen - 1);
    block[62] = static_cast<uint8_t>((kSeedLen * 8) >> 8);
    block[63] = static_cast<uint8_t>(kSeedLen * 8);

#if !defined(OPENSSL_NO_DEPRECATED_3_0)
    SHA256_CTX initial;
    SHA256_CTX state;
    ScopedWipe wipeState(&state, sizeof state);
    if (SHA256_Init(&initial) != 1) {
        return false;
    }
    uint8_t *dst = out.data();
    size_t left = out.size();
    uint8_t last[kOutLen];
    ScopedWipe wipeLast(last, sizeof last);
    while (left > 0) {
        // step 4.1: w = Hash(data)
        state = initial;
        SHA256_Transform(&state, block);
        uint8_t *w = left >= kOutLen ? dst : last;
        for (int k = 0; k < 8; ++k) {
            const uint32_t h = state.h[k];
            w[4 * k] = static_cast<uint8_t>(h >> 24);
            w[4 * k + 1] = static_cast<uint8_t>(h >> 16);
            w[4 * k + 2] = static_cast<uint8_t>(h >> 8);
            w[4 * k + 3] = static_cast<uint8_t>(h);
        }
        const size_t n = left >= kOutLen ? kOutLen : left;
        if (w == last) {
            std::memcpy(dst, last, n);
        }
        dst += n;
        left -= n;
        // step 4.3: data = (data + 1) mod 2^seedlen
        Increment(block, kSeedLen);
    }
    return true;
#else
    uint8_t *dst = out.data();
    size_t left = out.size();
    uint8_t w[kOutLen];
    ScopedWipe wipeW(w, sizeof w);
    while (left > 0) {
        if (!Hash({Bytes(block, kSeedLen)}, w)) {
            return false;
        }
        const size_t n = left >= kOutLen ? kOutLen : left;
        std::memcpy(dst, w, n);
        dst += n;
        left -= n;
        Increment(block, kSeedLen);
    }
    return true;
#endif
}

int32_t HashDrbg::Generate(std::span<uint8_t> out, std::span<const uint8_t> addIn)
{
    // 10.1.1.4 step 1 with the request's own checks.
    KESTREL_GUARD(
        CheckGenerate(instantiated_, out.size(), addIn.size(), kHashMaxInputBytes, reseedCounter_, reseedInterval_));
    uint8_t digest[kOutLen];
    ScopedWipe wipe(digest, sizeof digest);
    // step 2: if additional_input: w = Hash(0x02 || V || additional_input); V = (V + w) mod 2^seedlen
    if (!addIn.empty()) {
        const uint8_t two = 0x02;
        if (!Hash({Bytes(&two, 1), v_, addIn}, digest)) {
            Uninstantiate();
            return KESTREL_REFUSED;
        }
        AddInto(v_, Bytes(digest, sizeof digest));
    }
    // step 3: returned_bits = Hashgen(requested_number_of_bits, V)
    if (!Hashgen(out)) {
        Uninstantiate();
        return KESTREL_REFUSED;
    }
    // step 4: H = Hash(0x03 || V)
    const uint8_t three = 0x03;
    if (!Hash({Bytes(&three, 1), v_}, digest)) {
        Uninstantiate();
        return KESTREL_REFUSED;
    }
    // step 5: V = (V + H + C + reseed_counter) mod 2^seedlen
    uint8_t counter[8];
    for (int k = 0; k < 8; ++k) {
        counter[k] = static_cast<uint8_t>(reseedCounter_ >> (56 - 8 * k));
    }
    AddInto(v_, Bytes(digest, sizeof digest));
    AddInto(v_, c_);
    AddInto(v_, Bytes(counter, sizeof counter));
    // step 6: reseed_counter = reseed_counter + 1
    ++reseedCounter_;
    return KESTREL_OK;
}

// 9.4 Uninstantiate: erase the working state.
void HashDrbg::Uninstantiate()
{
    Wipe(v_.data(), v_.size());
    Wipe(c_.data(), c_.size());
    if (ctx_) {
        EVP_MD_CTX_reset(ctx_.get());  // drops the last digest state
    }
    reseedCounter_ = 0;
    instantiated_ = false;
}

}  // namespace kestrel::random
