// Converts arbitrary text from hexadecimal. A text of hex digits only must
// come back, in lower case, from Byte2Hex; any failure leaves the buffer
// empty.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kestrel/util.h"

// Treats abort as the failure signal: a refusal from Hex2Byte ends the run once its code is a
// known one, while a success is checked for size before the round trip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    // An embedded zero byte ends the text early: the bytes 'a', 'b', 0, 'c' give len 2, not 4.
    const size_t len = std::strlen(text.data());

    ByteBuf out{};
    const int32_t rc = Hex2Byte(text.data(), &out);
    if (rc != KESTREL_UTIL_OK) {
        if (out.data != nullptr || out.len != 0 ||
            (rc != KESTREL_UTIL_ERR_INVALID && rc != KESTREL_UTIL_ERR_ALLOC && rc != KESTREL_UTIL_ERR_SCAN)) {
            std::abort();
        }
        return 0;
    }
    // Two digits make one byte, so "0aFF" must give out.len 2; empty or odd-length text must have
    // been refused.
    if (out.data == nullptr || len == 0 || len % 2 != 0 || out.len != len / 2) {
        std::abort();
    }

    bool allHex = true;
    for (size_t i = 0; i < len; ++i) {
        allHex = allHex && std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    }
    // Accepted text holding any other character is held to the length rule alone.
    if (allHex) {
        char *hex = nullptr;
        if (Byte2Hex(out.data, out.len, &hex) != KESTREL_UTIL_OK || std::strlen(hex) != len) {
            std::abort();
        }
        for (size_t i = 0; i < len; ++i) {
            if (hex[i] != std::tolower(static_cast<unsigned char>(text[i]))) {
                std::abort();
            }
        }
        FreePtr(reinterpret_cast<void **>(&hex));
    }
    FreeBytes(&out);
    return 0;
}
