// The agent's authentication response (message 5, tag 23) as the data-key
// export reads it. The input is one reply body. A success hands out the
// server's random number and token; whatever was handed out is released.
#include <cstdint>
#include <cstdlib>

#include "kestrel/util.h"
#include "seedclient/export_seed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2048) {
        return 0;  // the export receives at most 2048 bytes
    }
    const ByteBuf msg{const_cast<uint8_t *>(data), static_cast<uint32_t>(size)};
    ByteBuf serverRand{};
    ByteBuf serverToken{};
    const int32_t st = kestrel::seedclient::ParseAuthResponse(msg, &serverRand, &serverToken);
    if (st == 0 && (serverRand.len > size || serverToken.len > size)) {
        std::abort();
    }
    SecureFreeBytes(&serverRand);
    SecureFreeBytes(&serverToken);
    return 0;
}
