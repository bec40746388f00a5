#include "support/key_file.h"

#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kestrel::testing {

std::vector<uint8_t> KeyFileBytes(const KeyFileOptions &o)
{
    const size_t keyLen = o.algId == 1 ? 32 : 16;
    std::vector<uint8_t> out(50 + o.plaintext.size());
    out[0] = 0x01;
    out[1] = o.algId;
    uint8_t *salt = out.data() + 2;
    uint8_t *tag = out.data() + 22;
    uint8_t *iv = out.data() + 38;
    RAND_bytes(salt, 16);
    RAND_bytes(iv, 12);
    for (int i = 0; i < 4; ++i) {
        out[18 + i] = static_cast<uint8_t>(o.iterCount >> (8 * i));
    }
    uint8_t key[32];
    if (PKCS5_PBKDF2_HMAC(o.password.data(), static_cast<int>(o.password.size()), salt, 16,
                          static_cast<int>(o.iterCount), EVP_sha256(), static_cast<int>(keyLen), key) != 1) {
        throw std::runtime_error("key file: PBKDF2");
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int m = 0;
    const bool ok =
        EVP_EncryptInit_ex(ctx, keyLen == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm(), nullptr, key, iv) == 1 &&
        EVP_EncryptUpdate(ctx, out.data() + 50, &n, reinterpret_cast<const uint8_t *>(o.plaintext.data()),
                          static_cast<int>(o.plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + 50 + n, &m) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        throw std::runtime_error("key file: GCM");
    }
    if (o.flipTag) {
        tag[0] ^= 0x80;
    }
    return out;
}

void WriteKeyFile(const std::string &path, const KeyFileOptions &o)
{
    const auto bytes = KeyFileBytes(o);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("key file: cannot write " + path);
    }
    ::close(fd);
}

}  // namespace kestrel::testing
