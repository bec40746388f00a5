// EncryptData and DecryptData: the round trip, the argument refusals (and
// that they take no lock and create no key), the atomic replacement of the
// cipher file, the input-file checks and the library-wide mutex.

#include <cerrno>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "keymgmt/keymgmt_fixture.h"
#include "support/log_capture.h"

namespace {

using kestrel::keymgmt::test::Exists;
using kestrel::keymgmt::test::KsfPair;
using kestrel::keymgmt::test::ModeOf;
using kestrel::keymgmt::test::OpenedKeystore;
using kestrel::keymgmt::test::ReadAll;
using kestrel::keymgmt::test::WriteAll;
using kestrel::testing::LogCapture;
using kestrel::testing::TempDir;

// Byte i is seed + 7 * i modulo 256, so seed 3 starts 3, 10, 17. Because 7 is odd, no value
// repeats within 256 bytes, and shifted or cut output cannot match by chance.
std::vector<uint8_t> Secret(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return v;
}

// Returns an empty vector on failure, so comparing it with a non-empty secret fails even in a test
// that never looks at the status. The buffer needs no more than 4096 bytes, because the tests
// below hold the whole cipher file to that size.
std::vector<uint8_t> Decrypt(const std::string &dir, const std::string &file, int32_t *status)
{
    std::vector<uint8_t> out(4096, 0xEE);
    uint32_t len = static_cast<uint32_t>(out.size());
    *status = DecryptData(dir.c_str(), file.c_str(), out.data(), &len);
    // len goes in as the buffer's capacity and comes back as the plain text's length, but it has
    // that meaning only when the status is 0.
    out.resize(*status == 0 ? len : 0);
    return out;
}

// Uses the highest key id as the number of keys, which holds as long as ids run 1, 2, 3 without
// gaps. It opens the process-wide instance itself and closes it on return.
uint32_t KeysInDataDomain(const std::string &dir)
{
    OpenedKeystore ks{KsfPair(dir)};
    EXPECT_EQ(ks.code(), 0u);
    uint32_t id = 0;
    EXPECT_EQ(GetMaxKeyId(KESTREL_KEYMGMT_DATA_DOMAIN, &id), 0u);
    return id;
}

TEST(DataCrypt, RoundTripGivesTheBytesBackInA0600File)
{
    TempDir dir;
    const std::string out = dir / "secret.enc";
    const auto secret = Secret(256, 3);
    // With no mask, the 0600 checked below must come from the library and not from the
    // environment. The old mask is restored before the first ASSERT, which could otherwise leave
    // the test with the mask still cleared.
    const mode_t old = ::umask(0);
    const int32_t enc =
        EncryptData(dir.path().c_str(), secret.data(), static_cast<uint32_t>(secret.size()), out.c_str());
    ::umask(old);
    ASSERT_EQ(enc, 0);
    EXPECT_EQ(ModeOf(out), 0600u);
    EXPECT_EQ(ModeOf(dir / "data.ks"), 0600u);
    EXPECT_EQ(ModeOf(dir / "data_back.ks"), 0600u);
    // A cipher file is 80 bytes longer than its plain text: 256 bytes become 336.
    EXPECT_EQ(ReadAll(out).size(), secret.size() + 80);
    int32_t st = -1;
    EXPECT_EQ(Decrypt(dir.path(), out, &st), secret);
    EXPECT_EQ(st, 0);
}

TEST(DataCrypt, LargestSecretThatFitsAFileIsAccepted)
{
    TempDir dir;
    const std::string out = dir / "big.enc";
    // 4016 bytes plus the 80 of overhead make exactly 4096. One byte more is the "cipher file
    // above 4096 bytes" case further down.
    const auto secret = Secret(4096 - 80, 9);
    ASSERT_EQ(EncryptData(dir.path().c_str(), secret.data(), static_cast<uint32_t>(secret.size()), out.c_str()), 0);
    EXPECT_EQ(ReadAll(out).size(), 4096u);
    int32_t st = -1;
    EXPECT_EQ(Decrypt(dir.path(), out, &st), secret);
}

TEST(DataCrypt, SecondEncryptionReplacesTheFileAndKeepsBothKeys)
{
    TempDir dir;
    const std::string out = dir / "s.enc";
    const auto first = Secret(300, 1);
    const auto second = Secret(20, 2);
    ASSERT_EQ(EncryptData(dir.path().c_str(), first.data(), 300, out.c_str()), 0);
    const auto firstCipher = ReadAll(out);
    // A hard link keeps the old cipher text: the file is replaced, not
    // rewritten in place.
    ASSERT_EQ(::link(out.c_str(), (dir / "old.enc").c_str()), 0);
    ASSERT_EQ(EncryptData(dir.path().c_str(), second.data(), 20, out.c_str()), 0);
    // 20 + 80 bytes. Writing over the first file without truncating it would have left its 380
    // bytes.
    EXPECT_EQ(ReadAll(out).size(), 100u);
    EXPECT_EQ(ReadAll(dir / "old.enc"), firstCipher);
    int32_t st = -1;
    EXPECT_EQ(Decrypt(dir.path(), out, &st), second);
    // The old cipher text needs the key of the first call, so the second call must add a key and
    // not replace the earlier one.
    EXPECT_EQ(Decrypt(dir.path(), dir / "old.enc", &st), first);
    EXPECT_EQ(KeysInDataDomain(dir.path()), 2u);
}

// Every refusal below is decided before the mutex is taken: the test holds
// the (error-checking) mutex, so a lock attempt would fail the call with 1.
TEST(DataCrypt, RefusedArgumentsGive600WithoutLockOrKey)
{
    TempDir dir;
    const std::string d = dir.path();
    const auto secret = Secret(16, 5);
    // Make the keystore exist, so a hard link to it can be tried.
    ASSERT_EQ(EncryptData(d.c_str(), secret.data(), 16, (dir / "seed.enc").c_str()), 0);
    ASSERT_EQ(::link((dir / "data.ks").c_str(), (dir / "alias").c_str()), 0);
    const auto mainBefore = ReadAll(dir / "data.ks");
    const auto backupBefore = ReadAll(dir / "data_back.ks");
    ::mkdir((dir / "sub").c_str(), 0700);
    const std::string out = dir / "x.enc";
    struct Case {
        const char *name;
        const char *ksfDir;
        const uint8_t *plain;
        uint32_t len;
        std::string outFile;
        bool nullOut;
    };
    const std::vector<uint8_t> big(4096 - 79, 1);
    const Case cases[] = {
        {"null directory", nullptr, secret.data(), 16, out, false},
        {"null plain text", d.c_str(), nullptr, 16, out, false},
        {"null output", d.c_str(), secret.data(), 16, "", true},
        {"zero length", d.c_str(), secret.data(), 0, out, false},
        {"cipher file above 4096 bytes", d.c_str(), big.data(), static_cast<uint32_t>(big.size()), out, false},
        {"output is the main keystore", d.c_str(), secret.data(), 16, d + "/data.ks", false},
        {"output is the backup by another name", d.c_str(), secret.data(), 16, d + "/sub/../data_back.ks", false},
        {"output is a hard link to the main keystore", d.c_str(), secret.data(), 16, d + "/alias", false},
        {"output is the keystore's lock file", d.c_str(), secret.data(), 16, d + "/data.ks.lock", false},
    };
    ASSERT_EQ(pthread_mutex_lock(GetMutex(nullptr)), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(EncryptData(c.ksfDir, c.plain, c.len, c.nullOut ? nullptr : c.outFile.c_str()),
                  KESTREL_KEYMGMT_ERR_PARAM);
        EXPECT_TRUE(log.HasSubstring("Failed to Check encrypt param."));
    }
    uint8_t buf[16];
    uint32_t len = sizeof buf;
    EXPECT_EQ(DecryptData(nullptr, out.c_str(), buf, &len), KESTREL_KEYMGMT_ERR_PARAM);
    EXPECT_EQ(DecryptData(d.c_str(), nullptr, buf, &len), KESTREL_KEYMGMT_ERR_PARAM);
    EXPECT_EQ(DecryptData(d.c_str(), out.c_str(), nullptr, &len), KESTREL_KEYMGMT_ERR_PARAM);
    EXPECT_EQ(DecryptData(d.c_str(), out.c_str(), buf, nullptr), KESTREL_KEYMGMT_ERR_PARAM);
    ASSERT_EQ(pthread_mutex_unlock(GetMutex(nullptr)), 0);
    EXPECT_FALSE(Exists(out));
    EXPECT_EQ(ReadAll(dir / "data.ks"), mainBefore);
    EXPECT_EQ(ReadAll(dir / "data_back.ks"), backupBefore);
    EXPECT_EQ(KeysInDataDomain(d), 1u);
}

TEST(DataCrypt, MutexIsErrorCheckingAndAFailedLockFailsTheCall)
{
    pthread_mutex_t *m = GetMutex(nullptr);
    ASSERT_EQ(m, GetMutex(reinterpret_cast<void *>(0x1)));
    TempDir dir;
    const auto secret = Secret(16, 5);
    ASSERT_EQ(pthread_mutex_lock(m), 0);
    EXPECT_EQ(pthread_mutex_lock(m), EDEADLK);
    {
        LogCapture log;
        // Already held by this thread: the call fails instead of running
        // unlocked (or deadlocking).
        EXPECT_EQ(EncryptData(dir.path().c_str(), secret.data(), 16, (dir / "a.enc").c_str()), 1);
        int32_t st = 0;
        (void)Decrypt(dir.path(), dir / "a.enc", &st);
        EXPECT_EQ(st, 1);
        EXPECT_TRUE(log.HasSubstring("Lock the library mutex failed"));
    }
    EXPECT_FALSE(Exists(dir / "a.enc"));
    EXPECT_FALSE(Exists(dir / "data.ks"));
    ASSERT_EQ(pthread_mutex_unlock(m), 0);
    EXPECT_EQ(pthread_mutex_unlock(m), EPERM);
}

TEST(DataCrypt, JoinedKeystorePathsMustFit4096Bytes)
{
    const auto secret = Secret(16, 5);
    struct Case {
        size_t dirLen;
        int32_t status;
        const char *message;
    };
    // dir + "/data.ks" and dir + "/data_back.ks" must each leave room for
    // the NUL in 4096 bytes; the last case fits and fails only because the
    // directory does not exist: no lock is taken, the component's open
    // refuses.
    const Case cases[] = {
        {4096 - 8, 74, "Get ksf path: sprintf mainKsfFile failed."},
        {4095 - 8, 74, "Get ksf path: sprintf backupKsfFile failed."},
        {4095 - 13, 1, "Init Tresor failed: TRESOR errorCode = "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dirLen);
        std::string dir(c.dirLen, 'd');
        dir[0] = '/';
        LogCapture log;
        EXPECT_EQ(EncryptData(dir.c_str(), secret.data(), 16, "/nonexistent/x.enc"), c.status);
        EXPECT_TRUE(log.HasSubstring(c.message)) << log.Text();
    }
}

TEST(DataCrypt, SymbolicLinkTargetIsRefusedAndLeftAlone)
{
    TempDir dir;
    const auto secret = Secret(16, 5);
    // Writing through the link would replace these three bytes with a cipher file of 96.
    WriteAll(dir / "victim", {1, 2, 3});
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link.enc").c_str()), 0);
    EXPECT_EQ(EncryptData(dir.path().c_str(), secret.data(), 16, (dir / "link.enc").c_str()), 11);
    EXPECT_EQ(ReadAll(dir / "victim"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(DataCrypt, FailedWriteKeepsThePreviousCipherText)
{
    TempDir dir;
    const auto secret = Secret(16, 5);
    // A name of 250 characters is valid, but its temporary sibling is too
    // long for the file system: the replacement fails before any rename.
    const std::string out = dir / std::string(250, 'n');
    // The long name cannot be produced by EncryptData itself, so a valid cipher file is made under
    // a short name and its bytes are copied there.
    ASSERT_EQ(EncryptData(dir.path().c_str(), secret.data(), 16, (dir / "first.enc").c_str()), 0);
    const auto previous = ReadAll(dir / "first.enc");
    WriteAll(out, previous);
    EXPECT_EQ(EncryptData(dir.path().c_str(), Secret(32, 8).data(), 32, out.c_str()), 11);
    EXPECT_EQ(ReadAll(out), previous);
    int32_t st = -1;
    // Beyond the unchanged bytes, this shows that the first call's key still works after the
    // failed one.
    EXPECT_EQ(Decrypt(dir.path(), out, &st), secret);
}

TEST(DataCrypt, InputFileRefusals)
{
    TempDir dir;
    const auto secret = Secret(16, 5);
    ASSERT_EQ(EncryptData(dir.path().c_str(), secret.data(), 16, (dir / "good.enc").c_str()), 0);
    WriteAll(dir / "empty", {});
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir / "good.enc").c_str(), (dir / "link").c_str()), 0);
    auto tampered = ReadAll(dir / "good.enc");
    tampered[70] ^= 1;
    WriteAll(dir / "tampered", tampered);
    struct Case {
        const char *name;
        std::string file;
        int32_t status;
        const char *message;
    };
    const Case cases[] = {
        {"missing", dir / "missing", 11, "Open dec file failed."},
        {"empty", dir / "empty", 11, "The file len is invalid."},
        {"fifo (must not block)", dir / "fifo", 11, "Open dec file failed."},
        {"symbolic link", dir / "link", 11, "Open dec file failed."},
        {"a flipped cipher byte", dir / "tampered", 1, "Decrypt Data failed: TRESOR errorCode = 276."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::vector<uint8_t> out(64, 0xEE);
        uint32_t len = static_cast<uint32_t>(out.size());
        EXPECT_EQ(DecryptData(dir.path().c_str(), c.file.c_str(), out.data(), &len), c.status);
        EXPECT_TRUE(log.HasSubstring(c.message)) << log.Text();
        // The caller's buffer holds the result only on success.
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
        EXPECT_EQ(len, 64u);
    }
}

TEST(DataCrypt, TooSmallOutputBufferFailsAndIsUntouched)
{
    TempDir dir;
    const auto secret = Secret(40, 5);
    ASSERT_EQ(EncryptData(dir.path().c_str(), secret.data(), 40, (dir / "s.enc").c_str()), 0);
    // One byte less than the 40-byte secret needs.
    std::vector<uint8_t> out(39, 0xEE);
    uint32_t len = 39;
    EXPECT_EQ(DecryptData(dir.path().c_str(), (dir / "s.enc").c_str(), out.data(), &len), 1);
    EXPECT_EQ(out, std::vector<uint8_t>(39, 0xEE));
}

}  // namespace

namespace {

// The generation a keystore copy carries: +1 for every commit.
uint64_t GenerationOf(const std::string &path)
{
    const auto image = ReadAll(path);
    uint64_t g = 0;
    for (int i = 7; i >= 0 && image.size() >= 24; --i) {
        g = (g << 8) | image[16 + static_cast<size_t>(i)];
    }
    return g;
}

// Each call that creates and activates a key commits the keystore once:
// the key's create is written with its activation.
TEST(DataCrypt, EachNewKeyCostsOneCommitOfTheKeystore)
{
    struct Case {
        const char *name;
        std::function<int64_t(const std::string &dir)> call;
    };
    const auto secret = Secret(32, 5);
    const Case cases[] = {
        {"EncryptData",
         [&](const std::string &dir) {
             return EncryptData(dir.c_str(), secret.data(), 32, (dir + "/out.enc").c_str());
         }},
        {"EncryptDataMul",
         [&](const std::string &dir) { return EncryptDataMul(dir.c_str(), secret.data(), 32, "out.enc"); }},
        {"CreateMkWrapper",
         [&](const std::string &dir) -> int64_t {
             OpenedKeystore ks{KsfPair(dir)};
             uint32_t id = 0;
             if (ks.code() != 0 || AddDomain(KESTREL_KEYMGMT_DATA_DOMAIN, 0, KESTREL_KEYMGMT_KEY_LEN, 180) != 0) {
                 return -1;
             }
             return static_cast<int64_t>(CreateMkWrapper(KESTREL_KEYMGMT_DATA_DOMAIN, &id));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(c.call(dir.path()), 0);  // makes the keystore
        const KsfPair pair(dir.path());
        const uint64_t before = GenerationOf(pair.main);
        ASSERT_GT(before, 0u);
        ASSERT_EQ(c.call(dir.path()), 0);
        EXPECT_EQ(GenerationOf(pair.main), before + 1);
        EXPECT_EQ(ReadAll(pair.main), ReadAll(pair.backup));
        EXPECT_EQ(KeysInDataDomain(dir.path()), 2u);
    }
}

}  // namespace
