// The development PKI's own faults that the suites built on it would not
// show: a key of the wrong size still passes most policy checks, and a
// certificate that quietly turns self-signed still parses.
#include "devpki/devpki.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "support/temp_dir.h"

namespace {

using kestrel::devpki::CertOptions;
using kestrel::devpki::GenerateKey;
using kestrel::devpki::IssueCert;
using kestrel::devpki::KeyKind;

// Odd sizes take their own path (OpenSSL's generator rounds them down).
TEST(DevPki, RsaKeysHaveExactlyTheBitsAskedForAndAreConsistent)
{
    for (int bits : {1024, 1025, 1535}) {
        SCOPED_TRACE(bits);
        auto key = GenerateKey(KeyKind::kRsa, bits);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), bits);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
        EXPECT_EQ(EVP_PKEY_check(ctx.get()), 1);  // the CRT values fit p and q
    }
}

TEST(DevPki, IssuerAndIssuerKeyComeTogether)
{
    auto caKey = GenerateKey(KeyKind::kP256);
    auto leafKey = GenerateKey(KeyKind::kP256);
    ASSERT_TRUE(caKey && leafKey);
    CertOptions ca;
    ca.cn = "ca";
    ca.ca = true;
    ca.key = caKey.get();
    auto caCert = IssueCert(ca);
    ASSERT_TRUE(caCert);
    EXPECT_EQ(X509_check_issued(caCert.get(), caCert.get()), X509_V_OK);

    CertOptions leaf;
    leaf.cn = "leaf";
    leaf.key = leafKey.get();
    leaf.issuer = caCert.get();
    EXPECT_FALSE(IssueCert(leaf)) << "issuer without its key";
    leaf.issuer = nullptr;
    leaf.issuerKey = caKey.get();
    EXPECT_FALSE(IssueCert(leaf)) << "key without its issuer (a CA that failed to issue)";

    leaf.issuer = caCert.get();
    auto cert = IssueCert(leaf);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_check_issued(caCert.get(), cert.get()), X509_V_OK);
    EXPECT_EQ(X509_verify(cert.get(), caKey.get()), 1);
}

TEST(DevPki, WriteFileGivesTheModeAndRefusesALink)
{
    kestrel::testing::TempDir dir("devpki");
    const std::string target = dir.write("target", "old", 0644);
    ASSERT_TRUE(kestrel::devpki::WriteFile(target, "new", 0600));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string link = dir / "link";
    std::filesystem::create_symlink(target, link);
    EXPECT_FALSE(kestrel::devpki::WriteFile(link, "through the link", 0644));
    EXPECT_EQ(std::filesystem::file_size(target), 3u);
}

}  // namespace
