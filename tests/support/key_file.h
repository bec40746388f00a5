// Writer of the cipher private-key file of the agent client: byte 0 unused,
// algId, salt[16], iterCount (little-endian), GCM tag[16], IV[12], then the
// AES-GCM cipher text of the PEM key under PBKDF2-HMAC-SHA256(password).
// Written with its own EVP calls, apart from the library's reader.
#ifndef KESTREL_TESTS_SUPPORT_KEY_FILE_H
#define KESTREL_TESTS_SUPPORT_KEY_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::testing {

struct KeyFileOptions {
    uint8_t algId = 0;  // 0: AES-128-GCM, 1: AES-256-GCM; others are written as 0's key size
    uint32_t iterCount = 10000;
    std::string password = "key-file password";
    std::string plaintext;  // normally a PEM private key
    bool flipTag = false;
};

// KeyFileBytes returns the file's bytes.
std::vector<uint8_t> KeyFileBytes(const KeyFileOptions &o);
// WriteKeyFile writes them to path (0600).
void WriteKeyFile(const std::string &path, const KeyFileOptions &o);

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_KEY_FILE_H
