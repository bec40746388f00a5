// The agent client's encrypted key file (layout in devpki.h), written with
// its own EVP calls, apart from the library's reader.
#include "devpki/devpki.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace kestrel::devpki {
namespace {

// Offsets of the header fields, and its size.
enum : size_t { kSalt = 2, kIter = 18, kTag = 22, kIv = 38, kHeader = 50 };

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

}  // namespace

// The file is built in a local vector and moved to *out only when every step succeeded, so a
// failed call leaves *out as it was.
bool KeyFileBytes(const KeyFileOptions &o, std::vector<uint8_t> *out)
{
    const bool wide = o.algId == 1;
    // GCM cipher text is as long as its plain text, so the size is known up front: 100 bytes of
    // plain text make a file of 150.
    std::vector<uint8_t> file(kHeader + o.plaintext.size());
    file[0] = o.unused;
    file[1] = o.algId;
    // The default 10000 is 0x2710, stored as 10 27 00 00 at offsets 18 to 21.
    for (size_t i = 0; i < 4; ++i) {
        file[kIter + i] = static_cast<uint8_t>(o.iterCount >> (8 * i));
    }
    uint8_t key[32];
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int fin = 0;
    // The order matters: the salt must be drawn before the key is derived from it, the IV before
    // the cipher is initialised, and the tag exists only after EncryptFinal. The 12 IV bytes match
    // GCM's default IV length, so none is set.
    const bool ok =
        ctx && RAND_bytes(file.data() + kSalt, 16) == 1 && RAND_bytes(file.data() + kIv, 12) == 1 &&
        PKCS5_PBKDF2_HMAC(o.password.data(), static_cast<int>(o.password.size()), file.data() + kSalt, 16,
                          static_cast<int>(o.iterCount), EVP_sha256(), wide ? 32 : 16, key) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), wide ? EVP_aes_256_gcm() : EVP_aes_128_gcm(), nullptr, key, file.data() + kIv) ==
            1 &&
        EVP_EncryptUpdate(ctx.get(), file.data() + kHeader, &len, reinterpret_cast<const uint8_t *>(o.plaintext.data()),
                          static_cast<int>(o.plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), file.data() + kHeader + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, file.data() + kTag) == 1;
    // Runs before the result is tested, so the derived key is wiped on failure too.
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        return false;
    }
    if (o.flipTag) {
        // One changed bit is enough to make GCM authentication fail; salt, IV and cipher text stay
        // intact.
        file[kTag] ^= 0x80;
    }
    *out = std::move(file);
    return true;
}

bool WriteKeyFile(const std::string &path, const KeyFileOptions &o)
{
    std::vector<uint8_t> bytes;
    return KeyFileBytes(o, &bytes) &&
           WriteFile(path, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), 0600);
}

}  // namespace kestrel::devpki
