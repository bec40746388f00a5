// The single-instance adapter: opening (and the file modes it sets), the
// domain-id rule, making sure a domain has a key, removal, the 268 mapping,
// the buffer encryption and the random-number proof.

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "keymgmt/keymgmt_fixture.h"
#include "support/log_capture.h"
#include "keymgmt/tresor_interface.h"
#include "kestrel/util.h"

namespace {

using kestrel::keymgmt::test::Exists;
using kestrel::keymgmt::test::KsfPair;
using kestrel::keymgmt::test::ModeOf;
using kestrel::keymgmt::test::OpenedKeystore;
using kestrel::keymgmt::test::WriteAll;
using kestrel::testing::LogCapture;
using kestrel::testing::TempDir;

// Runs the adapter's calls on real keystore pairs, each test in its own temporary directory, and
// checks result codes together with the log text. Encryption needs a domain that is registered and
// holds an active key, so the tests that encrypt let CreateMkForDomain bring the domain to that
// state first. Registrations last for one opening while keys stay in the files, which the removal
// test uses by opening the same pair twice.
constexpr uint32_t kData = KESTREL_KEYMGMT_DATA_DOMAIN;

TEST(Adapter, InitTresorRefusalsAndFileModes)
{
    {
        LogCapture log;
        EXPECT_EQ(InitTresor(nullptr), KESTREL_KEYMGMT_ERR_NAME);
        EXPECT_TRUE(log.HasSubstring("Initialize tresor failed because invalid filename"));
    }
    TempDir dir;
    const KsfPair pair(dir.path());
    // No backup path: the component refuses, and only the main file's mode
    // is set.
    WriteAll(pair.main, {1});
    ::chmod(pair.main.c_str(), 0644);
    const KsfNameRecord noBackup{pair.main.c_str(), nullptr, nullptr};
    EXPECT_EQ(InitTresor(&noBackup), TRESOR_ERR_PARAM);
    EXPECT_EQ(ModeOf(pair.main), 0600u);
    EXPECT_FALSE(Exists(pair.backup));
    // A link in the main file's place is neither opened nor followed by the
    // mode change.
    WriteAll(dir / "target", {1, 2});
    ::chmod((dir / "target").c_str(), 0644);
    ::unlink(pair.main.c_str());
    ASSERT_EQ(::symlink((dir / "target").c_str(), pair.main.c_str()), 0);
    {
        LogCapture log;
        const KsfNameRecord rec = pair.Record();
        EXPECT_EQ(InitTresor(&rec), TRESOR_ERR_NO_VALID_COPY);
        EXPECT_TRUE(log.HasSubstring("Chmod storeFilea fail"));
    }
    EXPECT_EQ(ModeOf(dir / "target"), 0644u);
    EXPECT_FALSE(Exists(pair.backup));
}

TEST(Adapter, AddDomainRelatedBoundsTheIdsOfType1)
{
    TempDir dir;
    OpenedKeystore ks{KsfPair(dir.path())};
    ASSERT_EQ(ks.code(), 0u);
    struct Case {
        uint32_t id;
        uint8_t type;
        uint64_t result;
    };
    const Case cases[] = {{1, 1, 1}, {1001, 1, 1}, {2, 1, 0}, {1000, 1, 0}, {1, 0, 0}, {5000, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        LogCapture log;
        EXPECT_EQ(AddDomainRelated(c.id, c.type, 112, 1048576), c.result);
        EXPECT_EQ(DomainIsExist(c.id), c.result == 0);
        EXPECT_EQ(log.HasSubstring("DomainId [" + std::to_string(c.id) + "] is invalid."), c.result != 0);
    }
    LogCapture log;
    EXPECT_NE(AddDomain(2, 1, 112, 1), 0u);
    EXPECT_TRUE(log.HasSubstring("Tresor add domain failed, TRESOR errorCode = 281."));
    EXPECT_NE(AddDomain(3, 1, 8, 1), 0u);
    EXPECT_TRUE(log.HasSubstring("Tresor add domain keyType failed, TRESOR errorCode = 284."));
}

TEST(Adapter, CreateMkForDomainRegistersAndCreatesOnlyWhenNeeded)
{
    TempDir dir;
    OpenedKeystore ks{KsfPair(dir.path())};
    ASSERT_EQ(ks.code(), 0u);
    EXPECT_FALSE(DomainIsExist(42));
    {
        LogCapture log;
        EXPECT_EQ(CreateMkForDomain(42), 0);
        EXPECT_TRUE(log.HasSubstring("There is no mk in the current domain(42), res = 268."));
    }
    EXPECT_TRUE(DomainIsExist(42));
    uint32_t id = 0;
    ASSERT_EQ(GetMaxKeyId(42, &id), 0u);
    EXPECT_EQ(id, 1u);
    // Active: it encrypts.
    const uint8_t b[4] = {1, 2, 3, 4};
    const ByteBuf plain{const_cast<uint8_t *>(b), 4};
    ByteBuf cipher{};
    ASSERT_EQ(TresorEncryptData(42, 9, &plain, &cipher), 0);
    SecureFreeBytes(&cipher);
    LogCapture log;
    EXPECT_EQ(CreateMkForDomain(42), 0);
    EXPECT_TRUE(log.HasSubstring("The mk is exist in the current domain(42)."));
    ASSERT_EQ(GetMaxKeyId(42, &id), 0u);
    EXPECT_EQ(id, 1u);
}

TEST(Adapter, RemoveMkRegistersTheDomainFirst)
{
    TempDir dir;
    const KsfPair pair(dir.path());
    {
        OpenedKeystore ks{pair};
        ASSERT_EQ(CreateMkForDomain(1), 0);
        ASSERT_EQ(CreateMkForDomain(7), 0);
    }
    OpenedKeystore ks{pair};
    // Domain 1 is not registered in this opening, and type 1 refuses id 1:
    // no key is touched.
    EXPECT_EQ(RemoveMk(1, 1), 1u);
    ASSERT_EQ(AddDomainRelated(1, 0, 112, 1048576), 0u);
    uint32_t id = 0;
    ASSERT_EQ(GetMaxKeyId(1, &id), 0u);
    EXPECT_EQ(id, 1u);
    // An active key is set inactive, then removed.
    EXPECT_EQ(RemoveMk(7, 1), 0u);
    EXPECT_TRUE(DomainIsExist(7));
    id = 99;
    EXPECT_EQ(GetMaxKeyId(7, &id), 0u);
    EXPECT_EQ(id, 99u);  // 268 mapped to 0, id untouched
    LogCapture log;
    EXPECT_EQ(RemoveMk(7, 1), TRESOR_ERR_KEY_UNKNOWN);
    EXPECT_TRUE(log.HasSubstring("Tresor set mk status: INACTIVE failed, Tresor errorCode = 269"));
}

TEST(Adapter, TresorEncryptDataLeavesTheOutputEmptyOnFailure)
{
    TempDir dir;
    OpenedKeystore ks{KsfPair(dir.path())};
    const uint8_t b[4] = {1, 2, 3, 4};
    const ByteBuf plain{const_cast<uint8_t *>(b), 4};
    ByteBuf cipher{};
    {
        LogCapture log;
        EXPECT_EQ(TresorEncryptData(kData, 9, &plain, &cipher), KESTREL_KEYMGMT_ERR_ENCRYPT);
        EXPECT_TRUE(log.HasSubstring("Tresor encrypt data failed, errorCode = 267"));
        EXPECT_EQ(cipher.data, nullptr);
        EXPECT_EQ(cipher.len, 0u);
    }
    ASSERT_EQ(CreateMkForDomain(kData), 0);
    uint8_t other = 0;
    ByteBuf occupied{&other, 1};
    EXPECT_EQ(TresorEncryptData(kData, 9, &plain, &occupied), KESTREL_ERR_ALLOC);
    EXPECT_EQ(occupied.data, &other);
    ASSERT_EQ(TresorEncryptData(kData, 9, &plain, &cipher), 0);
    EXPECT_EQ(cipher.len, 84u);
    uint8_t out[4] = {};
    uint32_t len = 4;
    EXPECT_EQ(TresorDecryptData(1004, cipher.data, cipher.len, out, &len), 0u);
    EXPECT_EQ(0, std::memcmp(out, b, 4));
    SecureFreeBytes(&cipher);
}

TEST(Adapter, DecryptAndCheckRandNum)
{
    TempDir dir;
    OpenedKeystore ks{KsfPair(dir.path())};
    ASSERT_EQ(CreateMkForDomain(kData), 0);
    uint8_t rnd[16];
    for (int i = 0; i < 16; ++i) {
        rnd[i] = static_cast<uint8_t>(i * 13);
    }
    ByteBuf randNum{rnd, 16};
    ByteBuf enc{};
    ASSERT_EQ(TresorEncryptData(kData, 9, &randNum, &enc), 0);
    mkDbInfo info{};
    ASSERT_EQ(GetMkInfoFromCipherText(&enc, &info), 0u);
    EXPECT_EQ(info.domainId, kData);
    EXPECT_EQ(info.keyId, 1u);
    EXPECT_EQ(DecryptAndCheckRandNum(&info, &randNum, &enc), 0u);

    uint8_t otherBytes[16];
    std::memcpy(otherBytes, rnd, 16);
    otherBytes[3] ^= 1;
    ByteBuf other{otherBytes, 16};
    ByteBuf shorter{rnd, 15};
    ByteBuf empty{rnd, 0};
    mkDbInfo wrongDomain = info;
    wrongDomain.domainId = 11;
    mkDbInfo wrongKey = info;
    wrongKey.keyId = 2;
    mkDbInfo wrongHash = info;
    wrongHash.mkHash[7] ^= 1;
    struct Case {
        const char *name;
        const mkDbInfo *info;
        const ByteBuf *rand;
        const ByteBuf *enc;
        const char *message;
        bool decrypted;
    };
    const Case cases[] = {
        {"no record", nullptr, &randNum, &enc, "because invalid param", false},
        {"empty random number", &info, &empty, &enc, "because invalid param", false},
        {"another domain", &wrongDomain, &randNum, &enc, "The domainId in CipherHeader is different", false},
        {"another key id", &wrongKey, &randNum, &enc, "The keyId in CipherHeader is different", false},
        {"another key hash", &wrongHash, &randNum, &enc, "The mkHash in CipherHeader is different", false},
        {"other bytes", &info, &other, &enc, "The encRandNum after decryption is inconsistent", true},
        {"other length", &info, &shorter, &enc, "The encRandNumLen after decryption is inconsistent", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(DecryptAndCheckRandNum(c.info, c.rand, c.enc), KESTREL_ERR_INVALID);
        EXPECT_TRUE(log.HasSubstring(c.message)) << log.Text();
        EXPECT_EQ(log.HasSubstring("Tresor decrypt encRandNum success."), c.decrypted);
    }
    uint8_t junk[70] = {};
    ByteBuf bad{junk, sizeof junk};
    LogCapture log;
    EXPECT_EQ(DecryptAndCheckRandNum(&info, &randNum, &bad), TRESOR_ERR_CIPHER_FORMAT);
    EXPECT_TRUE(log.HasSubstring("Get mkInfo from encRandNum failed."));
    SecureFreeBytes(&enc);
}

}  // namespace
