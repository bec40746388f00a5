// Cipher texts of algorithm 9: the header fields the adapter relies on,
// every kind of tampering refused before a byte reaches the caller, a
// cipher text made in one keystore decrypting in another that holds the
// same key, and the length limits.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tresor/internal.h"
#include "tresor/tresor_fixture.h"

namespace {

using namespace tresor_test;

constexpr uint32_t kDomain = 10;

// The steps build on one another: the keystore is opened, the domain added, then the key imported
// as the active one with id 10. The tests encrypt with that key.
class CipherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Open(pair_), TRESOR_OK);
        ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
        ASSERT_EQ(ImportActive(kDomain, 10, Key(10)), TRESOR_OK);
    }
    // Runs even when SetUp stopped halfway, so the result is ignored.
    void TearDown() override { (void)VigilFinalizeEx(); }
    Pair pair_;
};

TEST_F(CipherTest, HeaderNamesDomainKeyAndKeyCheckValue)
{
    TresorResult r = 0;
    const std::vector<uint8_t> plain(100, 0x5A);
    const auto cipher = Encrypt(kDomain, plain, &r);
    ASSERT_EQ(r, TRESOR_OK);
    // A cipher text is 80 bytes longer than its plain text, here 100 + 80.
    ASSERT_EQ(cipher.size(), 180u);
    uint8_t header[TRESOR_CIPHER_HEADER_LEN] = {};
    ASSERT_EQ(VestaGetCipherHeaderEx(cipher.data(), 180, header), TRESOR_OK);
    EXPECT_EQ(tresor::GetU32(header + 8), kDomain);
    EXPECT_EQ(tresor::GetU32(header + 12), 10u);
    std::array<uint8_t, 8> kcv{};
    ASSERT_TRUE(tresor::KeyCheckValue(Key(10), kcv));
    // Bytes 20 to 27 must equal the check value computed directly from the key bytes.
    EXPECT_EQ(0, std::memcmp(header + 20, kcv.data(), 8));
    // Two encryptions of one text differ (fresh nonce and salt).
    const auto again = Encrypt(kDomain, plain, &r);
    EXPECT_NE(cipher, again);
    EXPECT_EQ(Decrypt(cipher, &r), plain);
}

TEST_F(CipherTest, TamperingIsRefusedAndTheOutputStaysUntouched)
{
    TresorResult r = 0;
    const std::vector<uint8_t> plain(48, 0x33);
    const auto good = Encrypt(kDomain, plain, &r);
    ASSERT_EQ(r, TRESOR_OK);
    struct Case {
        const char *field;
        size_t at;
        TresorResult code;
    };
    // Each offset lies inside the named field, and the expected code tells which check notices the
    // change. Nonce, salt, body and tag are caught by authentication; the other fields have checks
    // of their own.
    const Case cases[] = {
        {"magic", 0, TRESOR_ERR_CIPHER_FORMAT},
        {"version", 4, TRESOR_ERR_CIPHER_FORMAT},
        {"algorithm", 5, TRESOR_ERR_ALGORITHM},
        {"domain id", 8, TRESOR_ERR_KEY_UNKNOWN},
        {"key id", 12, TRESOR_ERR_KEY_UNKNOWN},
        {"plain length", 16, TRESOR_ERR_CIPHER_FORMAT},
        {"key check value", 23, TRESOR_ERR_KEY_CHECK},
        {"nonce", 30, TRESOR_ERR_AUTH},
        {"salt", 50, TRESOR_ERR_AUTH},
        {"reserved", 60, TRESOR_ERR_CIPHER_FORMAT},
        {"body", 64, TRESOR_ERR_AUTH},
        {"tag", good.size() - 1, TRESOR_ERR_AUTH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        auto bad = good;
        // Flips a single bit in a fresh copy, so each row has just one altered field.
        bad[c.at] ^= 0x04;
        std::vector<uint8_t> out(64, 0xEE);
        // The length goes in as the capacity. 64 is enough for the 48 plain bytes, so a small
        // buffer cannot be the reason for the refusal.
        uint32_t len = 64;
        EXPECT_EQ(VestaDecryptEx(kDomain, bad.data(), static_cast<uint32_t>(bad.size()), out.data(), &len), c.code);
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
        EXPECT_EQ(len, 64u);
    }
    // Nothing at all, one byte less than the 64-byte header, one less than the 80 bytes of an
    // empty text, and one less than the full cipher text.
    for (size_t cut : {size_t{0}, size_t{63}, size_t{79}, good.size() - 1}) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> out(64);
        uint32_t len = 64;
        EXPECT_EQ(VestaDecryptEx(kDomain, good.data(), static_cast<uint32_t>(cut), out.data(), &len),
                  TRESOR_ERR_CIPHER_FORMAT);
    }
}

TEST_F(CipherTest, AnotherKeystoreWithTheSameKeyDecryptsWhateverDomainIsPassed)
{
    TresorResult r = 0;
    const std::vector<uint8_t> plain = {'p', 's', 'k'};
    const auto cipher = Encrypt(kDomain, plain, &r);
    ASSERT_EQ(r, TRESOR_OK);
    // The first keystore is closed before another is opened, so the cipher text is all that
    // carries over.
    ASSERT_EQ(VigilFinalizeEx(), TRESOR_OK);
    // The same key bytes at the same domain and id in a fresh keystore.
    Pair other;
    ASSERT_EQ(Open(other), TRESOR_OK);
    ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
    ASSERT_EQ(ImportActive(kDomain, 10, Key(10)), TRESOR_OK);
    std::vector<uint8_t> out(8);
    uint32_t len = 8;
    // Domain 1004 was not added here; the key is found through the domain and key id in the
    // header.
    ASSERT_EQ(VestaDecryptEx(1004, cipher.data(), static_cast<uint32_t>(cipher.size()), out.data(), &len), TRESOR_OK);
    // len came back as the plain length, 3, and the spare bytes are cut off before comparing.
    out.resize(len);
    EXPECT_EQ(out, plain);
    ASSERT_EQ(VigilFinalizeEx(), TRESOR_OK);
    // Other bytes at the same id: the key check value tells them apart.
    Pair third;
    ASSERT_EQ(Open(third), TRESOR_OK);
    ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
    // The id is again 10 but the bytes are those of Key(11), so the key is found and then fails
    // its check value.
    ASSERT_EQ(ImportActive(kDomain, 10, Key(11)), TRESOR_OK);
    (void)Decrypt(cipher, &r);
    EXPECT_EQ(r, TRESOR_ERR_KEY_CHECK);
}

TEST_F(CipherTest, LengthLimits)
{
    uint32_t len = 0;
    // Adding the 80 bytes lands exactly on the largest 32-bit value; one byte more would wrap.
    EXPECT_EQ(VestaGetCipherDataLenEx(UINT32_MAX - 80, &len), TRESOR_OK);
    EXPECT_EQ(len, UINT32_MAX);
    EXPECT_EQ(VestaGetCipherDataLenEx(UINT32_MAX - 79, &len), TRESOR_ERR_TOO_LONG);
    const std::vector<uint8_t> plain(10, 1);
    // Ten plain bytes need 90, so this is one short.
    std::vector<uint8_t> cipher(89);
    len = 89;
    EXPECT_EQ(VestaEncryptEx(kDomain, 9, plain.data(), 10, cipher.data(), &len), TRESOR_ERR_BUFFER_SMALL);
    len = 90;
    cipher.resize(90);
    // The buffer is now large enough, which leaves the algorithm number as the only thing to
    // refuse.
    EXPECT_EQ(VestaEncryptEx(kDomain, 8, plain.data(), 10, cipher.data(), &len), TRESOR_ERR_ALGORITHM);
    EXPECT_EQ(VestaEncryptEx(kDomain, 9, plain.data(), 10, cipher.data(), &len), TRESOR_OK);
    // One byte short of the ten plain bytes.
    std::vector<uint8_t> out(9);
    uint32_t outLen = 9;
    EXPECT_EQ(VestaDecryptEx(kDomain, cipher.data(), 90, out.data(), &outLen), TRESOR_ERR_BUFFER_SMALL);
}

}  // namespace
