// CTR_DRBG with AES-128 and no derivation function (SP 800-90A 10.2.1).

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "random/drbg.h"

namespace kestrel::random {
namespace {

// v = (v + n) mod 2^128, big-endian.
void Add128(std::array<uint8_t, 16> &v, uint64_t n)
{
    for (size_t i = v.size(); i > 0 && n != 0; --i) {
        const uint64_t sum = static_cast<uint64_t>(v[i - 1]) + (n & 0xFF);
        v[i - 1] = static_cast<uint8_t>(sum);
        n = (n >> 8) + (sum >> 8);
    }
}

// data XOR (input zero-padded to seedlen): how 10.2.1.3.1, 10.2.1.4.1 and
// 10.2.1.5.1 bring shorter strings to seedlen.
void XorPadded(std::array<uint8_t, CtrDrbg::kSeedLen> &data, std::span<const uint8_t> input)
{
    for (size_t i = 0; i < input.size(); ++i) {
        data[i] ^= input[i];
    }
}

}  // namespace

bool AesCtrKeystream(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const uint8_t *key, std::array<uint8_t, 16> &v,
                     std::span<uint8_t> out)
{
    // The CTR mode of the cipher counts over the whole 128-bit block, which
    // is exactly the ctr_len = blocklen case: start it at V + 1.
    std::array<uint8_t, 16> iv = v;
    ScopedWipe wipeIv(iv.data(), iv.size());
    Add128(iv, 1);
    if (EVP_EncryptInit_ex2(ctx, cipher, key, iv.data(), nullptr) != 1) {
        return false;
    }
    std::memset(out.data(), 0, out.size());
    size_t done = 0;
    while (done < out.size()) {
        const int chunk = static_cast<int>(std::min<size_t>(out.size() - done, INT_MAX & ~15));
        int written = 0;
        if (EVP_EncryptUpdate(ctx, out.data() + done, &written, out.data() + done, chunk) != 1 || written != chunk) {
            return false;
        }
        done += static_cast<size_t>(chunk);
    }
    Add128(v, (out.size() + 15) / 16);
    return true;
}

bool CtrDrbg::Setup()
{
    if (!cipher_) {
        cipher_.reset(EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr));
    }
    if (!ctx_) {
        ctx_.reset(EVP_CIPHER_CTX_new());
    }
    return cipher_ && ctx_;
}

// 10.2.1.2 CTR_DRBG_Update.
bool CtrDrbg::Update(const std::array<uint8_t, kSeedLen> &provided)
{
    std::array<uint8_t, kSeedLen> temp;
    ScopedWipe wipe(temp.data(), temp.size());
    // steps 1-3: temp = E(Key, V+1) || E(Key, V+2), V advanced by two blocks
    if (!AesCtrKeystream(ctx_.get(), cipher_.get(), key_.data(), v_, temp)) {
        return false;
    }
    // step 4: temp = temp XOR provided_data
    for (size_t i = 0; i < kSeedLen; ++i) {
        temp[i] ^= provided[i];
    }
    // steps 5-6: Key = leftmost keylen bits of temp, V = rightmost blocklen bits
    std::memcpy(key_.data(), temp.data(), kKeyLen);
    std::memcpy(v_.data(), temp.data() + kKeyLen, kBlockLen);
    return true;
}

int32_t CtrDrbg::Instantiate(std::span<const uint8_t> entropy, std::span<const uint8_t> pers)
{
    Uninstantiate();
    if (entropy.size() != kSeedLen) {
        return KESTREL_SEED_ENTROPY_LENGTH;
    }
    if (pers.size() > kCtrMaxInputBytes) {
        return KESTREL_REFUSED;
    }
    if (!Setup()) {
        return KESTREL_REFUSED;
    }
    // 10.2.1.3.1 steps 1-3: seed_material = entropy_input XOR personalization_string
    std::array<uint8_t, kSeedLen> seedMaterial;
    ScopedWipe wipe(seedMaterial.data(), seedMaterial.size());
    std::memcpy(seedMaterial.data(), entropy.data(), kSeedLen);
    XorPadded(seedMaterial, pers);
    // steps 4-5: Key = 0^keylen, V = 0^blocklen
    key_.fill(0);
    v_.fill(0);
    // step 6: (Key, V) = CTR_DRBG_Update(seed_material, Key, V)
    if (!Update(seedMaterial)) {
        Uninstantiate();
        return KESTREL_REFUSED;
    }
    // step 7: reseed_counter = 1
    reseedCounter_ = 1;
    instantiated_ = true;
    return KESTREL_OK;
}

int32_t CtrDrbg::Reseed(std::span<const uint8_t> entropy, std::span<const uint8_t> addIn)
{
    if (!instantiated_) {
        return KESTREL_REFUSED;
    }
    if (entropy.size() != kSeedLen) {
        return KESTREL_SEED_ENTROPY_LENGTH;
    }
    if (addIn.size() > kCtrMaxInputBytes) {
        return KESTREL_SEED_ADDIN_LENGTH;
    }
    // 10.2.1.4.1 steps 1-3: seed_material = entropy_input XOR additional_input
    std::array<uint8_t, kSeedLen> seedMaterial;
    ScopedWipe wipe(seedMaterial.data(), seedMaterial.size());
    std::memcpy(seedMaterial.data(), entropy.data(), kSeedLen);
    XorPadded(seedMaterial, addIn);
    // step 4: (Key, V) = CTR_DRBG_Update(seed_material, Key, V)
    if (!Update(seedMaterial)) {
        Uninstantiate();
        return KESTREL_REFUSED;
    }
    // step 5: reseed_counter = 1
    reseedCounter_ = 1;
    return KESTREL_OK;
}

int32_t CtrDrbg::Generate(std::span<uint8_t> out, std::span<const uint8_t> addIn)
{
    // 10.2.1.5.1 step 1 with the request's own checks.
    KESTREL_GUARD(
        CheckGenerate(instantiated_, out.size(), addIn.size(), kCtrMaxInputBytes, reseedCounter_, reseedInterval_));
    // step 2: additional_input zero-padded to seedlen (0^seedlen when absent);
    // (Key, V) = CTR_DRBG_Update(additional_input, Key, V) when present
    std::array<uint8_t, kSeedLen> additional{};
    ScopedWipe wipe(additional.data(), additional.size());
    XorPadded(additional, addIn);
    if (!addIn.empty() && !Update(additional)) {
        Uninstantiate();
        return KESTREL_REFUSED;
    }
    // steps 3-5: V = V + 1, output_block = E(Key, V), until enough bits
    if (!AesCtrKeystream(ctx_.get(), cipher_.get(), key_.data(), v_, out)) {
        Uninstantiate();
        return KESTREL_REFUSED;
    }
    // step 6: (Key, V) = CTR_DRBG_Update(additional_input, Key, V)
    if (!Update(additional)) {
        Uninstantiate();
        return KESTREL_REFUSED;
    }
    // step 7: reseed_counter = reseed_counter + 1
    ++reseedCounter_;
    return KESTREL_OK;
}

// 9.4 Uninstantiate: erase the working state.
void CtrDrbg::Uninstantiate()
{
    Wipe(key_.data(), key_.size());
    Wipe(v_.data(), v_.size());
    if (ctx_) {
        EVP_CIPHER_CTX_reset(ctx_.get());  // drops the expanded key
    }
    reseedCounter_ = 0;
    instantiated_ = false;
}

}  // namespace kestrel::random
