// Throughput of the seeded stream on both mechanisms, each next to
// libcrypto's own DRBG of the same kind and next to the primitive that
// bounds it (one SHA-256 compression per 32 bytes; AES-128-CTR keystream).

// The raw SHA-256 block function is the bound Hashgen is measured against.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <vector>

#include "random/internal.h"
#include "random/stream.h"

namespace {

using kestrel::random::EvpCipherCtxPtr;
using kestrel::random::EvpCipherPtr;
using kestrel::random::EvpMdCtxPtr;
using kestrel::random::EvpMdPtr;

// 16,777,216 bytes per iteration in every benchmark here. It must stay a multiple of 32 for the
// block counts below to be exact, and within int for the single EVP_EncryptUpdate call.
constexpr size_t kRequest = 16 << 20;

// Repeatable filler: 1, 8, 15 and so on, modulo 256 (index 37 gives 260, stored as 4). As 7 is
// odd, the sequence repeats only after 256 bytes.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return v;
}

// Shared body of the two library benchmarks, which differ only in seed length. Each iteration
// starts again from the seed, so the one-time setup of the generator is part of the measured time,
// spread over 16 MiB.
void SeededStream(benchmark::State &state, size_t seedLen)
{
    const auto seed = Pattern(seedLen);
    std::vector<uint8_t> out(kRequest);
    for (auto _ : state) {
        if (kestrel::random::SeededBytes(seed, {}, out) != 0) {
            state.SkipWithError("stream failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRequest));
}

void BM_HashDrbgStream(benchmark::State &state)
{
    SeededStream(state, 64);
}
void BM_CtrDrbgStream(benchmark::State &state)
{
    // 32 bytes is the seed length of a CTR DRBG on AES-128 without a derivation function: a
    // 16-byte key plus a 16-byte counter block.
    SeededStream(state, 32);
}

struct EvpRandDeleter {
    void operator()(EVP_RAND *p) const { EVP_RAND_free(p); }
};
struct EvpRandCtxDeleter {
    void operator()(EVP_RAND_CTX *p) const { EVP_RAND_CTX_free(p); }
};
using EvpRandPtr = std::unique_ptr<EVP_RAND, EvpRandDeleter>;
using EvpRandCtxPtr = std::unique_ptr<EVP_RAND_CTX, EvpRandCtxDeleter>;

// libcrypto's DRBG named name, fed by its deterministic test source.
void LibcryptoDrbg(benchmark::State &state, const char *name, OSSL_PARAM *mechanismParams, unsigned strength)
{
    EvpRandPtr testRand(EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr));
    EvpRandPtr rand(EVP_RAND_fetch(nullptr, name, nullptr));
    if (!testRand || !rand) {
        state.SkipWithError("fetch failed");
        return;
    }
    // The handles are destroyed in reverse order of declaration, so the DRBG created below goes
    // before the parent it draws entropy from.
    EvpRandCtxPtr parent(EVP_RAND_CTX_new(testRand.get(), nullptr));
    auto entropy = Pattern(4096);
    auto nonce = Pattern(64);
    // A child may not ask for more strength than its parent has; 256 covers both callers, which
    // request 256 and 128.
    unsigned parentStrength = 256;
    // These entries point at entropy, nonce and parentStrength instead of copying them, so the
    // three locals must stay alive until the instantiate call has read them.
    OSSL_PARAM parentParams[] = {
        OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &parentStrength),
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, entropy.data(), entropy.size()),
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, nonce.data(), nonce.size()),
        OSSL_PARAM_construct_end()};
    if (!parent || EVP_RAND_instantiate(parent.get(), parentStrength, 0, nullptr, 0, parentParams) != 1) {
        state.SkipWithError("test source failed");
        return;
    }
    EvpRandCtxPtr drbg(EVP_RAND_CTX_new(rand.get(), parent.get()));
    // Instantiated once, outside the loop: the iterations time generation alone and continue from
    // the state the previous one left.
    if (!drbg || EVP_RAND_instantiate(drbg.get(), strength, 0, nullptr, 0, mechanismParams) != 1) {
        state.SkipWithError("instantiate failed");
        return;
    }
    std::vector<uint8_t> out(kRequest);
    for (auto _ : state) {
        if (EVP_RAND_generate(drbg.get(), out.data(), out.size(), strength, 0, nullptr, 0) != 1) {
            state.SkipWithError("generate failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRequest));
}

void BM_LibcryptoHashDrbg(benchmark::State &state)
{
    char digest[] = "SHA256";
    // A reseed request limit of 0 turns off reseeding by count, so long runs neither pay for it
    // nor draw on the parent's finite 4096 bytes of entropy for it.
    unsigned zero = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &zero),
                           OSSL_PARAM_construct_end()};
    LibcryptoDrbg(state, "HASH-DRBG", params, 256);
}

void BM_LibcryptoCtrDrbg(benchmark::State &state)
{
    // A writable array because the OSSL_PARAM constructor takes a non-const char pointer; the size
    // 0 passed with it makes the constructor use strlen.
    char cipher[] = "AES-128-CTR";
    // Passed as use_df, 0 switches the derivation function off, so the entropy input seeds the
    // generator directly.
    int noDf = 0;
    unsigned zero = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &noDf),
                           OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &zero),
                           OSSL_PARAM_construct_end()};
    // AES-128 supports at most 128 bits of strength; asking for 256 here would make instantiation
    // fail.
    LibcryptoDrbg(state, "CTR-DRBG", params, 128);
}

// One compression per 32 bytes: 55-byte messages through the block
// function, the counter bumped as Hashgen does.
void BM_Sha256CompressionBound(benchmark::State &state)
{
    uint8_t block[64] = {};
    // Hand-made SHA-256 padding, since the block function adds none: 0x80 follows the 55 message
    // bytes, and the last 8 bytes hold the length in bits, big-endian, 55 * 8 = 440 = 0x01B8. 55
    // is the longest message that fits one block, as 55 + 1 + 8 = 64.
    block[55] = 0x80;
    block[62] = 0x01;
    block[63] = 0xB8;
    SHA256_CTX initial;
    SHA256_Init(&initial);
    uint32_t sink = 0;
    // 16,777,216 / 32 = 524,288 compressions, one for each 32-byte digest's worth of output.
    constexpr size_t kBlocks = kRequest / 32;
    for (auto _ : state) {
        for (size_t i = 0; i < kBlocks; ++i) {
            // Starting from a copy of the initial state makes each block a separate message
            // instead of chaining it to the one before.
            SHA256_CTX c = initial;
            SHA256_Transform(&c, block);
            // Folding one state word into sink keeps every compression's result in use, so the
            // compiler cannot drop the work.
            sink ^= c.h[0];
            // Changes the last message byte only and wraps after 255 without a carry; that is
            // enough here because the cost of a compression does not depend on the data.
            ++block[54];
        }
        benchmark::DoNotOptimize(sink);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRequest));
}

// The same 55-byte digests through a reused digest context.
void BM_Sha256ReusedContext55(benchmark::State &state)
{
    // Fetched once, so the loop pays for init, update and final on each message but not for an
    // algorithm lookup. The gap to the compression bound is the cost of the EVP layer.
    EvpMdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    uint8_t msg[55] = {};
    uint8_t digest[32];
    constexpr size_t kBlocks = kRequest / 32;
    for (auto _ : state) {
        for (size_t i = 0; i < kBlocks; ++i) {
            // A finalised context cannot take more data, so each message needs its own init.
            EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr);
            EVP_DigestUpdate(ctx.get(), msg, sizeof msg);
            EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
            ++msg[54];
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRequest));
}

// AES-128-CTR keystream over zeros, in place, in one call.
void BM_Aes128CtrKeystream(benchmark::State &state)
{
    EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr));
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    const auto key = Pattern(16);
    const auto iv = Pattern(16);
    std::vector<uint8_t> out(kRequest);
    for (auto _ : state) {
        // Zeros XORed with the keystream give the keystream itself. The buffer must be cleared on
        // each pass, because the same key and IV applied to the previous output would turn it back
        // into zeros. The clearing is inside the timed loop.
        std::memset(out.data(), 0, out.size());
        int n = 0;
        // Initialising again sets the counter back to the IV, so every pass produces the same 16
        // MiB.
        if (EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), nullptr) != 1 ||
            EVP_EncryptUpdate(ctx.get(), out.data(), &n, out.data(), static_cast<int>(out.size())) != 1) {
            state.SkipWithError("cipher failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRequest));
}

// Registration order is run order, which puts each library stream directly before the references
// it is compared with: the hash group first, then the counter-mode group.
BENCHMARK(BM_HashDrbgStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibcryptoHashDrbg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256CompressionBound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256ReusedContext55)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CtrDrbgStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibcryptoCtrDrbg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Aes128CtrKeystream)->Unit(benchmark::kMillisecond);

}  // namespace
