// The header of the cipher private-key file of the agent client (also
// reached by fuzzing).
#ifndef KESTREL_SRC_SEEDCLIENT_KEY_FILE_H
#define KESTREL_SRC_SEEDCLIENT_KEY_FILE_H

#include <cstdint>
#include <span>

namespace kestrel::seedclient {

// KeyFile is the parsed header of a cipher private-key file; the views
// borrow the file's bytes.
struct KeyFile {
    uint8_t algId = 0;
    std::span<const uint8_t> salt;
    uint32_t iterCount = 0;
    std::span<const uint8_t> tag;
    std::span<const uint8_t> iv;
    std::span<const uint8_t> cipherData;
};

// ParseKeyFile splits file into its fields and checks the algorithm and
// the iteration count; false, logged, when the file is not one.
[[nodiscard]] bool ParseKeyFile(std::span<const uint8_t> file, KeyFile *kf) noexcept;

}  // namespace kestrel::seedclient

#endif  // KESTREL_SRC_SEEDCLIENT_KEY_FILE_H
