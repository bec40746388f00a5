// Splits arbitrary text at an arbitrary separator. Input layout: one byte
// for the maximum count (0 to 16, so both refused ends are reached), one
// byte for the separator length (0 to 3), the separator, then the text.
// Stored pieces must be non-empty, free of separator characters, fewer than
// the maximum, and every slot past them null.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kestrel/util.h"

namespace {

constexpr uint32_t kSlots = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const uint32_t maxCount = data[0] % (kSlots + 1);
    const size_t sepLen = data[1] % 4;
    if (size < 2 + sepLen) {
        return 0;
    }
    std::vector<char> sep(data + 2, data + 2 + sepLen);
    sep.push_back('\0');
    std::vector<char> text(data + 2 + sepLen, data + size);
    text.push_back('\0');

    char *outArr[kSlots] = {};
    uint32_t realCount = 0xFFFFFFFFu;
    SplitStr(text.data(), sep.data(), outArr, maxCount, &realCount);

    if (realCount > maxCount || realCount > KESTREL_SPLIT_MAX_COUNT) {
        std::abort();
    }
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (i >= realCount) {
            if (outArr[i] != nullptr) {
                std::abort();  // nothing may stay allocated beyond the reported pieces
            }
            continue;
        }
        if (outArr[i] == nullptr || outArr[i][0] == '\0' ||
            (sep[0] != '\0' && std::strpbrk(outArr[i], sep.data()) != nullptr)) {
            std::abort();
        }
        std::free(outArr[i]);
    }
    return 0;
}
