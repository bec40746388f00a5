// kestrel-secret-file makes the secret file that GetPskInfo reads, the way
// the agent's side does: the key material is imported as master key at
// domain 10, key id 10 of a temporary keystore (the slot GetPskInfo
// imports into), the PSK text is encrypted under domain 10 with algorithm
// 9, the cipher text is written as hexadecimal text, the keystore is
// erased, and the SHA-256 of the file's text is printed. The PSK itself is
// never printed, and neither it nor the key material is taken from the
// command line, where other users could read it.
//
// It stands on the exported interface alone.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "kestrel/keymgmt.h"
#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "kestrel/util.h"

namespace {

constexpr uint32_t kPskDomain = 10;
constexpr uint32_t kPskKeyId = 10;
constexpr uint8_t kPskDomainType = 1;
constexpr uint32_t kPskKeyLifetime = 180;
constexpr uint32_t kPskAlgorithm = 9;
constexpr size_t kMaxKeyFile = 1024;

constexpr int kExitUsage = 2;
constexpr int kExitFailed = 1;

const char kUsage[] =
    "usage: kestrel-secret-file --key-file KEY --out SECRET_FILE [--psk-file PSK_FILE] [--work-dir DIR] [--verbose]\n"
    "\n"
    "Encrypts a pre-shared key into SECRET_FILE as GetPskInfo reads it and prints\n"
    "the SHA-256 of the file's text (the hash the agent knows the PSK by).\n"
    "\n"
    "  --key-file KEY       the key material, raw bytes (16 to 1024)\n"
    "  --psk-file PSK_FILE  the PSK text, at most 128 bytes without NUL; one final\n"
    "                       line feed is dropped; standard input when absent or '-'\n"
    "  --out SECRET_FILE    written with mode 0600, replaced atomically\n"
    "  --work-dir DIR       where the temporary keystore lives (default: TMPDIR or /tmp)\n"
    "  --verbose            also log the library's information messages\n";

// Secret bytes, wiped when they go.
struct Secret {
    std::vector<uint8_t> bytes;
    ~Secret()
    {
        if (!bytes.empty()) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    }
};

int g_logLevel = KESTREL_LOG_WARN;

// The library logs to standard output until a host sets up log files;
// here standard output carries the hash alone, so records go to stderr.
void StderrLog(const char *typeName, int level, const char *format, va_list args)
{
    if (level > g_logLevel) {
        return;
    }
    std::fprintf(stderr, "[%s] ", typeName);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

void Fail(const char *what)
{
    std::fprintf(stderr, "kestrel-secret-file: %s\n", what);
}

// ReadAll reads at most limit + 1 bytes of fd into out (so "too long" can be
// told apart); false on a read error.
bool ReadAll(int fd, size_t limit, Secret *out)
{
    out->bytes.assign(limit + 1, 0);
    size_t got = 0;
    while (got < out->bytes.size()) {
        const ssize_t n = ::read(fd, out->bytes.data() + got, out->bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    OPENSSL_cleanse(out->bytes.data() + got, out->bytes.size() - got);
    out->bytes.resize(got);
    return true;
}

bool ReadFile(const char *path, size_t limit, Secret *out)
{
    const int fd = std::strcmp(path, "-") == 0 ? STDIN_FILENO : ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    const bool ok = ReadAll(fd, limit, out);
    if (fd != STDIN_FILENO) {
        (void)::close(fd);
    }
    return ok;
}

std::string DirName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// WriteAtomically replaces path with text: a temporary file beside it
// (0600), written, synced, renamed over it, the directory synced.
bool WriteAtomically(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        (void)::unlink(tmp.c_str());
        return false;
    }
    const int dir = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    const bool synced = ::fsync(dir) == 0;
    (void)::close(dir);
    return synced;
}

std::string HexOf(const uint8_t *bytes, size_t len)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * len);
    for (size_t i = 0; i < len; ++i) {
        s.push_back(kDigits[bytes[i] >> 4]);
        s.push_back(kDigits[bytes[i] & 0xF]);
    }
    return s;
}

// The temporary keystore: a private directory and the component instance
// opened on it. Erased and removed when it goes, whatever happened.
class TempKeystore {
public:
    ~TempKeystore() { (void)Close(); }

    bool Open(const std::string &workDir)
    {
        std::string templ = workDir + "/kestrel-secret-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) {
            Fail("cannot create the temporary keystore directory");
            return false;
        }
        dir_ = templ;
        main_ = dir_ + "/cfs.ks";
        backup_ = dir_ + "/cfs_backup.ks";
        const KsfNameRecord names{main_.c_str(), backup_.c_str(), nullptr};
        if (InitTresor(&names) != 0) {
            Fail("cannot open the temporary keystore");
            return false;
        }
        open_ = true;
        return true;
    }

    // Close erases both keystore files and removes the directory.
    bool Close()
    {
        if (dir_.empty()) {
            return true;
        }
        const bool erased = SecureEraseKsfFile(main_.c_str(), backup_.c_str()) == 0;
        if (open_) {
            UnInitTresor();
            open_ = false;
        }
        // The pair's lock file ("cfs.ks.lock"): this directory is ours alone.
        (void)::unlink((main_ + KESTREL_KEYMGMT_LOCK_SUFFIX).c_str());
        const bool removed = ::rmdir(dir_.c_str()) == 0;
        dir_.clear();
        if (!erased || !removed) {
            Fail("cannot erase the temporary keystore");
        }
        return erased && removed;
    }

private:
    std::string dir_;
    std::string main_;
    std::string backup_;
    bool open_ = false;
};

int Run(const char *keyFile, const char *pskFile, const char *outFile, const std::string &workDir)
{
    Secret key;
    if (!ReadFile(keyFile, kMaxKeyFile, &key) || key.bytes.empty() || key.bytes.size() > kMaxKeyFile) {
        Fail("cannot read the key file, or it is empty or longer than 1024 bytes");
        return kExitUsage;
    }
    Secret psk;
    if (!ReadFile(pskFile, KESTREL_PSK_MAX_LEN + 1, &psk)) {
        Fail("cannot read the PSK");
        return kExitUsage;
    }
    if (!psk.bytes.empty() && psk.bytes.back() == '\n') {
        psk.bytes.pop_back();
    }
    if (psk.bytes.empty() || psk.bytes.size() > KESTREL_PSK_MAX_LEN ||
        std::memchr(psk.bytes.data(), '\0', psk.bytes.size()) != nullptr) {
        Fail("the PSK must be 1 to 128 bytes of text without NUL");
        return kExitUsage;
    }

    TempKeystore ks;
    if (!ks.Open(workDir)) {
        return kExitFailed;
    }
    const auto keyLen = static_cast<uint32_t>(key.bytes.size());
    if (AddDomain(kPskDomain, kPskDomainType, keyLen, kPskKeyLifetime) != 0 ||
        ImportMkWrapper(kPskDomain, kPskKeyId, key.bytes.data(), keyLen) != 0) {
        Fail("cannot import the key material (16 to 1024 bytes)");
        return kExitFailed;
    }
    const ByteBuf plain{psk.bytes.data(), static_cast<uint32_t>(psk.bytes.size())};
    ByteBuf cipher{};
    if (TresorEncryptData(kPskDomain, kPskAlgorithm, &plain, &cipher) != 0) {
        Fail("cannot encrypt the PSK");
        return kExitFailed;
    }
    const std::string text = HexOf(cipher.data, cipher.len);
    SecureFreeBytes(&cipher);
    if (text.size() > KESTREL_SECRET_FILE_MAX_LEN) {
        Fail("the secret file would exceed 2048 bytes");
        return kExitFailed;
    }
    if (!ks.Close()) {
        return kExitFailed;
    }
    if (!WriteAtomically(outFile, text + "\n")) {
        Fail("cannot write the secret file");
        return kExitFailed;
    }
    uint8_t hash[SHA256_DIGEST_LENGTH];
    (void)SHA256(reinterpret_cast<const uint8_t *>(text.data()), text.size(), hash);
    std::printf("%s\n", HexOf(hash, sizeof hash).c_str());
    return std::fflush(stdout) == 0 ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char **argv)
{
    const struct option options[] = {
        {"key-file", required_argument, nullptr, 'k'},
        {"psk-file", required_argument, nullptr, 'p'},
        {"out", required_argument, nullptr, 'o'},
        {"work-dir", required_argument, nullptr, 'w'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    const char *keyFile = nullptr;
    const char *pskFile = "-";
    const char *outFile = nullptr;
    const char *tmp = std::getenv("TMPDIR");
    std::string workDir = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    for (int c; (c = ::getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        switch (c) {
        case 'k':
            keyFile = optarg;
            break;
        case 'p':
            pskFile = optarg;
            break;
        case 'o':
            outFile = optarg;
            break;
        case 'w':
            workDir = optarg;
            break;
        case 'v':
            g_logLevel = KESTREL_LOG_INFO;
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        default:
            std::fputs(kUsage, stderr);
            return kExitUsage;
        }
    }
    if (keyFile == nullptr || outFile == nullptr || optind != argc) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    g_logWrapper.logLevel = KESTREL_LOG_DEBUG;
    g_logWrapper.runLogFunc = StderrLog;
    g_logWrapper.secLogFunc = StderrLog;
    g_logWrapper.opLogFunc = StderrLog;
    return Run(keyFile, pskFile, outFile, workDir);
}
