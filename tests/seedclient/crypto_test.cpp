// The agent protocol's primitives. Expected GCM, PBKDF2 and HMAC results
// come from a separate EVP call sequence below (EVP_MAC, EVP_KDF and the
// plain EVP cipher interface), not from the code under test.

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <gtest/gtest.h>

#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "seedclient/internal.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kestrel::testing::LogCapture;

// Byte i is seed + 7 * i modulo 256, so Pattern(3, 1) is 1, 8, 15. Since 7 is odd, 256 bytes pass
// before the values repeat, and different seeds keep keys, IVs and texts apart while every run
// sees the same input.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return b;
}

// The result points into the vector and owns nothing: the vector must outlive it, must not be
// resized meanwhile, and the view must not go to FreeBytes. When a view serves as output, its len
// is the room on offer. An empty vector becomes a null pointer with length 0.
ByteBuf View(Bytes &b)
{
    return ByteBuf{b.empty() ? nullptr : b.data(), static_cast<uint32_t>(b.size())};
}

// ---- the independent computations ----

const char *CipherName(uint32_t alg)
{
    // Indexed without a range check, so callers must pass 0, 1 or 2.
    static const char *const names[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"};
    return names[alg];
}

// Returns cipher text || tag.
Bytes ReferenceSeal(uint32_t alg, const Bytes &key, const Bytes &iv, const Bytes &plain)
{
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, CipherName(alg), nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    size_t ivLen = iv.size();
    // The IV length has to be a parameter because the tests also use 16-byte IVs, while GCM in EVP
    // assumes 12 unless told otherwise.
    OSSL_PARAM p[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivLen), OSSL_PARAM_construct_end()};
    // GCM cipher text is as long as the plain text; the extra 16 bytes take the tag.
    Bytes out(plain.size() + 16);
    int n = 0;
    int m = 0;
    // Initialisation runs in two steps. The first picks the cipher and sets the IV length, the
    // second supplies key and IV with a null cipher, which keeps the one already chosen. Passing
    // the IV before its length is set would have it read as 12 bytes.
    EXPECT_EQ(1, EVP_EncryptInit_ex2(ctx, c, nullptr, nullptr, p));
    EXPECT_EQ(1, EVP_EncryptInit_ex2(ctx, nullptr, key.data(), iv.data(), nullptr));
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n, &m));
    // The tag can be read only after EncryptFinal has completed it. The parameter points at the
    // last 16 bytes of out, so the tag lands directly behind the cipher text.
    OSSL_PARAM t[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out.data() + plain.size(), 16),
                      OSSL_PARAM_construct_end()};
    EXPECT_EQ(1, EVP_CIPHER_CTX_get_params(ctx, t));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

const char *DigestName(uint32_t id)
{
    // Ids other than 0 and 1 all fall to SHA512, the same fallback the lookup test expects of
    // HmacAlgToOpensslAlg.
    return id == 0 ? "SHA256" : id == 1 ? "SHA384" : "SHA512";
}

Bytes ReferencePbkdf2(const Bytes &pass, const Bytes &salt, uint32_t iter, uint32_t digest, size_t outLen)
{
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    std::string md = DigestName(digest);
    // The parameters hold pointers to the password, salt, iter and md, so these must stay alive
    // until the derive call. The const_casts are there because the constructors take non-const
    // pointers; the derivation only reads the inputs. A length of 0 for the digest name makes
    // OpenSSL measure the string itself.
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<uint8_t *>(pass.data()), pass.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md.data(), 0), OSSL_PARAM_construct_end()};
    Bytes out(outLen);
    EXPECT_EQ(1, EVP_KDF_derive(ctx, out.data(), out.size(), p));
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

Bytes ReferenceHmac(uint32_t digest, const Bytes &key, const Bytes &data)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    std::string md = DigestName(digest);
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, md.data(), 0),
                      OSSL_PARAM_construct_end()};
    // 64 bytes hold the longest result, that of SHA512. The resize below cuts the buffer to the
    // length reported, 32 or 48 bytes for the shorter digests.
    Bytes out(64);
    size_t len = 0;
    EXPECT_EQ(1, EVP_MAC_init(ctx, key.data(), key.size(), p));
    EXPECT_EQ(1, EVP_MAC_update(ctx, data.data(), data.size()));
    EXPECT_EQ(1, EVP_MAC_final(ctx, out.data(), &len, out.size()));
    out.resize(len);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

// ---- random numbers ----

TEST(RandomNum, FillsTheBufferAndRefusesBadArguments)
{
    LogCapture log;
    std::array<uint8_t, 64> a{};
    std::array<uint8_t, 64> b{};
    ASSERT_EQ(KESTREL_OK, GetRandomNum(a.data(), 64));
    ASSERT_EQ(KESTREL_OK, GetRandomNum(b.data(), 64));
    // Two equal 64-byte draws would have a chance of 1 in 2^512, so equality means the buffer was
    // not filled with fresh random bytes.
    EXPECT_NE(a, b);

    EXPECT_EQ(KESTREL_ERR_INVALID, GetRandomNum(nullptr, 4));
    EXPECT_EQ(KESTREL_ERR_INVALID, GetRandomNum(a.data(), 0));
    EXPECT_TRUE(log.Has("Get random num failed because invalid param.", KESTREL_LOG_ERROR));
    // A negative length is the generator's refusal, not the argument check.
    EXPECT_EQ(KESTREL_ERR_RANDOM, GetRandomNum(a.data(), -1));
    EXPECT_TRUE(log.Has("Call random bytes failed 0", KESTREL_LOG_ERROR));

    ByteBuf buf{};
    ASSERT_EQ(KESTREL_OK, GenRandomBytes(&buf, 33));
    EXPECT_EQ(buf.len, 33u);
    FreeBytes(&buf);
    // A zero length or a null buffer is reported here as an allocation failure, unlike
    // GetRandomNum, which answers KESTREL_ERR_INVALID for such arguments.
    EXPECT_EQ(KESTREL_ERR_ALLOC, GenRandomBytes(&buf, 0));
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(KESTREL_ERR_ALLOC, GenRandomBytes(nullptr, 8));
}

// The two callbacks receive no context argument, so their counts and the failure switch live at
// file level. SetUp resets them before each test.
int g_gets = 0;
int g_cleanups = 0;
bool g_entropyFails = false;

// The call is counted before it can fail, so refused requests show in g_gets too. On failure *out
// is left untouched. The buffer comes from calloc and must therefore go back through free, as
// CountingCleanup does.
bool CountingGet(uint8_t **out, uint32_t size)
{
    ++g_gets;
    if (g_entropyFails) {
        return false;
    }
    *out = static_cast<uint8_t *>(std::calloc(size, 1));
    return *out != nullptr;
}

void CountingCleanup(uint8_t *p, uint32_t)
{
    ++g_cleanups;
    std::free(p);
}

// Installs the counting source for one test. The source is handed over by address, so TearDown
// replaces it with nullptr before source_ is destroyed with the fixture. The call counter is not
// reset here, which is why each test stores its own starting value.
class ReseedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_gets = g_cleanups = 0;
        g_entropyFails = false;
        kestrel::seedclient::SetEntropySourceForTest(&source_);
    }
    void TearDown() override { kestrel::seedclient::SetEntropySourceForTest(nullptr); }

    const kestrel::seedclient::EntropySource source_{CountingGet, CountingCleanup};
};

TEST_F(ReseedTest, EntropyIsMixedInAtEvery2To23rdCall)
{
    auto &counter = kestrel::seedclient::RandomCallCounter();
    uint8_t b[8];
    // A call acts on the counter value it finds and then advances it. Starting at 8388607, the
    // first call finds no multiple of 2^23, the second finds 8388608 and reseeds, and the third
    // finds 8388609 and does not.
    counter.store((1u << 23) - 1);
    ASSERT_EQ(KESTREL_OK, GetRandomNum(b, 8));
    EXPECT_EQ(g_gets, 0);
    ASSERT_EQ(KESTREL_OK, GetRandomNum(b, 8));  // the call that reads 2^23
    EXPECT_EQ(g_gets, 1);
    EXPECT_EQ(g_cleanups, 1);
    ASSERT_EQ(KESTREL_OK, GetRandomNum(b, 8));
    EXPECT_EQ(g_gets, 1);

    counter.store(0xFFFFFFFFu);  // wraps to 0, which reseeds again
    ASSERT_EQ(KESTREL_OK, GetRandomNum(b, 8));
    ASSERT_EQ(KESTREL_OK, GetRandomNum(b, 8));
    // The first of the two calls finds 4294967295 and adds no reseed; the second finds 0, a
    // multiple of 2^23, and raises the total from 1 to 2.
    EXPECT_EQ(g_gets, 2);
}

TEST_F(ReseedTest, MissingEntropyWarnsAndStillFillsTheBuffer)
{
    LogCapture log;
    g_entropyFails = true;
    // 2^24 is twice 2^23, so the very next call is due for a reseed and meets the failing source.
    kestrel::seedclient::RandomCallCounter().store(1u << 24);
    std::array<uint8_t, 32> b{};
    ASSERT_EQ(KESTREL_OK, GetRandomNum(b.data(), 32));
    EXPECT_EQ(g_gets, 1);
    // A source that failed handed over no buffer, so there is nothing to clean up.
    EXPECT_EQ(g_cleanups, 0);
    EXPECT_NE(b, (std::array<uint8_t, 32>{}));
    // The missing entropy must leave exactly one record, at warning level; an additional error
    // line would fail the test.
    ASSERT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(log.Records()[0].level, KESTREL_LOG_WARN);
}

// ---- lookups ----

TEST(AlgorithmLookup, IdsMapToCiphersDigestsAndLengths)
{
    LogCapture log;
    struct Case {
        uint32_t id;
        const EVP_CIPHER *cipher;
        const EVP_MD *md;
        uint32_t keyLen;
        uint32_t hmacLen;
    };
    // Unknown ids behave differently by lookup: the cipher is null and both lengths are 0, but the
    // digest falls back to SHA-512. A non-null digest therefore does not prove that an HMAC id is
    // valid, whereas a length of 0 from GetHmacBufLen shows that it is not.
    const Case cases[] = {
        {0, EVP_aes_128_gcm(), EVP_sha256(), 16, 32},
        {1, EVP_aes_192_gcm(), EVP_sha384(), 24, 48},
        {2, EVP_aes_256_gcm(), EVP_sha512(), 32, 64},
        {3, nullptr, EVP_sha512(), 0, 0},
        {7, nullptr, EVP_sha512(), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(CipherAlgToOpensslAlg(c.id), c.cipher);
        EXPECT_EQ(HmacAlgToOpensslAlg(c.id), c.md);
        EXPECT_EQ(GetAesAlgKeyLen(c.id), c.keyLen);
        EXPECT_EQ(GetHmacBufLen(c.id), c.hmacLen);
    }
    EXPECT_TRUE(log.Has("Cipher algorithm is not supported."));
    EXPECT_TRUE(log.Has("Hmac algorithm is not supported."));
}

// ---- AES-GCM ----

TEST(Gcm, MatchesAnIndependentSealAndRoundTrips)
{
    for (uint32_t alg = 0; alg <= 2; ++alg) {
        // GCM uses a 12-byte IV directly but hashes any other length into its starting counter, so
        // both sizes are needed to cover the two paths.
        for (size_t ivLen : {12u, 16u}) {
            // The lengths cover less than one 16-byte AES block, exactly one block, and many
            // blocks with a partial one at the end: 1000 is 62 blocks and 8 bytes.
            for (size_t len : {1u, 5u, 16u, 1000u}) {
                SCOPED_TRACE(::testing::Message() << "alg " << alg << " iv " << ivLen << " len " << len);
                Bytes key = Pattern(GetAesAlgKeyLen(alg), 1);
                Bytes iv = Pattern(ivLen, 2);
                Bytes plain = Pattern(len, 3);
                // sealed starts out empty because the UnAllocOutData functions allocate the output
                // themselves. The test then owns it and has to release it.
                ByteBuf k = View(key), v = View(iv), p = View(plain), sealed{};
                ASSERT_EQ(KESTREL_OK, EncryptWithUnAllocOutData(alg, &p, &sealed, &k, &v));
                ASSERT_EQ(sealed.len, len + 16);
                EXPECT_EQ(Bytes(sealed.data, sealed.data + sealed.len), ReferenceSeal(alg, key, iv, plain));
                ByteBuf opened{};
                ASSERT_EQ(KESTREL_OK, DecryptWithUnAllocOutData(alg, &sealed, &opened, &k, &v));
                EXPECT_EQ(Bytes(opened.data, opened.data + opened.len), plain);
                FreeBytes(&sealed);
                SecureFreeBytes(&opened);
            }
        }
    }
}

TEST(Gcm, CallerBuffersTakeExactlyTheStatedAmounts)
{
    Bytes key = Pattern(32, 1), iv = Pattern(12, 2), plain = Pattern(5, 3);
    // The store is larger than needed and filled with 0xEE so that a stray write shows. The view
    // offers 40 bytes; Encrypt lowers len to the 5 + 16 = 21 it used, and that len then tells
    // Decrypt where the message ends.
    Bytes sealedStore(40, 0xEE);
    ByteBuf k = View(key), v = View(iv), p = View(plain), sealed = View(sealedStore);
    ASSERT_EQ(KESTREL_OK, Encrypt(2, &p, &sealed, &k, &v));
    EXPECT_EQ(sealed.len, 21u);
    EXPECT_EQ(sealedStore[21], 0xEE);  // nothing written past the message

    // Room for the plain text alone is enough: 21 bytes of input less the 16-byte tag leave 5.
    Bytes plainStore(5, 0);
    ByteBuf opened = View(plainStore);
    ASSERT_EQ(KESTREL_OK, Decrypt(2, &sealed, &opened, &k, &v));
    EXPECT_EQ(opened.len, 5u);
    EXPECT_EQ(plainStore, plain);
}

// Every changed byte fails the tag twice (whole IV, then its first 12
// bytes), and the unauthenticated plain text written on the way is wiped.
TEST(Gcm, AnyAlteredByteFailsAndLeavesNoPlainText)
{
    LogCapture log;
    // The IV has 16 bytes so that its first 12 form a different IV and the second attempt really
    // is a separate one.
    Bytes key = Pattern(16, 1), iv = Pattern(16, 2), plain = Pattern(5, 3);
    ByteBuf k = View(key), v = View(iv), p = View(plain), sealed{};
    ASSERT_EQ(KESTREL_OK, EncryptWithUnAllocOutData(0, &p, &sealed, &k, &v));
    // sealed holds 21 bytes, so indexes 0 to 4 alter the cipher text and 5 to 20 the tag. The same
    // XOR at the end of the loop restores the byte, leaving one change at a time.
    for (uint32_t i = 0; i < sealed.len; ++i) {
        SCOPED_TRACE(i);
        sealed.data[i] ^= 0x01;
        // The 0xAA fill makes the wipe visible: a buffer that was merely left alone would not
        // compare equal to zeros.
        Bytes outStore(5, 0xAA);
        ByteBuf out = View(outStore);
        EXPECT_EQ(KESTREL_SEED_ERR_TAG, Decrypt(0, &sealed, &out, &k, &v));
        EXPECT_EQ(outStore, Bytes(5, 0));
        EXPECT_EQ(out.len, 5u);
        // The allocating variant must hand back an empty buffer on failure, so the caller has
        // nothing to release.
        ByteBuf alloc{};
        EXPECT_EQ(KESTREL_SEED_ERR_TAG, DecryptWithUnAllocOutData(0, &sealed, &alloc, &k, &v));
        EXPECT_EQ(alloc.data, nullptr);
        EXPECT_EQ(alloc.len, 0u);
        sealed.data[i] ^= 0x01;
    }
    EXPECT_TRUE(log.Has("Decryption failed. Try an earlier version format.", KESTREL_LOG_WARN));
    EXPECT_TRUE(log.Has("Decrypt data: Tag verify failed!"));
    FreeBytes(&sealed);
}

TEST(Gcm, AMessageSealedUnderTheFirst12IvBytesOpensOnTheRetry)
{
    LogCapture log;
    Bytes key = Pattern(24, 1), iv = Pattern(16, 2), plain = Pattern(40, 3);
    // The message is sealed with a 12-byte IV, while the decryption below is given all 16 bytes.
    // The first attempt fails on the tag, the retry with the shortened IV succeeds, and only the
    // warning tells the caller's log that it happened.
    Bytes sealedStore = ReferenceSeal(1, key, Bytes(iv.begin(), iv.begin() + 12), plain);
    ByteBuf k = View(key), v = View(iv), sealed = View(sealedStore), out{};
    ASSERT_EQ(KESTREL_OK, DecryptWithUnAllocOutData(1, &sealed, &out, &k, &v));
    EXPECT_EQ(Bytes(out.data, out.data + out.len), plain);
    SecureFreeBytes(&out);
    EXPECT_TRUE(log.Has("Decryption failed. Try an earlier version format.", KESTREL_LOG_WARN));
}

TEST(Gcm, RefusedArguments)
{
    Bytes key16 = Pattern(16, 1), key15 = Pattern(15, 1), key32 = Pattern(32, 1), iv = Pattern(12, 2);
    Bytes plain = Pattern(5, 3), sealed21 = ReferenceSeal(0, key16, iv, plain), sixteen(16, 1);
    Bytes outStore(64, 0);
    ByteBuf k16 = View(key16), k15 = View(key15), k32 = View(key32), v = View(iv), p = View(plain);
    ByteBuf s21 = View(sealed21), s16 = View(sixteen), out = View(outStore);
    ByteBuf empty{};
    // One byte less than the 5 + 16 = 21 that sealing needs; shortPlainOut is likewise one short
    // of the 5 plain bytes.
    ByteBuf shortOut{outStore.data(), 20};
    ByteBuf shortPlainOut{outStore.data(), 4};
    ByteBuf zeroLen{plain.data(), 0};
    // In 32 bits 0xFFFFFFF8 + 16 gives 8, which would seem to fit the 64-byte output. Only 5 bytes
    // really lie behind the pointer, so the length has to be refused before any data is read.
    ByteBuf huge{plain.data(), 0xFFFFFFF8u};  // len + 16 would wrap

    struct Case {
        const char *name;
        bool encrypt;
        uint32_t alg;
        const ByteBuf *in;
        ByteBuf *out;
        const ByteBuf *key;
        const ByteBuf *iv;
        int32_t code;
        const char *reason;
    };
    // Each row spoils one argument and leaves the others valid, so the logged reason can be tied
    // to it. Sixteen bytes of decrypt input are refused because they would be a tag with no cipher
    // text in front.
    const Case cases[] = {
        {"null in", true, 0, nullptr, &out, &k16, &v, 111, "InData is invalid."},
        {"empty in", true, 0, &zeroLen, &out, &k16, &v, 111, "InData is invalid."},
        {"wrapping length", true, 0, &huge, &out, &k16, &v, 111, "InData is invalid."},
        {"null out", true, 0, &p, nullptr, &k16, &v, 111, "OutData is invalid."},
        {"short out", true, 0, &p, &shortOut, &k16, &v, 111, "OutData is invalid."},
        {"null key", true, 0, &p, &out, nullptr, &v, 111, "Key is invalid."},
        {"short key", true, 0, &p, &out, &k15, &v, 111, "Key is invalid."},
        {"long key", true, 0, &p, &out, &k32, &v, 111, "Key is invalid."},
        {"empty iv", true, 0, &p, &out, &k16, &empty, 111, "Iv is invalid."},
        {"unknown cipher", true, 3, &p, &out, &k16, &v, 153, "Invalid encryptAlgorithmId."},
        {"decrypt short out", false, 0, &s21, &shortPlainOut, &k16, &v, 111, "OutData is invalid."},
        {"decrypt short key", false, 0, &s21, &out, &k15, &v, 111, "Key is invalid."},
        {"decrypt 16 bytes", false, 0, &s16, &out, &k16, &v, 111, "In data is invalid."},
        {"decrypt unknown cipher", false, 5, &s21, &out, &k16, &v, 153, "Invalid encryptAlgorithmId."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const int32_t got =
            c.encrypt ? Encrypt(c.alg, c.in, c.out, c.key, c.iv) : Decrypt(c.alg, c.in, c.out, c.key, c.iv);
        EXPECT_EQ(got, c.code);
        EXPECT_TRUE(log.Has(c.reason)) << log.All().size();
        // The general line is not expected for the 16-byte decrypt input, nor for unknown ciphers,
        // which return 153.
        if (c.code == 111 && std::strcmp(c.reason, "In data is invalid.") != 0) {
            EXPECT_TRUE(log.Has(c.encrypt ? "Encryption param is invalid." : "Decryption param is invalid."));
        }
    }

    LogCapture log;
    ByteBuf alloc{};
    // With 16 bytes of input the plain text would have length 0, and the allocating variant
    // reports this as a failed allocation while still returning 111.
    EXPECT_EQ(111, DecryptWithUnAllocOutData(0, &s16, &alloc, &k16, &v));
    EXPECT_TRUE(log.Has("Failed to allocate memory for dec output data."));
    EXPECT_EQ(111, DecryptWithUnAllocOutData(0, nullptr, &alloc, &k16, &v));
    // For the same null input, encryption returns KESTREL_ERR_ALLOC where decryption returns 111,
    // so callers cannot treat the two codes alike.
    EXPECT_EQ(KESTREL_ERR_ALLOC, EncryptWithUnAllocOutData(0, nullptr, &alloc, &k16, &v));
    EXPECT_EQ(111, EncryptWithUnAllocOutData(0, &p, &alloc, &k15, &v));
    EXPECT_EQ(alloc.data, nullptr);
    // An output that already has a data pointer is refused, so a buffer the caller still holds is
    // not replaced.
    ByteBuf occupied = View(outStore);
    EXPECT_EQ(KESTREL_ERR_ALLOC, EncryptWithUnAllocOutData(0, &p, &occupied, &k16, &v));
}

// ---- negotiation ----

TEST(NegotInfoCheck, BoundsAndOrderOfTheChecks)
{
    struct Case {
        uint32_t iter, derive, enc, hmac;
        int32_t code;
    };
    // Both ends of the iteration range, 10000 and 10000000, are accepted. Rows with two faults fix
    // the order: 9999 with derive id 3 gives 166, so the HMAC ids come before the count, and 1
    // with cipher id 3 gives 168, so the count comes before the cipher.
    const Case cases[] = {
        {10000, 0, 0, 0, 0},      {10000000, 2, 2, 2, 0}, {9999, 0, 0, 0, 168},
        {10000001, 0, 0, 0, 168}, {10000, 3, 0, 0, 166},  {10000, 0, 0, 3, 166},
        {9999, 3, 0, 0, 166},     {10000, 0, 3, 0, 153},  {1, 0, 3, 0, 168},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.iter << "/" << c.derive << "/" << c.enc << "/" << c.hmac);
        NegotInfo info{c.iter, c.derive, c.enc, c.hmac, {}};
        EXPECT_EQ(CheckNegotInfo(&info), c.code);
    }
    LogCapture log;
    EXPECT_EQ(111, CheckNegotInfo(nullptr));
    NegotInfo bad{9999, 3, 0, 0, {}};
    EXPECT_EQ(166, CheckNegotInfo(&bad));
    EXPECT_TRUE(log.Has("The negot info is null."));
    EXPECT_TRUE(log.Has("Check negotInfo failed: the hmacAlgId is invalid (deriveHmacAlgId = 3, hmacAlgId = 0)."));
}

// ---- token and key derivation ----

struct Derivation {
    // Reference fills these by position, so their order must match its return statement.
    Bytes clientToken, serverToken, keyBlock;
};

// The salt is the XOR of the first 16 bytes of both random numbers, so each needs at least 16.
// With first bytes 10 and 90 the salt starts with 80. The password and salt give the 32-byte mk,
// which keys the HMAC over each whole random number and is also the password of the second
// derivation.
Derivation Reference(const NegotInfo &n, const Bytes &client, const Bytes &server, const std::string &psk)
{
    Bytes salt(16);
    for (int i = 0; i < 16; ++i) {
        salt[i] = client[i] ^ server[i];
    }
    Bytes mk = ReferencePbkdf2(Bytes(psk.begin(), psk.end()), salt, n.deriveKeyIterNum, n.deriveHmacAlgId, 32);
    return {ReferenceHmac(n.hmacAlgId, mk, client), ReferenceHmac(n.hmacAlgId, mk, server),
            ReferencePbkdf2(mk, salt, n.deriveKeyIterNum, n.deriveHmacAlgId, GetAesAlgKeyLen(n.encAlgId) + 16)};
}

// Copies exactly len bytes, so a wrong length set by the code under test shows up as a mismatch
// too.
Bytes Take(const ByteBuf &b)
{
    return Bytes(b.data, b.data + b.len);
}

TEST(AuthDerivation, MatchesTheIndependentComputation)
{
    // The last row uses different ids for derivation, cipher and HMAC, so mixing up the fields
    // would change the result. The count 10001 shows that the negotiated number is used and not a
    // fixed 10000.
    const NegotInfo cases[] = {{10000, 0, 0, 0, {}}, {10000, 1, 1, 1, {}}, {10001, 2, 2, 2, {}}, {10000, 0, 2, 1, {}}};
    std::string psk = "a shared secret";
    // The random numbers differ in length and exceed 16 bytes, which separates the tokens,
    // covering all bytes, from the salt, which takes only the first 16.
    Bytes client = Pattern(32, 10), server = Pattern(20, 90);
    for (auto negot : cases) {
        SCOPED_TRACE(::testing::Message() << negot.deriveHmacAlgId << "/" << negot.encAlgId << "/" << negot.hmacAlgId);
        ByteBuf c = View(client), s = View(server);
        CalParam param{&c, &s, &negot, psk.data()};
        ByteBuf ct{}, st{}, kb{};
        ASSERT_EQ(KESTREL_OK, CalcAuthData(&param, &ct, &st, &kb));
        const Derivation want = Reference(negot, client, server, psk);
        EXPECT_EQ(Take(ct), want.clientToken);
        EXPECT_EQ(Take(st), want.serverToken);
        EXPECT_EQ(Take(kb), want.keyBlock);
        EXPECT_EQ(ct.len, GetHmacBufLen(negot.hmacAlgId));
        EXPECT_EQ(kb.len, GetAesAlgKeyLen(negot.encAlgId) + 16);

        // Swapped random numbers swap the tokens; salt, mk and block stay.
        CalParam swapped{&s, &c, &negot, psk.data()};
        ByteBuf ct2{}, st2{}, kb2{};
        ASSERT_EQ(KESTREL_OK, CalcAuthData(&swapped, &ct2, &st2, &kb2));
        EXPECT_EQ(Take(ct2), want.serverToken);
        EXPECT_EQ(Take(st2), want.clientToken);
        EXPECT_EQ(Take(kb2), want.keyBlock);
        for (ByteBuf *b : {&ct, &st, &kb, &ct2, &st2, &kb2}) {
            SecureFreeBytes(b);
        }
    }
}

TEST(AuthDerivation, LargerCallerBuffersReceiveTheExactLengths)
{
    NegotInfo negot{10000, 0, 2, 1, {}};
    // 16 bytes is the shortest random number accepted; the refusal test below shows 15 failing.
    // The 80-byte outputs exceed the 48 bytes needed for each token (SHA-384) and for the key
    // block (32 + 16).
    Bytes client = Pattern(16, 1), server = Pattern(16, 2), ctS(80), stS(80), kbS(80);
    std::string psk = "k";
    ByteBuf c = View(client), s = View(server), ct = View(ctS), st = View(stS), kb = View(kbS);
    CalParam param{&c, &s, &negot, psk.data()};
    ASSERT_EQ(KESTREL_OK, GenTokenAndKey(&param, &ct, &st, &kb));
    EXPECT_EQ(ct.len, 48u);
    EXPECT_EQ(st.len, 48u);
    EXPECT_EQ(kb.len, 48u);
    EXPECT_EQ(Take(kb), Reference(negot, client, server, psk).keyBlock);
}

TEST(AuthDerivation, RefusedInputsAndOutputs)
{
    NegotInfo good{10000, 0, 0, 0, {}}, badEnc{10000, 0, 3, 0, {}}, badHmac{10000, 0, 0, 3, {}};
    // With all ids 0, a token takes 32 bytes and the key block 16 + 16 = 32, so o32 fits exactly
    // and o31 is one byte short.
    Bytes r16 = Pattern(16, 1), r15 = Pattern(15, 1), o32(32), o31(31);
    std::string psk = "k";
    ByteBuf rr = View(r16), rs = View(r15), none{};
    CalParam ok{&rr, &rr, &good, psk.data()};
    const CalParam params[] = {
        {nullptr, &rr, &good, psk.data()}, {&none, &rr, &good, psk.data()}, {&rr, &rr, nullptr, psk.data()},
        {&rs, &rs, &good, psk.data()},     {&rr, &rs, &good, psk.data()},   {&rr, &rr, &badEnc, psk.data()},
        {&rr, &rr, &badHmac, psk.data()},  {&rr, &rr, &good, nullptr},
    };
    // Matched to params by index, so the two arrays must change together. The texts are compared
    // whole, letter for letter, with what is logged.
    const char *reasons[] = {"CalParam is invalid.",
                             "CalParam is invalid.",
                             "CalParam is invalid.",
                             "RandNum len invalid.",
                             "RandNum len invalid.",
                             "Encryption algorithm does not support.",
                             "Hmac algorithm does not support.",
                             "Psk is invlaid."};
    for (size_t i = 0; i < std::size(params); ++i) {
        SCOPED_TRACE(reasons[i]);
        LogCapture log;
        ByteBuf a = View(o32), b = View(o32), k = View(o32);
        EXPECT_EQ(111, GenTokenAndKey(&params[i], &a, &b, &k));
        // The full list is compared, so order and number of lines count: the specific reason
        // first, then the two general lines, which follow for every row, including a missing psk.
        EXPECT_EQ(log.All(), (std::vector<std::string>{reasons[i], "RandNum is invalid.",
                                                       "Check param is invalid when generate token and key."}));
        ByteBuf x{}, y{}, z{};
        EXPECT_EQ(111, CalcAuthData(&params[i], &x, &y, &z));
        EXPECT_TRUE(x.data == nullptr && y.data == nullptr && z.data == nullptr);
    }
    EXPECT_EQ(111, GenTokenAndKey(nullptr, nullptr, nullptr, nullptr));

    // Outputs: missing, empty or shorter than what would be written.
    ByteBuf full = View(o32), shortBuf = View(o31);
    ByteBuf *outs[][3] = {{nullptr, &full, &full},   {&full, &none, &full},     {&full, &full, nullptr},
                          {&shortBuf, &full, &full}, {&full, &shortBuf, &full}, {&full, &full, &shortBuf}};
    for (auto &o : outs) {
        LogCapture log;
        // The buffers are copied for each row so that a changed len cannot leak into later rows,
        // which share full, none and shortBuf.
        ByteBuf a = o[0] ? *o[0] : ByteBuf{}, b = o[1] ? *o[1] : ByteBuf{}, k = o[2] ? *o[2] : ByteBuf{};
        EXPECT_EQ(111, GenTokenAndKey(&ok, o[0] ? &a : nullptr, o[1] ? &b : nullptr, o[2] ? &k : nullptr));
        // The inputs are valid here, so the general line stands alone, without a reason in front
        // of it.
        EXPECT_EQ(log.All(), std::vector<std::string>{"Check param is invalid when generate token and key."});
    }

    // An iteration count PBKDF2 refuses surfaces as its derivation failure.
    NegotInfo zeroIter{0, 0, 0, 0, {}};
    // The range rule of CheckNegotInfo plays no part in this call: a count of 0 passes the
    // argument checks and gets as far as the first derivation, the one that makes mk.
    CalParam z{&rr, &rr, &zeroIter, psk.data()};
    ByteBuf a = View(o32), b = View(o32), k = View(o32);
    LogCapture log;
    EXPECT_EQ(KESTREL_SEED_ERR_PBKDF2, GenTokenAndKey(&z, &a, &b, &k));
    EXPECT_TRUE(log.Has("Derive mk failed."));
}

}  // namespace
