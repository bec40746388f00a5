// Stored keystores and cipher files stay readable: a keystore pair and a
// cipher file made by an earlier build are checked in under
// tests/data/keystore_golden with the master key they hold, and must still
// open and decrypt. A change that breaks either format fails here.
//
// To make them again (only for a deliberate format change, with a new
// format version): KESTREL_WRITE_GOLDEN=<dir> keymgmt_golden_test.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keymgmt/keymgmt_fixture.h"
#include "keymgmt/tresor_interface.h"
#include "kestrel/util.h"

namespace {

using kestrel::keymgmt::test::KsfPair;
using kestrel::keymgmt::test::OpenedKeystore;
using kestrel::keymgmt::test::ReadAll;
using kestrel::keymgmt::test::WriteAll;
using kestrel::testing::TempDir;

const std::string kGoldenDir = std::string(KESTREL_TEST_DATA_DIR) + "/keystore_golden";
constexpr uint32_t kDomain = 10;
constexpr uint32_t kKeyId = 10;
constexpr char kPlain[] = "kestrel golden secret: the formats of version 1";

std::vector<uint8_t> MasterKey()
{
    std::vector<uint8_t> k(32);
    for (size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return k;
}

std::vector<uint8_t> PlainBytes()
{
    return {kPlain, kPlain + sizeof kPlain - 1};
}

TEST(Golden, WriteWhenAsked)
{
    const char *out = std::getenv("KESTREL_WRITE_GOLDEN");
    if (out == nullptr) {
        GTEST_SKIP() << "set KESTREL_WRITE_GOLDEN to a directory to write the golden files";
    }
    const KsfPair pair(out);
    OpenedKeystore ks{pair};
    ASSERT_EQ(ks.code(), 0u);
    ASSERT_EQ(AddDomain(kDomain, 1, 32, 180), 0u);
    const auto key = MasterKey();
    ASSERT_EQ(TresorRegisterMkEx(kDomain, kKeyId, key.data(), 32), TRESOR_OK);
    ASSERT_EQ(TresorActivateMk(kDomain, kKeyId), TRESOR_OK);
    auto plain = PlainBytes();
    const ByteBuf in{plain.data(), static_cast<uint32_t>(plain.size())};
    ByteBuf cipher{};
    ASSERT_EQ(TresorEncryptData(kDomain, 9, &in, &cipher), 0);
    WriteAll(std::string(out) + "/secret.enc", {cipher.data, cipher.data + cipher.len});
    SecureFreeBytes(&cipher);
}

TEST(Golden, StoredKeystoreOpensAndStoredCipherFileDecrypts)
{
    TempDir dir;
    for (const char *name : {"data.ks", "data_back.ks", "secret.enc"}) {
        std::filesystem::copy_file(kGoldenDir + "/" + name, dir / name);
    }
    const auto mainBefore = ReadAll(dir / "data.ks");
    ASSERT_FALSE(mainBefore.empty());
    std::vector<uint8_t> out(256);
    uint32_t len = static_cast<uint32_t>(out.size());
    ASSERT_EQ(DecryptData(dir.path().c_str(), (dir / "secret.enc").c_str(), out.data(), &len), 0);
    out.resize(len);
    EXPECT_EQ(out, PlainBytes());
    // Opening an in-step pair writes nothing.
    EXPECT_EQ(ReadAll(dir / "data.ks"), mainBefore);
    EXPECT_EQ(ReadAll(dir / "data_back.ks"), mainBefore);
}

TEST(Golden, StoredCipherFileDecryptsWithTheMasterKeyAlone)
{
    TempDir dir;
    OpenedKeystore ks{KsfPair(dir.path())};
    ASSERT_EQ(ks.code(), 0u);
    ASSERT_EQ(AddDomain(kDomain, 1, 32, 180), 0u);
    const auto key = MasterKey();
    ASSERT_EQ(TresorRegisterMkEx(kDomain, kKeyId, key.data(), 32), TRESOR_OK);
    ASSERT_EQ(TresorActivateMk(kDomain, kKeyId), TRESOR_OK);
    auto cipher = ReadAll(kGoldenDir + "/secret.enc");
    std::vector<uint8_t> out(256);
    uint32_t len = static_cast<uint32_t>(out.size());
    ASSERT_EQ(TresorDecryptData(1004, cipher.data(), static_cast<uint32_t>(cipher.size()), out.data(), &len), 0u);
    out.resize(len);
    EXPECT_EQ(out, PlainBytes());
    mkDbInfo info{};
    const ByteBuf c{cipher.data(), static_cast<uint32_t>(cipher.size())};
    ASSERT_EQ(GetMkInfoFromCipherText(&c, &info), 0u);
    EXPECT_EQ(info.domainId, kDomain);
    EXPECT_EQ(info.keyId, kKeyId);
}

}  // namespace
