// GetPskInfo end to end: secret files made by the kestrel-secret-file tool,
// decrypted in a temporary working directory (the temporary keystore is
// "<cwd>/<pid>cfs.ks").
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "kestrel/keymgmt.h"
#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kestrel::testing::LogCapture;
using kestrel::testing::TempDir;

using PskBuf = std::array<char, KESTREL_PSK_BUF_LEN>;
using Hash = std::array<uint8_t, KESTREL_PSK_HASH_LEN>;

// 32 bytes starting 0x5A, 0x5D, 0x54; since 7 is odd, no two are equal.
const std::vector<uint8_t> kKey = [] {
    std::vector<uint8_t> k(32);
    for (size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<uint8_t>(0x5A ^ (i * 7));
    }
    return k;
}();

// Binary mode keeps carriage returns and the final line feed, which the tests count on.
std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of the statement, so the content is on file before anyone
// else opens it.
void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Hashes the characters as they stand. For a secret file that means the hex text, not the bytes it
// encodes, so upper and lower case digits give different hashes.
Hash Sha256(const std::string &text)
{
    Hash h{};
    SHA256(reinterpret_cast<const uint8_t *>(text.data()), text.size(), h.data());
    return h;
}

// Lower case with the high half first, 0x5A becoming "5a", to match what the tool prints.
std::string Hex(const Hash &h)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : h) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

// Comparing with this checks the whole buffer: the PSK, its terminator and zeros up to the end.
// psk must fit into KESTREL_PSK_BUF_LEN.
PskBuf Padded(const std::string &psk)
{
    PskBuf b{};
    std::memcpy(b.data(), psk.data(), psk.size());
    return b;
}

// RunTool runs kestrel-secret-file and returns its exit code and output.
int RunTool(const std::vector<std::string> &args, std::string *out)
{
    std::vector<std::string> argv{KESTREL_SECRET_FILE_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    const kestrel::testing::ProgramResult r = kestrel::testing::RunProgram(argv);
    *out += r.out;
    return r.ExitCode();
}

class PskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char buf[PATH_MAX];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        oldCwd_ = buf;
        ASSERT_EQ(::chdir(work_.path().c_str()), 0);
        const std::string pid = std::to_string(::getpid());
        // Process id 4242 gives 4242cfs.ks and 4242cfs_backup.ks. These must match the names
        // GetPskInfo builds, or NoKeystoreLeft would look for files that never exist.
        mainKsf_ = work_ / (pid + "cfs.ks");
        backupKsf_ = work_ / (pid + "cfs_backup.ks");
    }
    // Runs before the TempDir members are destroyed, so the process is no longer inside a
    // directory that is going away.
    void TearDown() override { ASSERT_EQ(::chdir(oldCwd_.c_str()), 0); }

    // MakeSecretFile has the tool encrypt psk under key into name (beside
    // the working directory) and returns the hash it printed.
    std::string MakeSecretFile(const std::string &psk, const std::vector<uint8_t> &key, const std::string &name)
    {
        const std::string keyFile = files_ / "key.bin";
        const std::string pskFile = files_ / "psk.txt";
        WriteBytes(keyFile, key);
        WriteText(pskFile, psk);
        std::string out;
        // The tool's work directory is files_, which keeps its own temporary files out of the
        // directory where GetPskInfo's keystore is looked for.
        const int rc = RunTool(
            {"--key-file", keyFile, "--psk-file", pskFile, "--out", files_ / name, "--work-dir", files_.path()}, &out);
        EXPECT_EQ(rc, 0);
        // The clear key and PSK go once the tool is done; later calls have only the encrypted file
        // to work from.
        fs::remove(keyFile);
        fs::remove(pskFile);
        return out;
    }
    // Only joins the names; some tests use it for files that do not exist.
    std::string SecretPath(const std::string &name) const { return files_ / name; }

    int32_t Get(const std::string &file, const std::vector<uint8_t> &key, PskBuf *psk, Hash *hash)
    {
        return GetPskInfo(file.c_str(), key.data(), static_cast<uint32_t>(key.size()), psk->data(), hash->data());
    }

    // No temporary keystore of this process is left in the working directory.
    bool NoKeystoreLeft() const
    {
        // symlink_status does not follow links, so a link counts as left behind even when its
        // target is gone.
        return !fs::exists(fs::symlink_status(mainKsf_)) && !fs::exists(fs::symlink_status(backupKsf_));
    }

    // LeaveKeystore leaves a valid keystore under this process's names that
    // already holds a key in the PSK's slot, as an interrupted call would.
    void LeaveKeystore(const std::vector<uint8_t> &key)
    {
        // The domain has to exist before a key can be imported into it. UnInitTresor then closes
        // the component without erasing the files, so the GetPskInfo call that follows starts it
        // afresh and meets them on disk.
        const KsfNameRecord names{mainKsf_.c_str(), backupKsf_.c_str(), nullptr};
        ASSERT_EQ(InitTresor(&names), 0u);
        EXPECT_EQ(AddDomain(10, 1, static_cast<uint32_t>(key.size()), 180), 0u);
        EXPECT_EQ(ImportMkWrapper(10, 10, key.data(), static_cast<uint32_t>(key.size())), 0u);
        UnInitTresor();
        ASSERT_TRUE(fs::exists(mainKsf_));
    }

    TempDir work_{"psk_cwd"};
    TempDir files_{"psk_files"};
    std::string oldCwd_;
    std::string mainKsf_;
    std::string backupKsf_;
};

TEST_F(PskTest, DecryptsTheToolsSecretFileAndHashesItsText)
{
    const std::string psk = "correct horse battery staple";
    const std::string printed = MakeSecretFile(psk, kKey, "secret.hex");
    const std::string text = ReadText(SecretPath("secret.hex"));
    ASSERT_EQ(text.back(), '\n');
    // The text without its line feed is what GetPskInfo hashes.
    const std::string hex = text.substr(0, text.size() - 1);

    PskBuf out{};
    Hash hash{};
    ASSERT_EQ(Get(SecretPath("secret.hex"), kKey, &out, &hash), 0);
    EXPECT_EQ(out, Padded(psk));
    EXPECT_EQ(hash, Sha256(hex));
    // The tool and the library must agree on the hash; the tool adds a line feed to its output.
    EXPECT_EQ(printed, Hex(hash) + "\n");
    EXPECT_TRUE(NoKeystoreLeft());
}

TEST_F(PskTest, LongestPskComesBackWithItsTerminator)
{
    // Fills the buffer up to the last place a PSK byte may take.
    const std::string psk(KESTREL_PSK_MAX_LEN, 'p');
    MakeSecretFile(psk, kKey, "long.hex");
    PskBuf out;
    out.fill('x');  // the terminator is guaranteed, whatever the caller left
    Hash hash{};
    ASSERT_EQ(Get(SecretPath("long.hex"), kKey, &out, &hash), 0);
    EXPECT_EQ(out, Padded(psk));
}

// One final line feed is not part of the text; nothing else is stripped.
TEST_F(PskTest, OnlyOneFinalLineFeedIsDropped)
{
    const std::string psk = "s3cret";
    MakeSecretFile(psk, kKey, "made.hex");
    const std::string made = ReadText(SecretPath("made.hex"));
    const std::string hex = made.substr(0, made.size() - 1);
    // Upper case digits decode to the same cipher text, so the PSK is unchanged while the hash
    // differs.
    std::string upper = hex;
    for (char &c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // With one line feed dropped, the carriage return and double line feed cases are still one
    // character longer than hex and count as invalid. The space replaces the character at index
    // 10, so the length is right and the digit scan is what fails.
    const struct {
        const char *name;
        std::string content;
        int32_t code;
        std::string hashed;
    } cases[] = {
        {"without line feed", hex, 0, hex},
        {"with one line feed", hex + "\n", 0, hex},
        {"upper case digits", upper + "\n", 0, upper},
        {"carriage return and line feed", hex + "\r\n", KESTREL_ERR_INVALID, hex + "\r"},
        {"two line feeds", hex + "\n\n", KESTREL_ERR_INVALID, hex + "\n"},
        {"a space inside", hex.substr(0, 10) + " " + hex.substr(11), KESTREL_ERR_SCAN,
         hex.substr(0, 10) + " " + hex.substr(11)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(SecretPath("case.hex"), c.content);
        PskBuf out{};
        Hash hash{};
        EXPECT_EQ(Get(SecretPath("case.hex"), kKey, &out, &hash), c.code);
        EXPECT_EQ(out, c.code == 0 ? Padded(psk) : PskBuf{});
        // Holds for the failing cases too: the hash is taken from the text before its digits are
        // judged.
        EXPECT_EQ(hash, Sha256(c.hashed));
        EXPECT_TRUE(NoKeystoreLeft());
    }
}

// The size bounds hold for the open file; 2048 bytes get past them (the
// random cipher text then fails to decrypt).
TEST_F(PskTest, SecretFileSizeBounds)
{
    const struct {
        size_t size;
        int32_t code;
    } cases[] = {
        {0, KESTREL_SEED_ERR_SECRET_FILE}, {2048, KESTREL_SEED_ERR_PSK_DECRYPT}, {2049, KESTREL_SEED_ERR_SECRET_FILE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::string text(c.size, '0');
        for (size_t i = 0; i < text.size(); ++i) {
            // Steps of 5 modulo 16 give 3, 8, d and so on through all sixteen digits. The text is
            // valid hex, so the two refused sizes fail on length alone.
            text[i] = "0123456789abcdef"[(i * 5 + 3) % 16];
        }
        WriteText(SecretPath("sized.hex"), text);
        LogCapture log;
        PskBuf out{};
        Hash hash{};
        EXPECT_EQ(Get(SecretPath("sized.hex"), kKey, &out, &hash), c.code);
        // Checked in both directions: 2048 bytes must not log the size message.
        EXPECT_EQ(log.Has("The length of secret file is 0 or exceeds the maximum value."),
                  c.code == KESTREL_SEED_ERR_SECRET_FILE);
        EXPECT_TRUE(NoKeystoreLeft());
    }
}

TEST_F(PskTest, WrongKeyFailsWithAZeroBufferAndNoKeystoreLeft)
{
    MakeSecretFile("the psk", kKey, "secret.hex");
    std::vector<uint8_t> other = kKey;
    // One flipped bit keeps the length, so the import succeeds and the failure comes only with
    // decryption.
    other[0] ^= 1;
    LogCapture log;
    PskBuf out{};
    Hash hash{};
    EXPECT_EQ(Get(SecretPath("secret.hex"), other, &out, &hash), KESTREL_SEED_ERR_PSK_DECRYPT);
    EXPECT_EQ(out, PskBuf{});
    EXPECT_TRUE(NoKeystoreLeft());
    bool logged = false;
    for (const auto &m : log.All()) {
        // The message ends in the component's own code, so only its start is compared; rfind from
        // position 0 is a prefix test.
        logged = logged || m.rfind("Failed to decrypt the psk encrypted by the mk, tresor ret is ", 0) == 0;
    }
    EXPECT_TRUE(logged);
}

// Key material the component refuses: the keystore it was imported into
// is erased at once instead of staying for a later call.
TEST_F(PskTest, FailedImportLeavesNoKeystore)
{
    MakeSecretFile("the psk", kKey, "secret.hex");
    // Four bytes pass the check for a zero length and are turned down only by the import.
    const std::vector<uint8_t> tiny(4, 0x11);
    PskBuf out{};
    Hash hash{};
    EXPECT_EQ(Get(SecretPath("secret.hex"), tiny, &out, &hash), KESTREL_SEED_ERR_PSK_IMPORT);
    EXPECT_TRUE(NoKeystoreLeft());
    EXPECT_EQ(out, PskBuf{});
}

// A leftover keystore of this process id is erased before the new one is
// made: a valid one through the component, one that cannot be verified (a
// process killed while writing it) directly.
TEST_F(PskTest, LeftoverKeystoresAreErasedFirst)
{
    MakeSecretFile("left over", kKey, "secret.hex");
    // As long as kKey but different, so decrypting with the leftover key would fail instead of
    // returning the PSK.
    const std::vector<uint8_t> stale(32, 0x77);
    const struct {
        const char *name;
        std::function<void()> leave;
    } cases[] = {{"valid keystore holding another key in the slot", [&] { LeaveKeystore(stale); }},
                 {"torn main copy alone",
                  [&] {
                      LeaveKeystore(stale);
                      const std::string image = ReadText(mainKsf_);
                      // Without the backup there is no intact copy to fall back on, only the half
                      // image written next.
                      fs::remove(backupKsf_);
                      WriteText(mainKsf_, image.substr(0, image.size() / 2));
                  }},
                 {"both copies garbage",
                  [&] {
                      WriteText(mainKsf_, std::string(300, 'g'));
                      WriteText(backupKsf_, std::string(17, 'h'));
                  }},
                 {"backup alone", [&] {
                      LeaveKeystore(stale);
                      fs::remove(mainKsf_);
                  }}};
    // Each successful call erases both names, so the next case starts from an empty directory.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        PskBuf out{};
        Hash hash{};
        EXPECT_EQ(Get(SecretPath("secret.hex"), kKey, &out, &hash), 0);
        EXPECT_EQ(out, Padded("left over"));
        EXPECT_TRUE(NoKeystoreLeft());
    }
}

TEST_F(PskTest, KeystoreNameThatIsASymbolicLinkIsRefused)
{
    MakeSecretFile("the psk", kKey, "secret.hex");
    const std::string target = files_ / "target";
    WriteText(target, "untouched");
    // Each name is linked on its own, so a check that covered only the main copy would be caught.
    for (const std::string *name : {&mainKsf_, &backupKsf_}) {
        SCOPED_TRACE(*name);
        fs::create_symlink(target, *name);
        LogCapture log;
        PskBuf out{};
        Hash hash{};
        EXPECT_EQ(Get(SecretPath("secret.hex"), kKey, &out, &hash), KESTREL_SEED_ERR_KSF_LINK);
        EXPECT_TRUE(log.Has("Get ksf path: Ksf path is a symbolic link."));
        // Erasing or writing through the link would have changed this text.
        EXPECT_EQ(ReadText(target), "untouched");
        // Removes the link and not its target, which the second round uses again.
        fs::remove(*name);
    }
}

// The name is examined before anything is opened: a FIFO is never opened
// (no wait for a writer), and nothing but a regular file is read.
TEST_F(PskTest, SecretFileIsExaminedFirstAndReadOnlyAsARegularFile)
{
    MakeSecretFile("the psk", kKey, "secret.hex");
    fs::create_symlink(SecretPath("secret.hex"), SecretPath("link.hex"));
    ASSERT_EQ(::mkfifo(SecretPath("fifo.hex").c_str(), 0600), 0);
    fs::create_directory(SecretPath("dir.hex"));
    const struct {
        const char *name;
        int32_t code;
        const char *message;
    } cases[] = {
        {"link.hex", KESTREL_SEED_ERR_SECRET_FILE, "The secret file is not a regular file."},
        {"fifo.hex", KESTREL_SEED_ERR_SECRET_FILE, "The secret file is not a regular file."},
        {"dir.hex", KESTREL_SEED_ERR_SECRET_FILE, "The secret file is not a regular file."},
        {"missing.hex", KESTREL_UTIL_ERR_STAT, "Stat secret file failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        PskBuf out{};
        Hash hash{};
        hash.fill(0xEE);
        EXPECT_EQ(Get(SecretPath(c.name), kKey, &out, &hash), c.code);
        EXPECT_TRUE(log.Has(c.message));
        EXPECT_TRUE(log.Has("Get secret file's content failed."));
        Hash untouched;
        untouched.fill(0xEE);
        EXPECT_EQ(hash, untouched);
        EXPECT_TRUE(NoKeystoreLeft());
    }
}

TEST_F(PskTest, MissingArgumentsAreRefusedBeforeAnything)
{
    const std::string file = SecretPath("secret.hex");
    PskBuf out{};
    Hash hash{};
    const uint32_t len = static_cast<uint32_t>(kKey.size());
    EXPECT_EQ(GetPskInfo(nullptr, kKey.data(), len, out.data(), hash.data()), KESTREL_ERR_INVALID);
    EXPECT_EQ(GetPskInfo(file.c_str(), nullptr, len, out.data(), hash.data()), KESTREL_ERR_INVALID);
    EXPECT_EQ(GetPskInfo(file.c_str(), kKey.data(), len, nullptr, hash.data()), KESTREL_ERR_INVALID);
    EXPECT_EQ(GetPskInfo(file.c_str(), kKey.data(), len, out.data(), nullptr), KESTREL_ERR_INVALID);
    EXPECT_EQ(hash, Hash{});
}

// A key length of 0 is no argument error: the file is read and hashed,
// and the import of an empty key fails.
TEST_F(PskTest, KeyLengthZeroReadsAndHashesThenFailsTheImport)
{
    const std::string printed = MakeSecretFile("the psk", kKey, "secret.hex");
    PskBuf out{};
    Hash hash{};
    EXPECT_EQ(GetPskInfo(SecretPath("secret.hex").c_str(), kKey.data(), 0, out.data(), hash.data()),
              KESTREL_SEED_ERR_PSK_IMPORT);
    std::string text = ReadText(SecretPath("secret.hex"));
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    EXPECT_EQ(hash, Sha256(text));
    EXPECT_EQ(out, PskBuf{});
    EXPECT_TRUE(NoKeystoreLeft());
}

TEST_F(PskTest, ImportMkWrapperActivatesTheImportedKey)
{
    const KsfNameRecord names{mainKsf_.c_str(), backupKsf_.c_str(), nullptr};
    ASSERT_EQ(InitTresor(&names), 0u);
    ASSERT_EQ(AddDomain(10, 1, 32, 180), 0u);
    EXPECT_EQ(ImportMkWrapper(10, 10, kKey.data(), 32), 0u);
    uint8_t plainBytes[] = {1, 2, 3};
    const ByteBuf plain{plainBytes, sizeof plainBytes};
    ByteBuf cipher{};
    EXPECT_EQ(TresorEncryptData(10, 9, &plain, &cipher), 0);  // only an active key encrypts
    SecureFreeBytes(&cipher);
    // Starts after the first import, so the single message counted below comes from the second.
    LogCapture log;
    // The slot is already taken, so the same key is refused a second time.
    EXPECT_NE(ImportMkWrapper(10, 10, kKey.data(), 32), 0u);
    ASSERT_EQ(log.All().size(), 1u);
    EXPECT_EQ(log.All()[0].rfind("Tresor register mk fail, TRESOR errorCode = ", 0), 0u);
    // The keystore files are erased while the component is still initialised; UnInitTresor comes
    // last.
    EXPECT_EQ(SecureEraseKsfFile(mainKsf_.c_str(), backupKsf_.c_str()), 0);
    UnInitTresor();
}

// A leftover that cannot be verified is erased directly, but only when it
// can be ours: a regular file of this user with one link and at most
// 2 MiB. A file planted under the name in a shared directory is refused
// and left alone, whatever its size.
TEST_F(PskTest, LeftoverThatCannotBeOursIsLeftAlone)
{
    MakeSecretFile("the psk", kKey, "secret.hex");
    const std::string victim = files_ / "victim";
    struct Case {
        const char *name;
        bool needsRoot;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a hard link to another file", false,
         [&] {
             WriteText(victim, std::string(300, 'g'));
             fs::create_hard_link(victim, mainKsf_);
         }},
        {"a sparse file above 2 MiB", false,
         [&] {
             WriteText(mainKsf_, std::string(300, 'g'));
             fs::resize_file(mainKsf_, (2u << 20) + 1);
         }},
        {"a file of another user", true,
         [&] {
             WriteText(mainKsf_, std::string(300, 'g'));
             ASSERT_EQ(::chown(mainKsf_.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            continue;  // needs root to hand a file to another user
        }
        c.plant();
        const std::string before = ReadText(mainKsf_);
        PskBuf out{};
        Hash hash{};
        LogCapture log;
        EXPECT_EQ(Get(SecretPath("secret.hex"), kKey, &out, &hash), KESTREL_SEED_ERR_KSF_INIT);
        EXPECT_TRUE(log.Has("Secure erase: the file is not a small file of the user, it is left alone."));
        EXPECT_EQ(ReadText(mainKsf_), before);
        EXPECT_EQ(out, PskBuf{});
        fs::remove(mainKsf_);
        fs::remove(victim);
    }
}

// GetPskInfo serialises itself with the data operations, which share the
// process-wide instance: another thread encrypting and decrypting all the
// while neither fails nor finds its keystore replaced, and nothing is left
// in the working directory.
TEST_F(PskTest, RunsBesideDataOperationsOfAnotherThread)
{
    MakeSecretFile("beside", kKey, "secret.hex");
    TempDir data{"psk_data"};
    const std::vector<uint8_t> secret(24, 0x3C);
    constexpr int kRounds = 12;
    std::atomic<int> dataFailures{0};
    std::thread worker([&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::string out = data / ("s" + std::to_string(i % 4) + ".enc");
            std::vector<uint8_t> plain(4096);
            uint32_t len = static_cast<uint32_t>(plain.size());
            if (EncryptData(data.path().c_str(), secret.data(), static_cast<uint32_t>(secret.size()), out.c_str()) !=
                    0 ||
                DecryptData(data.path().c_str(), out.c_str(), plain.data(), &len) != 0 || len != secret.size()) {
                dataFailures.fetch_add(1);
            }
        }
    });
    int pskFailures = 0;
    for (int i = 0; i < kRounds; ++i) {
        PskBuf out{};
        Hash hash{};
        pskFailures += Get(SecretPath("secret.hex"), kKey, &out, &hash) == 0 && out == Padded("beside") ? 0 : 1;
    }
    worker.join();
    EXPECT_EQ(pskFailures, 0);
    EXPECT_EQ(dataFailures.load(), 0);
    EXPECT_TRUE(fs::is_empty(work_.path()));
}

// A host that serialises with GetMutex, as the seed operations do, calls
// GetPskInfo with the mutex held; the call goes on under that hold and
// leaves it held.
TEST_F(PskTest, CallerHoldingTheLibraryMutexIsServed)
{
    MakeSecretFile("held", kKey, "secret.hex");
    ASSERT_EQ(pthread_mutex_lock(GetMutex(nullptr)), 0);
    PskBuf out{};
    Hash hash{};
    EXPECT_EQ(Get(SecretPath("secret.hex"), kKey, &out, &hash), 0);
    EXPECT_EQ(out, Padded("held"));
    EXPECT_EQ(pthread_mutex_lock(GetMutex(nullptr)), EDEADLK);  // still ours
    ASSERT_EQ(pthread_mutex_unlock(GetMutex(nullptr)), 0);
    EXPECT_TRUE(NoKeystoreLeft());
}

TEST(SecretFileTool, RefusesPsksItCannotCarry)
{
    TempDir dir("tool");
    // A usable key, which leaves the PSK as the only cause of exit code 2.
    WriteBytes(dir / "key.bin", kKey);
    const struct {
        const char *name;
        std::string psk;
    } cases[] = {{"empty", ""},
                 {"only a line feed", "\n"},
                 {"longer than 128 bytes", std::string(129, 'a')},
                 {"with a NUL", std::string("ab\0cd", 5)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(dir / "psk.txt", c.psk);
        std::string out;
        EXPECT_EQ(RunTool({"--key-file", dir / "key.bin", "--psk-file", dir / "psk.txt", "--out", dir / "s.hex",
                           "--work-dir", dir.path()},
                          &out),
                  2);
        // A refused PSK must not yield a hash that a caller could take for a result.
        EXPECT_EQ(out, "");
        EXPECT_FALSE(fs::exists(dir / "s.hex"));
    }
    // No stray keystore directory is left in the work directory.
    size_t entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir.path())) {
        ++entries;
    }
    // key.bin and psk.txt, the latter overwritten by each case.
    EXPECT_EQ(entries, 2u);
}

}  // namespace
