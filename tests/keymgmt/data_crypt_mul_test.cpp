// Private component instances, their adapter and EncryptDataMul /
// DecryptDataMul, on real keystores in per-test directories and real
// semaphore sets (each removed by key when the test ends).
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/keymgmt.h"
#include "kestrel/util.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrel::testing::LogCapture;
using kestrel::testing::TempDir;

// Works on private keystore instances, each named by a handle, and on EncryptDataMul and
// DecryptDataMul, which open and finalise an instance within one call. An instance owns a
// semaphore set whose key comes from the thread's id, so the tests look that set up to learn
// whether an instance was released. The usual order is InitTresorMul, AddDomainMul,
// CreateMkWrapperMul, encryption or decryption, then UnInitTresorMul. Secrets can be recomputed
// from a number, so a decrypted file can be checked without keeping its plain text.
std::vector<uint8_t> SecretOf(uint32_t i)
{
    // Lengths run from 16 to 55: i = 1 gives 17 bytes, i = 103 gives 16 + 23 = 39.
    std::vector<uint8_t> s(16 + i % 40);
    for (size_t k = 0; k < s.size(); ++k) {
        // The cast keeps the low eight bits, so for i = 103 the first byte is 3193 mod 256 = 121.
        s[k] = static_cast<uint8_t>(i * 31 + k);
    }
    return s;
}

// A file that cannot be opened also gives an empty vector, so an empty result does not prove that
// the file exists.
std::vector<uint8_t> ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

uint32_t SemKeyOf(pid_t tid)
{
    return static_cast<uint32_t>(tid) + KESTREL_KEYMGMT_INSTANCE_ID_BASE;
}

void RemoveSetOf(pid_t tid)
{
    // With no IPC_CREAT, semget just looks the key up, so a missing set gives -1 and is not
    // created here.
    const int id = ::semget(static_cast<key_t>(SemKeyOf(tid)), 0, 0);
    if (id >= 0) {
        (void)::semctl(id, 0, IPC_RMID);
    }
}

bool SetExistsFor(pid_t tid)
{
    return ::semget(static_cast<key_t>(SemKeyOf(tid)), 0, 0) >= 0;
}

// Cat joins text and a number (operator+ on string literals trips a false
// -Wrestrict of GCC 12).
std::string Cat(const char *prefix, uint64_t n, const char *suffix = "")
{
    std::string s(prefix);
    s += std::to_string(n);
    s += suffix;
    return s;
}

pid_t Tid()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Gives each test a fresh directory and no semaphore set under its thread's key. A set left over
// from an earlier run would make SetExistsFor report an instance that was never released, so sets
// are removed before the test as well as after.
class MulTest : public ::testing::Test {
protected:
    void SetUp() override { RemoveSetOf(Tid()); }
    void TearDown() override
    {
        for (pid_t t : tids_) {
            RemoveSetOf(t);
        }
        RemoveSetOf(Tid());
    }
    // The record points into main_ and backup_, so it is valid as long as the fixture lives and
    // the strings stay unchanged.
    KsfNameRecord Names() const { return {main_.c_str(), backup_.c_str(), nullptr}; }
    int32_t Decrypt(const std::string &name, std::vector<uint8_t> *out)
    {
        out->assign(KESTREL_KEYMGMT_MAX_FILE, 0);
        // len goes in as the room in the buffer and comes back as the plain text's size; on
        // failure the output is cut to nothing so that stale zeros are not taken for data.
        uint32_t len = static_cast<uint32_t>(out->size());
        const int32_t r = DecryptDataMul(dir_.path().c_str(), name.c_str(), out->data(), &len);
        out->resize(r == 0 ? len : 0);
        return r;
    }

    // Has to stay ahead of main_ and backup_, which are built from it, as members are initialised
    // in the order of declaration.
    TempDir dir_{"mul"};
    std::string main_ = dir_ / KESTREL_KEYMGMT_MAIN_KSF;
    std::string backup_ = dir_ / KESTREL_KEYMGMT_BACKUP_KSF;
    // Ids of child processes; a child's main thread has the process id as its thread id, so
    // TearDown can find the sets of children that died early.
    std::vector<pid_t> tids_;
};

// Each encryption creates and activates a new key; a private instance that
// activated the id it was asked for (0) could not encrypt at all.
TEST_F(MulTest, EncryptsUnderANewActiveKeyAndDecryptsWithEitherInstanceKind)
{
    const std::string dir = dir_.path();
    for (uint32_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const auto secret = SecretOf(i);
        const std::string name = Cat("secret", i);
        ASSERT_EQ(EncryptDataMul(dir.c_str(), secret.data(), static_cast<uint32_t>(secret.size()), name.c_str()), 0);
        struct stat st {};
        ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        const auto cipher = ReadAll(dir_ / name);
        mkDbInfo info{};
        const ByteBuf c{const_cast<uint8_t *>(cipher.data()), static_cast<uint32_t>(cipher.size())};
        ASSERT_EQ(GetMkInfoFromCipherText(&c, &info), 0u);
        EXPECT_EQ(info.domainId, 10u);
        // Three calls use keys 1, 2 and 3 in turn, since every encryption makes its own key.
        EXPECT_EQ(info.keyId, i);

        std::vector<uint8_t> plain;
        ASSERT_EQ(Decrypt(name, &plain), 0);
        EXPECT_EQ(plain, secret);
        plain.assign(64, 0);
        uint32_t len = static_cast<uint32_t>(plain.size());
        // DecryptData takes the full path of the cipher file, while DecryptDataMul joins the name
        // to the directory.
        ASSERT_EQ(DecryptData(dir.c_str(), (dir_ / name).c_str(), plain.data(), &len), 0);
        plain.resize(len);
        EXPECT_EQ(plain, secret);
    }
    EXPECT_FALSE(SetExistsFor(Tid()));  // every instance was finalised
}

TEST_F(MulTest, CreateMkWrapperMulActivatesTheKeyItCreated)
{
    void *h = nullptr;
    const KsfNameRecord names = Names();
    ASSERT_EQ(InitTresorMul(&h, &names), 0u);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(AddDomainMul(h, 10, 0, 112, 1048576), 0u);
    EXPECT_TRUE(DomainIsExistMul(h, 10));
    for (uint32_t want = 1; want <= 2; ++want) {
        uint32_t keyId = 0;
        ASSERT_EQ(CreateMkWrapperMul(h, 10, &keyId), 0u);
        EXPECT_EQ(keyId, want);
        uint8_t bytes[] = {1, 2, 3, 4};
        const ByteBuf plain{bytes, sizeof bytes};
        ByteBuf cipher{};
        ASSERT_EQ(TresorEncryptDataMul(h, 10, 9, &plain, &cipher), 0);
        mkDbInfo info{};
        ASSERT_EQ(GetMkInfoFromCipherText(&cipher, &info), 0u);
        // The second round must encrypt under key 2, which shows that the newest key takes over
        // from key 1.
        EXPECT_EQ(info.keyId, want);
        uint8_t out[16] = {};
        uint32_t outLen = sizeof out;
        EXPECT_EQ(TresorDecryptDataMul(h, 1004, cipher.data, cipher.len, out, &outLen), 0u);
        EXPECT_EQ(outLen, sizeof bytes);
        SecureFreeBytes(&cipher);
    }
    // The process-wide instance knows nothing of the private one's domains.
    TempDir other("single");
    const std::string om = other / "data.ks";
    const std::string ob = other / "data_back.ks";
    const KsfNameRecord otherNames{om.c_str(), ob.c_str(), nullptr};
    ASSERT_EQ(InitTresor(&otherNames), 0u);
    EXPECT_FALSE(DomainIsExist(10));
    UnInitTresor();
    EXPECT_TRUE(DomainIsExistMul(h, 10));

    UnInitTresorMul(h);  // frees the instance (the sanitizer build sees a leak otherwise)
    EXPECT_FALSE(SetExistsFor(Tid()));
}

TEST_F(MulTest, InitTresorMulRefusalsCreateNoInstance)
{
    LogCapture log;
    void *h = nullptr;
    EXPECT_EQ(InitTresorMul(&h, nullptr), 151u);
    EXPECT_TRUE(log.Has("Initialize tresor multi-instance failed because invalid ksf"));
    EXPECT_EQ(h, nullptr);
    // The refusal must come before an instance, its semaphore set or a keystore file is made.
    EXPECT_FALSE(SetExistsFor(Tid()));
    EXPECT_FALSE(fs::exists(main_));

    const KsfNameRecord names = Names();
    void *occupied = &h;  // an output that already holds something is not overwritten
    EXPECT_EQ(InitTresorMul(&occupied, &names), 151u);
    EXPECT_EQ(occupied, &h);
    EXPECT_FALSE(fs::exists(main_));
}

// A keystore that cannot be opened: the instance is released (and its
// semaphore set with it), the modes are still tightened, the code returned.
TEST_F(MulTest, FailedInitialisationReleasesTheInstance)
{
    WriteAll(main_, std::string(200, 'x'));
    WriteAll(backup_, std::string(90, 'y'));
    ASSERT_EQ(::chmod(main_.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(backup_.c_str(), 0666), 0);
    LogCapture log;
    void *h = nullptr;
    const KsfNameRecord names = Names();
    const uint64_t r = InitTresorMul(&h, &names);
    EXPECT_NE(r, 0u);
    EXPECT_EQ(h, nullptr);
    // The number is the returned code itself, and the newline after it keeps a longer code with
    // the same first digits from matching.
    EXPECT_TRUE(log.Has(Cat("initialize tresor multi-instance failed, TRESOR errorCode = ", r, "\n")));
    EXPECT_FALSE(SetExistsFor(Tid()));
    for (const std::string *p : {&main_, &backup_}) {
        struct stat st {};
        ASSERT_EQ(::stat(p->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(ReadAll(main_).size(), 200u);  // refused copies are left as they were

    const std::string secret = "s";
    EXPECT_EQ(EncryptDataMul(dir_.path().c_str(), reinterpret_cast<const uint8_t *>(secret.data()), 1, "out"),
              KESTREL_KEYMGMT_FAILED);
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(MulTest, AddDomainRelatedMulRefusesIdsBeforeTheComponent)
{
    // The id limits match those of the single-instance adapter. Id 1 is refused with type 1 first
    // and accepted with type 0 last, since once registered it would fail the check that it does
    // not exist.
    const struct {
        uint32_t id;
        uint8_t type;
        bool accepted;
    } cases[] = {{1, 1, false}, {1001, 1, false}, {2, 1, true}, {1000, 1, true}, {1, 0, true}};
    void *h = nullptr;
    const KsfNameRecord names = Names();
    ASSERT_EQ(InitTresorMul(&h, &names), 0u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        LogCapture log;
        const uint64_t r = AddDomainRelatedMul(h, c.id, c.type, 112, 1048576);
        EXPECT_EQ(r == 0, c.accepted);
        EXPECT_EQ(DomainIsExistMul(h, c.id), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(r, 1u);
            EXPECT_TRUE(log.Has(Cat("DomainId [", c.id, "] is invalid.")));
        }
    }
    UnInitTresorMul(h);
    // No component call at all: even without an instance the answer is 1.
    EXPECT_EQ(AddDomainRelatedMul(nullptr, 1001, 1, 112, 1048576), 1u);
}

TEST_F(MulTest, FinalisingWritesNothing)
{
    void *h = nullptr;
    const KsfNameRecord names = Names();
    ASSERT_EQ(InitTresorMul(&h, &names), 0u);
    ASSERT_EQ(AddDomainMul(h, 10, 0, 112, 1048576), 0u);
    uint32_t keyId = 0;
    ASSERT_EQ(CreateMkWrapperMul(h, 10, &keyId), 0u);
    // With both copies deleted under the open instance, finalising would bring them back if it
    // saved anything.
    fs::remove(main_);
    fs::remove(backup_);
    UnInitTresorMul(h);
    EXPECT_FALSE(fs::exists(main_));
    EXPECT_FALSE(fs::exists(backup_));
}

// Error paths of the file twins: every refusal comes before a key exists.
TEST_F(MulTest, EncryptDataMulRefusals)
{
    const std::string dir = dir_.path();
    const std::vector<uint8_t> secret(32, 7);
    const std::string target = dir_ / "target";
    WriteAll(target, "old");
    fs::create_symlink(target, dir_ / "link");
    // Directory, slash and name add up to 4097: for a directory of 20 characters the name has
    // 4076, and 20 + 1 + 4076 = 4097.
    const std::string longName(4096 - dir.size(), 'n');
    // Encryption adds 80 bytes, so 4017 bytes would give 4097, one over the limit, while 4016 give
    // exactly 4096.
    const std::vector<uint8_t> tooLong(4096 - 80 + 1, 1);
    const std::vector<uint8_t> longest(4096 - 80, 1);
    const struct {
        const char *name;
        const char *dir;
        const uint8_t *plain;
        uint32_t len;
        const char *file;
        int32_t code;
        const char *message;
    } cases[] = {
        {"no directory", nullptr, secret.data(), 32, "f", 600, "Check encrypt param failed."},
        {"no plain text", dir.c_str(), nullptr, 32, "f", 600, "Check encrypt param failed."},
        {"zero length", dir.c_str(), secret.data(), 0, "f", 600, "Check encrypt param failed."},
        {"no file name", dir.c_str(), secret.data(), 32, nullptr, 600, "Check encrypt param failed."},
        {"cipher text above 4096 bytes", dir.c_str(), tooLong.data(), static_cast<uint32_t>(tooLong.size()), "f", 600,
         "Check encrypt param failed."},
        {"the main keystore copy", dir.c_str(), secret.data(), 32, "data.ks", 600, "Check encrypt param failed."},
        {"the backup copy", dir.c_str(), secret.data(), 32, "./data_back.ks", 600, "Check encrypt param failed."},
        {"a joined path of 4097 characters", dir.c_str(), secret.data(), 32, longName.c_str(), 74,
         "Failed to construct file path."},
    };
    // Two cases name the keystore's own files, which output must not replace; the one written with
    // a leading ./ has to be recognised too.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(EncryptDataMul(c.dir, c.plain, c.len, c.file), c.code);
        EXPECT_TRUE(log.Has(c.message));
        // Works as long as no encryption has succeeded in this directory, so the accepted one has
        // to follow the loop.
        EXPECT_FALSE(fs::exists(main_)) << "a key was created";
    }
    // The longest plain text fits; a symbolic link is never written through.
    EXPECT_EQ(EncryptDataMul(dir.c_str(), longest.data(), static_cast<uint32_t>(longest.size()), "big"), 0);
    EXPECT_EQ(ReadAll(dir_ / "big").size(), 4096u);
    EXPECT_EQ(EncryptDataMul(dir.c_str(), secret.data(), 32, "link"), KESTREL_ERR_OPEN);
    EXPECT_EQ(ReadAll(target), std::vector<uint8_t>({'o', 'l', 'd'}));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
}

TEST_F(MulTest, DecryptDataMulRefusals)
{
    const std::string dir = dir_.path();
    WriteAll(dir_ / "empty", "");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    uint8_t out[64];
    uint32_t len = sizeof out;
    const struct {
        const char *name;
        const char *dir;
        const char *file;
        uint8_t *plain;
        uint32_t *len;
        int32_t code;
        const char *message;
    } cases[] = {
        {"no directory", nullptr, "f", out, &len, 600, "check decrypt param fail failed."},
        {"no file", dir.c_str(), nullptr, out, &len, 600, "check decrypt param fail failed."},
        {"no buffer", dir.c_str(), "f", nullptr, &len, 600, "check decrypt param fail failed."},
        {"no length", dir.c_str(), "f", out, nullptr, 600, "check decrypt param fail failed."},
        {"missing file", dir.c_str(), "missing", out, &len, 11, "Open dec file failed."},
        {"empty file", dir.c_str(), "empty", out, &len, 11, "The file len is invalid."},
        {"FIFO", dir.c_str(), "fifo", out, &len, 11, "Open dec file failed."},
        {"not a cipher text", dir.c_str(), "junk", out, &len, 1, "Decrypt Data failed: TRESOR errorCode = "},
    };
    WriteAll(dir_ / "junk", std::string(100, 'j'));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(DecryptDataMul(c.dir, c.file, c.plain, c.len), c.code);
        bool found = false;
        for (const auto &m : log.All()) {
            // rfind from position 0 is a prefix test, needed because the last message ends in an
            // error code that is not fixed here.
            found = found || m.rfind(c.message, 0) == 0;
        }
        EXPECT_TRUE(found);
        EXPECT_FALSE(SetExistsFor(Tid()));
    }
}

// Processes whose instances have their own process locks (keyed by their
// threads): the directory lock keeps them from losing each other's keys.
TEST_F(MulTest, FourProcessesEveryReportedSuccessDecrypts)
{
    constexpr uint32_t kWriters = 4;
    constexpr uint32_t kEach = 8;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<pid_t> pids;
    for (uint32_t w = 0; w < kWriters; ++w) {
        pids.push_back(kestrel::testing::StartChild([&, w] {
            ::close(fds[0]);
            for (uint32_t k = 0; k < kEach; ++k) {
                // Steps of 100 keep the writers apart: writer 0 uses 0 to 7 and writer 3 uses 300
                // to 307.
                const uint32_t i = w * 100 + k;
                const auto s = SecretOf(i);
                const std::string name = Cat("f", i);
                // An id is sent after its encryption succeeded. A failure does not end the child,
                // so it shows up later as a missing id; exit code 4 means the pipe write failed. A
                // write this small is atomic on a pipe, so ids from different writers do not mix.
                if (EncryptDataMul(dir_.path().c_str(), s.data(), static_cast<uint32_t>(s.size()), name.c_str()) == 0 &&
                    ::write(fds[1], &i, sizeof i) != sizeof i) {
                    return 4;
                }
            }
            return 0;
        }));
        tids_.push_back(pids.back());
    }
    ::close(fds[1]);
    // The pipe is read after this wait, which works because at most 32 ids of 4 bytes, 128 in all,
    // fit in its buffer.
    for (pid_t pid : pids) {
        // The writers take turns under the directory lock, so on a loaded
        // machine the last one waits for every write of the others.
        EXPECT_EQ(kestrel::testing::WaitChild(pid, std::chrono::seconds(240)).ExitCode(), 0);
    }
    std::set<uint32_t> reported;
    uint32_t i = 0;
    // The parent closed its own write end, so once the children have exited read returns 0 after
    // the last id instead of blocking.
    while (::read(fds[0], &i, sizeof i) == sizeof i) {
        reported.insert(i);
    }
    ::close(fds[0]);
    EXPECT_EQ(reported.size(), kWriters * kEach);
    for (uint32_t r : reported) {
        SCOPED_TRACE(r);
        std::vector<uint8_t> plain;
        // Decrypting after the writers are done shows that no later save dropped a key that an
        // earlier one had stored.
        ASSERT_EQ(Decrypt(Cat("f", r), &plain), 0);
        EXPECT_EQ(plain, SecretOf(r));
    }
}

}  // namespace
