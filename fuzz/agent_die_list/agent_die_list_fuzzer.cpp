// The agent's die list as both of its readers take it: the device tools'
// (answer to tag 48) and the data-key export's (message 2). The input is
// one reply body. Both apply the same rules to a tag-50 reply, so they must
// agree on it; what either accepts must hold whole die IDs.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "devtools/agent_protocol.h"
#include "seedclient/export_seed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2097152) {
        return 0;
    }
    const auto len = static_cast<uint32_t>(size);
    kestrel::devtools::DieList dev;
    const int32_t devSt = kestrel::devtools::ParseDieList(data, len, &dev);
    kestrel::seedclient::DieList exp;
    const ByteBuf msg{const_cast<uint8_t *>(data), len};
    const int32_t expSt = kestrel::seedclient::ParseDieList(msg, &exp);

    if (devSt == 0 && dev.ids.size() != size_t{dev.count} * KESTREL_DEV_DIE_ID_LEN) {
        std::abort();
    }
    if (expSt == 0 && exp.count > 0 && exp.ids.size() != static_cast<size_t>(exp.count) * 20) {
        std::abort();
    }
    uint32_t tag = 0;
    if (size >= 4) {
        std::memcpy(&tag, data, 4);
    }
    if (tag == KESTREL_DEV_TAG_DIE_LIST_REPLY) {
        if ((devSt == 0) != (expSt == 0)) {
            std::abort();
        }
        if (devSt == 0 &&
            (exp.count > 0 ? dev.count != static_cast<uint32_t>(exp.count) || dev.ids != exp.ids : dev.count != 0)) {
            std::abort();
        }
    }
    return 0;
}
