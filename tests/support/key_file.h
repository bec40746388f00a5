// The agent client's encrypted key file for tests: devpki's writer with the
// tests' defaults (AES-128-GCM, byte 0 set so readers must skip it, a fixed
// password), throwing on failure.
#ifndef KESTREL_TESTS_SUPPORT_KEY_FILE_H
#define KESTREL_TESTS_SUPPORT_KEY_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "devpki/devpki.h"

namespace kestrel::testing {

// Fields as in devpki: unused, algId, iterCount, password, plaintext
// (normally a PEM private key), flipTag.
struct KeyFileOptions : devpki::KeyFileOptions {
    KeyFileOptions()
    {
        unused = 0x01;
        algId = 0;
        password = "key-file password";
    }
};

// KeyFileBytes returns the file's bytes.
std::vector<uint8_t> KeyFileBytes(const KeyFileOptions &o);
// WriteKeyFile writes them to path (0600).
void WriteKeyFile(const std::string &path, const KeyFileOptions &o);

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_KEY_FILE_H
