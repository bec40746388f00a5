// The header of the client's cipher private-key file. The input is the
// whole file. What the parser accepts must split the file exactly: the
// fixed fields, then a non-empty cipher text to the end.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kestrel/seedclient.h"
#include "seedclient/key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > KESTREL_KEYFILE_MAX_SIZE) {
        return 0;
    }
    kestrel::seedclient::KeyFile kf;
    if (!kestrel::seedclient::ParseKeyFile(std::span<const uint8_t>(data, size), &kf)) {
        return 0;
    }
    if (kf.salt.size() != 16 || kf.tag.size() != 16 || kf.iv.size() != 12 || kf.cipherData.empty() ||
        kf.cipherData.data() + kf.cipherData.size() != data + size || kf.iterCount < KESTREL_KEYFILE_ITER_MIN ||
        kf.iterCount > KESTREL_KEYFILE_ITER_MAX) {
        std::abort();
    }
    return 0;
}
