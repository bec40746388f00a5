/*
 * Passes both calls to the devpki key file writer and turns a false result into a
 * std::runtime_error, so tests need no result check.
 */
#include "support/key_file.h"

#include <stdexcept>

namespace kestrel::testing {

std::vector<uint8_t> KeyFileBytes(const KeyFileOptions &o)
{
    std::vector<uint8_t> out;
    if (!devpki::KeyFileBytes(o, &out)) {
        throw std::runtime_error("key file: cannot encrypt");
    }
    return out;
}

void WriteKeyFile(const std::string &path, const KeyFileOptions &o)
{
    if (!devpki::WriteKeyFile(path, o)) {
        throw std::runtime_error("key file: cannot write " + path);
    }
}

}  // namespace kestrel::testing
