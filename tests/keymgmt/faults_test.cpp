// Faults a crash, a failing system call or another local user can cause in
// the data operations and the exported opens: an existence test that fails,
// a keystore copy with a second link, a lock held elsewhere, a second user
// on the keystore directory, two processes creating keys at once, and the
// limits of a keystore directory.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "keymgmt/internal.h"
#include "keymgmt/keymgmt_fixture.h"
#include "support/log_capture.h"
#include "platform/tresor/internal.h"
#include "support/child.h"
#include "sys/exists.h"

namespace {

using kestrel::keymgmt::test::Exists;
using kestrel::keymgmt::test::KsfPair;
using kestrel::keymgmt::test::ReadAll;
using kestrel::keymgmt::test::WriteAll;
using kestrel::testing::LogCapture;
using kestrel::testing::RunInChild;
using kestrel::testing::TempDir;

constexpr uid_t kNobody = 65534;

std::vector<uint8_t> Secret(uint8_t seed)
{
    std::vector<uint8_t> v(24);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 3);
    }
    return v;
}

int32_t Encrypt(const std::string &dir, const std::string &out, uint8_t seed)
{
    const auto s = Secret(seed);
    return EncryptData(dir.c_str(), s.data(), static_cast<uint32_t>(s.size()), out.c_str());
}

bool Decrypts(const std::string &dir, const std::string &in, uint8_t seed)
{
    std::vector<uint8_t> out(4096);
    uint32_t len = static_cast<uint32_t>(out.size());
    if (DecryptData(dir.c_str(), in.c_str(), out.data(), &len) != 0) {
        return false;
    }
    out.resize(len);
    return out == Secret(seed);
}

// ---- Existence tests ----

int LstatKeystoreFails(const char *path, struct stat *st)
{
    const std::string p(path);
    if (p.ends_with("/data.ks") || p.ends_with("/data_back.ks")) {
        errno = EIO;
        return -1;
    }
    return ::lstat(path, st);
}

struct LstatSeam {
    explicit LstatSeam(kestrel::sys::LstatFn fn) { kestrel::sys::g_lstatForTest = fn; }
    ~LstatSeam() { kestrel::sys::g_lstatForTest = nullptr; }
};

// A keystore copy that cannot be examined (EIO on a loaded or network file
// system) is not missing: no new keystore may be written over it.
TEST(KeystoreFaults, AFailedExistenceTestNeverReplacesTheKeystore)
{
    TempDir dir;
    ASSERT_EQ(Encrypt(dir.path(), dir / "a.enc", 1), 0);
    const KsfPair pair(dir.path());
    const auto image = ReadAll(pair.main);
    {
        LstatSeam seam(LstatKeystoreFails);
        (void)Encrypt(dir.path(), dir / "b.enc", 2);
        std::vector<uint8_t> out(4096);
        uint32_t len = static_cast<uint32_t>(out.size());
        (void)DecryptData(dir.path().c_str(), (dir / "a.enc").c_str(), out.data(), &len);
    }
    EXPECT_TRUE(Decrypts(dir.path(), dir / "a.enc", 1));
    EXPECT_TRUE(FexistCallback(pair.main.c_str()));
    LstatSeam seam(LstatKeystoreFails);
    EXPECT_TRUE(FexistCallback(pair.main.c_str()));  // cannot tell: there
}

// ---- Files planted under a keystore name ----

// A short file of ours hard-linked under a keystore name would be taken for
// a torn copy and rewritten: the other name's file would be destroyed.
TEST(KeystoreFaults, AKeystoreCopyWithASecondLinkIsNeverWritten)
{
    TempDir dir;
    ASSERT_EQ(Encrypt(dir.path(), dir / "a.enc", 1), 0);
    const KsfPair pair(dir.path());
    const std::vector<uint8_t> victim(40, 'v');
    WriteAll(dir / "victim", victim);
    ASSERT_EQ(::unlink(pair.backup.c_str()), 0);
    ASSERT_EQ(::link((dir / "victim").c_str(), pair.backup.c_str()), 0);
    LogCapture log;
    EXPECT_NE(Encrypt(dir.path(), dir / "b.enc", 2), 0);
    EXPECT_EQ(ReadAll(dir / "victim"), victim);
    EXPECT_TRUE(log.HasSubstring("Ksf file has more than one link, it is not written."));
    EXPECT_TRUE(Decrypts(dir.path(), dir / "a.enc", 1));  // reading is allowed
}

// ---- The keystore directory ----

TEST(KeystoreFaults, AMissingOrNonDirectoryKeystoreDirectoryFailsInTheComponent)
{
    TempDir dir;
    WriteAll(dir / "file", {1});
    for (const std::string &ks : {dir / "missing", dir / "file"}) {
        SCOPED_TRACE(ks);
        LogCapture log;
        EXPECT_EQ(Encrypt(ks, dir / "a.enc", 1), KESTREL_KEYMGMT_FAILED);
        EXPECT_TRUE(log.HasSubstring("Init Tresor failed: TRESOR errorCode = ")) << log.Text();
        EXPECT_FALSE(log.HasSubstring("Lock the keystore directory failed"));
        WriteAll(dir / "in.enc", std::vector<uint8_t>(100, 1));
        std::vector<uint8_t> out(4096);
        uint32_t len = static_cast<uint32_t>(out.size());
        EXPECT_EQ(DecryptData(ks.c_str(), (dir / "in.enc").c_str(), out.data(), &len), KESTREL_KEYMGMT_FAILED);
        EXPECT_FALSE(Exists(dir / "a.enc"));
    }
}

TEST(KeystoreFaults, ADirectoryOthersCanWriteIsWarnedOncePerOpen)
{
    const char *kWarning = "The keystore directory can be written by other users.";
    TempDir dir;
    ASSERT_EQ(Encrypt(dir.path(), dir / "a.enc", 1), 0);
    for (const mode_t mode : {0700, 0770, 0777, 01777}) {
        SCOPED_TRACE(::testing::Message() << std::oct << mode);
        ASSERT_EQ(::chmod(dir.path().c_str(), mode), 0);
        LogCapture log;
        EXPECT_EQ(Encrypt(dir.path(), dir / "b.enc", 2), 0);
        EXPECT_TRUE(Decrypts(dir.path(), dir / "b.enc", 2));
        EXPECT_EQ(log.CountSubstring(kWarning), mode == 0700 ? 0u : 2u);
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
}

// Every EncryptData adds a master key and nothing removes one, so a
// directory serves 65,536 of them; the next one is refused by the component.
TEST(KeystoreFaults, AKeystoreDirectoryServes65536Encryptions)
{
    TempDir dir;
    ASSERT_EQ(Encrypt(dir.path(), dir / "first.enc", 1), 0);
    const KsfPair pair(dir.path());
    // A full data domain, written with the component's own writer rather
    // than by 65,535 more calls.
    tresor::KeystoreState st;
    st.generation = 1;
    st.id.fill(0x42);
    st.root = tresor::SecretBytes(tresor::kRootSecretLen);
    st.lastKeyIds[KESTREL_KEYMGMT_DATA_DOMAIN] = TRESOR_MAX_KEYS;
    const std::vector<uint8_t> key(TRESOR_MIN_KEY_LEN, 0x11);
    for (uint32_t id = 1; id <= TRESOR_MAX_KEYS; ++id) {
        tresor::KeyRecord rec;
        rec.domainId = KESTREL_KEYMGMT_DATA_DOMAIN;
        rec.keyId = id;
        rec.keyLen = TRESOR_MIN_KEY_LEN;
        std::array<uint8_t, tresor::kGcmNonceLen> nonce{};
        tresor::PutU32(nonce.data(), id);
        ASSERT_TRUE(tresor::WrapKey(st, nonce, key, &rec));
        st.keys.emplace(tresor::KeyIndex(KESTREL_KEYMGMT_DATA_DOMAIN, id), std::move(rec));
    }
    std::vector<uint8_t> image;
    ASSERT_TRUE(tresor::SerializeImage(st, &image));
    WriteAll(pair.main, image);
    WriteAll(pair.backup, image);
    LogCapture log;
    EXPECT_EQ(Encrypt(dir.path(), dir / "next.enc", 2), KESTREL_KEYMGMT_FAILED);
    EXPECT_TRUE(log.HasSubstring("Create Mk failed, Tresor errorCode = 273")) << log.Text();
    EXPECT_FALSE(Exists(dir / "next.enc"));
    EXPECT_EQ(ReadAll(pair.main), image);
}

// ---- The keystore lock ----

// A process that holds the pair's lock makes the others wait only up to
// the bound (shortened here), then fail.
TEST(KeystoreFaults, ALockHeldElsewhereFailsTheCallAfterTheBound)
{
    TempDir dir;
    ASSERT_EQ(Encrypt(dir.path(), dir / "a.enc", 1), 0);
    const std::string lockFile = dir / "data.ks.lock";
    ASSERT_TRUE(Exists(lockFile));
    EXPECT_EQ(kestrel::keymgmt::test::ModeOf(lockFile), 0600u);
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = kestrel::testing::StartChild([&] {
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            return 2;
        }
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        return 0;
    });
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    kestrel::keymgmt::SetLockWaitForTest(200);
    {
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Encrypt(dir.path(), dir / "b.enc", 2), KESTREL_KEYMGMT_FAILED);
        EXPECT_FALSE(Decrypts(dir.path(), dir / "a.enc", 1));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
        EXPECT_EQ(log.CountSubstring("Lock the keystore directory failed, errno = 11."), 2u) << log.Text();
    }
    kestrel::keymgmt::SetLockWaitForTest(0);
    EXPECT_EQ(kestrel::keymgmt::LockWaitMilliseconds(), KESTREL_KEYMGMT_LOCK_WAIT_SEC * 1000);
    c = 1;
    ASSERT_EQ(::write(release[1], &c, 1), 1);
    EXPECT_EQ(kestrel::testing::WaitChild(holder).ExitCode(), 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) {
        ::close(fd);
    }
    EXPECT_TRUE(Decrypts(dir.path(), dir / "a.enc", 1));
}

// Another user who may read the keystore directory can flock it, and could
// leave its lock file in place; neither hangs or serves the owner.
TEST(KeystoreFaults, AnotherUserCannotHoldTheKeystoreLock)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as a second user";
    }
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(Encrypt(dir.path(), dir / "a.enc", 1), 0);
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = kestrel::testing::StartChild([&] {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            return 2;
        }
        const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            return 3;
        }
        // The lock file is the owner's alone.
        if (::open((dir / "data.ks.lock").c_str(), O_RDONLY) >= 0) {
            return 4;
        }
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        return 0;
    });
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // In a child, so that a hang is a failure with a bound.
    const auto r = RunInChild(
        [&] { return Encrypt(dir.path(), dir / "b.enc", 2) == 0 && Decrypts(dir.path(), dir / "b.enc", 2) ? 0 : 1; },
        std::chrono::seconds(20));
    EXPECT_EQ(r.ExitCode(), 0);
    c = 1;
    ASSERT_EQ(::write(release[1], &c, 1), 1);
    EXPECT_EQ(kestrel::testing::WaitChild(holder).ExitCode(), 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) {
        ::close(fd);
    }
    // A lock file that another user planted is refused, not waited on.
    const KsfPair other(dir / "sub");
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    WriteAll(dir / "sub/data.ks.lock", {});
    ASSERT_EQ(::chown((dir / "sub/data.ks.lock").c_str(), kNobody, kNobody), 0);
    LogCapture log;
    EXPECT_EQ(Encrypt(dir / "sub", dir / "c.enc", 3), KESTREL_KEYMGMT_FAILED);
    EXPECT_TRUE(log.HasSubstring("Lock the keystore directory failed, errno = 1."));
    EXPECT_FALSE(Exists(other.main));
}

// On a read-only mount no writer can exist: decryption goes on without the
// lock file (missing, or there but not openable for writing), encryption
// fails at the lock.
TEST(KeystoreFaults, DecryptionFromAReadOnlyMountNeedsNoLockFile)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a file system";
    }
    TempDir dir;
    const std::string mnt = dir / "mnt";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    constexpr int kCannotMount = 77;
    const auto r = RunInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", mnt.c_str(), "tmpfs", 0, "mode=0700") != 0) {
            return kCannotMount;
        }
        const std::string ks = mnt + "/ks";
        const auto remount = [&](unsigned long flags) {
            return ::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | flags, nullptr) == 0;
        };
        if (::mkdir(ks.c_str(), 0700) != 0 || Encrypt(ks, mnt + "/a.enc", 1) != 0) {
            return 2;
        }
        // The lock file there, but read-only.
        if (!remount(MS_RDONLY) || !Decrypts(ks, mnt + "/a.enc", 1) ||
            Encrypt(ks, mnt + "/c.enc", 3) != KESTREL_KEYMGMT_FAILED) {
            return 3;
        }
        // The lock file missing, and it cannot be made.
        if (!remount(0) || ::unlink((ks + "/data.ks.lock").c_str()) != 0 || !remount(MS_RDONLY) ||
            !Decrypts(ks, mnt + "/a.enc", 1) || Encrypt(ks, mnt + "/c.enc", 3) != KESTREL_KEYMGMT_FAILED) {
            return 4;
        }
        return 0;
    });
    if (r.ExitCode() == kCannotMount) {
        GTEST_SKIP() << "cannot mount a file system here";
    }
    EXPECT_EQ(r.ExitCode(), 0);
}

// Processes that open one keystore through the exported interface and
// create keys are serialised by the pair's lock, so no key id is handed out
// twice and no key is overwritten.
TEST(KeystoreFaults, ProcessesCreatingKeysOnOneKeystoreGetDistinctIds)
{
    TempDir dir;
    const KsfPair pair(dir.path());
    constexpr int kProcesses = 4;
    constexpr int kKeysEach = 8;
    int go[2];
    int ids[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ids), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(kestrel::testing::StartChild([&] {
            char c = 0;
            if (::read(go[0], &c, 1) != 1) {
                return 2;
            }
            for (int k = 0; k < kKeysEach; ++k) {
                const KsfNameRecord rec = pair.Record();
                if (InitTresor(&rec) != 0) {
                    return 3;
                }
                uint32_t id = 0;
                const bool ok = (DomainIsExist(KESTREL_KEYMGMT_DATA_DOMAIN) ||
                                 AddDomain(KESTREL_KEYMGMT_DATA_DOMAIN, 0, 32, 180) == 0) &&
                                CreateMkWrapper(KESTREL_KEYMGMT_DATA_DOMAIN, &id) == 0;
                UnInitTresor();
                if (!ok || ::write(ids[1], &id, sizeof id) != sizeof id) {
                    return 4;
                }
            }
            return 0;
        }));
    }
    ::close(ids[1]);
    const std::vector<char> start(kProcesses, 1);
    ASSERT_EQ(::write(go[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
    std::multiset<uint32_t> seen;
    uint32_t id = 0;
    while (::read(ids[0], &id, sizeof id) == sizeof id) {
        seen.insert(id);
    }
    for (const pid_t child : children) {
        EXPECT_EQ(kestrel::testing::WaitChild(child).ExitCode(), 0);
    }
    ::close(ids[0]);
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kKeysEach));
    EXPECT_EQ(std::set<uint32_t>(seen.begin(), seen.end()).size(), seen.size());
    const KsfNameRecord rec = pair.Record();
    ASSERT_EQ(InitTresor(&rec), 0u);
    ASSERT_EQ(AddDomain(KESTREL_KEYMGMT_DATA_DOMAIN, 0, 32, 180), 0u);
    uint32_t max = 0;
    EXPECT_EQ(GetMaxKeyId(KESTREL_KEYMGMT_DATA_DOMAIN, &max), 0u);
    EXPECT_EQ(max, static_cast<uint32_t>(kProcesses * kKeysEach));
    UnInitTresor();
}

// The process-wide instance is opened once at a time: a second opener is
// told so and writes nothing.
TEST(KeystoreFaults, ASecondOpenerOfTheProcessInstanceGets259AndWritesNoKeystore)
{
    TempDir a;
    TempDir b;
    const KsfPair first(a.path());
    const KsfPair second(b.path());
    const KsfNameRecord firstRec = first.Record();
    const KsfNameRecord secondRec = second.Record();
    ASSERT_EQ(InitTresor(&firstRec), 0u);
    EXPECT_EQ(InitTresor(&secondRec), TRESOR_ERR_ALREADY_OPEN);
    EXPECT_TRUE(std::filesystem::is_empty(b.path()));
    UnInitTresor();
    EXPECT_EQ(InitTresor(&secondRec), 0u);
    UnInitTresor();
}

// ---- The output file ----

uint32_t DataKeys(const std::string &dir)
{
    const KsfPair pair(dir);
    const KsfNameRecord rec = pair.Record();
    if (InitTresor(&rec) != 0) {
        return 0;
    }
    uint32_t max = 0;
    (void)AddDomain(KESTREL_KEYMGMT_DATA_DOMAIN, 0, 32, 180);
    (void)GetMaxKeyId(KESTREL_KEYMGMT_DATA_DOMAIN, &max);
    UnInitTresor();
    return max;
}

// Root writing a secret for another account keeps that account's owner,
// group and mode on the replaced file.
TEST(KeystoreFaults, AReplacedOutputKeepsItsOwnerGroupAndMode)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to write a file of another user";
    }
    TempDir dir;
    const std::string out = dir / "theirs.enc";
    ASSERT_EQ(Encrypt(dir.path(), out, 1), 0);
    ASSERT_EQ(::chown(out.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
    ASSERT_EQ(Encrypt(dir.path(), out, 2), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(Decrypts(dir.path(), out, 2));
}

// In a directory the caller cannot write, an existing output is rewritten
// in place; an output neither way can write is refused before any key is
// made. Run as an unprivileged user (root may write anything).
TEST(KeystoreFaults, AnOutputInADirectoryTheCallerCannotWrite)
{
    TempDir dir;
    const std::string ks = dir / "ks";
    const std::string locked = dir / "locked";
    ASSERT_EQ(::mkdir(ks.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
    WriteAll(locked + "/out.enc", {1, 2, 3});
    WriteAll(locked + "/readonly.enc", {4, 5, 6});
    ASSERT_EQ(::chmod((locked + "/readonly.enc").c_str(), 0400), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        for (const std::string &p : {ks, locked, locked + "/out.enc", locked + "/readonly.enc"}) {
            ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
        }
    }
    ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
    const auto r = RunInChild([&] {
        if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            return 2;
        }
        if (Encrypt(ks, locked + "/out.enc", 1) != 0 || !Decrypts(ks, locked + "/out.enc", 1)) {
            return 3;
        }
        const uint32_t keys = DataKeys(ks);
        if (Encrypt(ks, locked + "/readonly.enc", 2) != KESTREL_ERR_OPEN ||
            Encrypt(ks, locked + "/new.enc", 2) != KESTREL_ERR_OPEN) {
            return 4;
        }
        return DataKeys(ks) == keys && keys == 1 ? 0 : 5;
    });
    ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(ReadAll(locked + "/readonly.enc"), (std::vector<uint8_t>{4, 5, 6}));
    EXPECT_FALSE(Exists(locked + "/new.enc"));
}

// ---- Descriptors ----

bool g_lowDescriptorSeen = false;

int LstatNotingLowDescriptors(const char *path, struct stat *st)
{
    g_lowDescriptorSeen = g_lowDescriptorSeen || ::fcntl(STDIN_FILENO, F_GETFD) != -1;
    return ::lstat(path, st);
}

// With standard input closed, a descriptor of the library could take its
// number, and a console write or read of the host would reach it.
TEST(KeystoreFaults, KeystoreLockAndFilesStayAboveTheStandardDescriptors)
{
    TempDir dir;
    const auto r = RunInChild([&] {
        ::close(STDIN_FILENO);
        LstatSeam seam(LstatNotingLowDescriptors);
        const bool ok = Encrypt(dir.path(), dir / "a.enc", 1) == 0 && Decrypts(dir.path(), dir / "a.enc", 1);
        return ok && !g_lowDescriptorSeen ? 0 : 1;
    });
    EXPECT_EQ(r.ExitCode(), 0);
}

}  // namespace
