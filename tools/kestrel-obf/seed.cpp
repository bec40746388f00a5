#include "seed.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/unique.h"
#include "kestrel/obfuscation.h"
#include "safetensors.h"

namespace kobf {

using kestrel::UniqueFd;

Seed ReadPrivateFile(const std::string &path, const std::string &what, uint32_t minLen, uint32_t maxLen,
                     const std::string &lengthHint)
{
    // No-follow: a link planted in place of the file must not make us read
    // another file as the secret.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        throw Failure(path + ": cannot open the " + what + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw Failure(path + ": the " + what + " is not a regular file");
    }
    if (st.st_uid != ::geteuid()) {
        throw Failure(path + ": the " + what + " belongs to another user; it must be owned by the user running " +
                      "kestrel-obf");
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw Failure(path + ": permissions " + mode + " are too open: a " + what +
                      " must be accessible by its owner only (chmod 600 " + path + ")");
    }
    if (st.st_size < minLen || st.st_size > maxLen) {
        throw Failure(path + ": " + lengthHint + " is " + std::to_string(st.st_size) + " bytes; it must have " +
                      std::to_string(minLen) + " to " + std::to_string(maxLen) + " bytes");
    }
    Seed bytes;
    if (!kestrel::IsOk(bytes.Resize(static_cast<size_t>(st.st_size)))) {
        throw Failure(path + ": out of memory for the " + what);
    }
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw Failure(path + ": cannot read the " + what);
        }
        got += static_cast<size_t>(n);
    }
    return bytes;
}

std::string SeedCheck(const Seed &seed)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (HMAC(EVP_sha256(), seed.data(), static_cast<int>(seed.size()),
             reinterpret_cast<const unsigned char *>(kSeedCheckLabel.data()), kSeedCheckLabel.size(), mac,
             &macLen) == nullptr ||
        macLen < 16) {
        throw Failure("HMAC-SHA256 failed: no seed check");
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < 16; ++i) {
        hex += digits[mac[i] >> 4];
        hex += digits[mac[i] & 15];
    }
    OPENSSL_cleanse(mac, sizeof mac);
    return hex;
}

Seed ReadSeedFile(const std::string &path)
{
    return ReadPrivateFile(path, "seed file", kMinSeedLen, kMaxSeedLen, "the seed");
}

void WriteNewSeed(const std::string &path)
{
    uint8_t bytes[kNewSeedLen];
    const kestrel::ScopedWipe wipe(bytes, sizeof bytes);
    if (GenerateRandomBytes(kNewSeedLen, bytes) != 0) {
        throw Failure("GenerateRandomBytes failed: no random bytes for the seed");
    }
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        const int err = errno;
        throw Failure(path + ": cannot create the seed file: " + std::strerror(err) +
                      (err == EEXIST ? " (an existing seed is never overwritten)" : ""));
    }
    bool ok = ::fchmod(fd.get(), 0600) == 0;
    size_t put = 0;
    while (ok && put < kNewSeedLen) {
        const ssize_t n = ::write(fd.get(), bytes + put, kNewSeedLen - put);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        put += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd.get()) == 0;
    if (!ok) {
        const int err = errno;
        ::unlink(path.c_str());
        throw Failure(path + ": cannot write the seed file: " + std::strerror(err));
    }
}

}  // namespace kobf
