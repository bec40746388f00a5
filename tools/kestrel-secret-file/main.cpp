// kestrel-secret-file makes the secret file that GetPskInfo reads, the way
// the agent's side does: the key material is imported as master key into
// the PSK's keystore slot (KESTREL_PSK_DOMAIN, KESTREL_PSK_KEY_ID) of a
// temporary keystore, the PSK text is encrypted under that domain with
// algorithm 9, the cipher text is written as hexadecimal text, the keystore
// is erased, and the SHA-256 of the file's text is printed. The PSK itself
// is never printed, and neither it nor the key material is taken from the
// command line, where other users could read it.
//
// It stands on the exported interface, the header-only floor and the
// headers the tools share.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <string>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <openssl/sha.h>

#include "atomic_file.h"
#include "base/secret.h"
#include "base/unique.h"
#include "kestrel/keymgmt.h"
#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "library_logs.h"

namespace {

using kestrel::SecretBuffer;

// The algorithm GetPskInfo decrypts the PSK with.
constexpr uint32_t kPskAlgorithm = 9;
constexpr size_t kMaxKeyFile = 1024;

constexpr int kExitUsage = 2;
constexpr int kExitFailed = 1;

// The library logs to standard output until a host sets up log files;
// here standard output carries the hash alone, so records go to stderr.
void StderrLog(const char *typeName, int /*level*/, const char *format, va_list args)
{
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
bool ReadAll(int fd, size_t limit, SecretBuffer *out)
{
    if (!kestrel::IsOk(out->Resize(limit + 1))) {
        return false;
    }
    size_t got = 0;
    while (got < out->size()) {
        const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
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
    out->Shrink(got);
    return true;
}

// ReadFile reads the file at path, or standard input for "-".
bool ReadFile(const std::string &path, size_t limit, SecretBuffer *out)
{
    if (path == "-") {
        return ReadAll(STDIN_FILENO, limit, out);
    }
    const kestrel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return fd && ReadAll(fd.get(), limit, out);
}

// HexOf gives the lowercase hexadecimal text of bytes, made by the library;
// false when it cannot be made (the library has logged why).
bool HexOf(std::span<const uint8_t> bytes, std::string *out)
{
    char *hex = nullptr;
    if (Byte2Hex(bytes.data(), static_cast<uint32_t>(bytes.size()), &hex) != 0) {
        return false;
    }
    out->assign(hex);
    void *block = hex;
    FreePtr(&block);
    return true;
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

int Run(const std::string &keyFile, const std::string &pskFile, const std::string &outFile, const std::string &workDir)
{
    SecretBuffer key;
    if (!ReadFile(keyFile, kMaxKeyFile, &key) || key.empty() || key.size() > kMaxKeyFile) {
        Fail("cannot read the key file, or it is empty or longer than 1024 bytes");
        return kExitUsage;
    }
    SecretBuffer psk;
    if (!ReadFile(pskFile, KESTREL_PSK_MAX_LEN + 1, &psk)) {
        Fail("cannot read the PSK");
        return kExitUsage;
    }
    if (!psk.empty() && psk.data()[psk.size() - 1] == '\n') {
        psk.Shrink(psk.size() - 1);
    }
    if (psk.empty() || psk.size() > KESTREL_PSK_MAX_LEN || std::memchr(psk.data(), '\0', psk.size()) != nullptr) {
        Fail("the PSK must be 1 to 128 bytes of text without NUL");
        return kExitUsage;
    }

    TempKeystore ks;
    if (!ks.Open(workDir)) {
        return kExitFailed;
    }
    // The slot GetPskInfo imports the key material into: the file decrypts
    // there only.
    const auto keyLen = static_cast<uint32_t>(key.size());
    if (AddDomain(KESTREL_PSK_DOMAIN, KESTREL_PSK_DOMAIN_TYPE, keyLen, KESTREL_PSK_KEY_LIFETIME) != 0 ||
        ImportMkWrapper(KESTREL_PSK_DOMAIN, KESTREL_PSK_KEY_ID, key.data(), keyLen) != 0) {
        Fail("cannot import the key material (16 to 1024 bytes)");
        return kExitFailed;
    }
    const ByteBuf plain = psk.View();
    SecretBuffer cipher;
    if (TresorEncryptData(KESTREL_PSK_DOMAIN, kPskAlgorithm, &plain, cipher.Out()) != 0) {
        Fail("cannot encrypt the PSK");
        return kExitFailed;
    }
    std::string text;
    if (!HexOf(cipher.span(), &text)) {
        Fail("cannot write the cipher text as hexadecimal text");
        return kExitFailed;
    }
    cipher.Clear();
    if (text.size() > KESTREL_SECRET_FILE_MAX_LEN) {
        Fail("the secret file would exceed 2048 bytes");
        return kExitFailed;
    }
    if (!ks.Close()) {
        return kExitFailed;
    }
    uint8_t hash[SHA256_DIGEST_LENGTH];
    (void)SHA256(reinterpret_cast<const uint8_t *>(text.data()), text.size(), hash);
    std::string hashText;
    if (!HexOf(hash, &hashText)) {
        Fail("cannot write the hash as hexadecimal text");
        return kExitFailed;
    }
    if (!kestrel::tools::WriteFileAtomically(outFile, text + "\n", 0600)) {
        Fail("cannot write the secret file");
        return kExitFailed;
    }
    std::printf("%s\n", hashText.c_str());
    return std::fflush(stdout) == 0 ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Encrypts a pre-shared key into SECRET_FILE as GetPskInfo reads it and prints\n"
                 "the SHA-256 of the file's text (the hash the agent knows the PSK by).\n"
                 "Exit codes: 0 done, 1 failed, 2 bad usage or input.",
                 "kestrel-secret-file"};
    // As before CLI11: the last of a repeated option counts.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string keyFile;
    std::string pskFile = "-";
    std::string outFile;
    const char *tmp = std::getenv("TMPDIR");
    std::string workDir = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    bool verbose = false;
    app.add_option("--key-file", keyFile, "the key material, raw bytes (16 to 1024)")->type_name("KEY")->required();
    app.add_option("--psk-file", pskFile,
                   "the PSK text, at most 128 bytes without NUL; one final line feed is dropped; standard input "
                   "when absent or '-'")
        ->type_name("PSK_FILE");
    app.add_option("--out", outFile, "written with mode 0600, replaced atomically")
        ->type_name("SECRET_FILE")
        ->required();
    app.add_option("--work-dir", workDir, "where the temporary keystore lives (default: TMPDIR or /tmp)")
        ->type_name("DIR");
    app.add_flag("--verbose", verbose, "also log the library's information messages");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }
    const kestrel::tools::LibraryLogs logs(StderrLog, verbose ? KESTREL_LOG_INFO : KESTREL_LOG_WARN);
    return Run(keyFile, pskFile, outFile, workDir);
}
