// Parses arbitrary bytes as a received TLV message. A parsed list is then
// searched by every name it holds, read through each typed getter and
// written back: two rounds of parse and serialise must give the input back
// byte for byte, since each round reverses the entry order.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kestrel/tlv.h"

namespace {

// Formats every record, so a log argument that reads past its block is
// caught, but prints nothing.
void ReadEveryEntry(const TlvNode *list)
{
    for (const TlvNode *node = list->next; node != nullptr; node = node->next) {
        uint8_t *value = nullptr;
        uint32_t len = 0;
        if (GetDataAndLenFromTlv(&value, &len, node->name, list) == 0) {
            std::free(value);
        }
        int32_t i = 0;
        uint32_t u = 0;
        char c = 0;
        int16_t s = 0;
        int64_t l = 0;
        float f = 0;
        double d = 0;
        (void)GetIntFromTlv(&i, node->name, list);
        (void)GetUint32FromTlv(&u, node->name, list);
        (void)GetCharFromTlv(&c, node->name, list);
        (void)GetShortFromTlv(&s, node->name, list);
        (void)GetLongFromTlv(&l, node->name, list);
        (void)GetFloatFromTlv(&f, node->name, list);
        (void)GetDoubleFromTlv(&d, node->name, list);
    }
}

// Parses msg and serialises the list again with tag; the new buffer (or
// null when either step fails) goes to *out.
void Reencode(const uint8_t *msg, uint32_t len, uint32_t tag, uint8_t **out, uint32_t *outLen)
{
    TlvNode *list = nullptr;
    if (TlvDeserialization(msg, len, &list) != 0) {
        return;
    }
    ReadEveryEntry(list);
    if (list->next != nullptr) {
        (void)TlvSerialization(out, tag, outLen, list);
    }
    FreeList(&list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > UINT32_MAX) {
        return 0;
    }
    const auto len = static_cast<uint32_t>(size);
    const uint32_t tag = GetTagFromBuf(data, len);

    uint8_t *once = nullptr;
    uint32_t onceLen = 0;
    Reencode(data, len, tag, &once, &onceLen);
    if (once == nullptr) {
        return 0;
    }
    uint8_t *twice = nullptr;
    uint32_t twiceLen = 0;
    Reencode(once, onceLen, tag, &twice, &twiceLen);
    // Serialisation succeeded once, so the tag is valid and the size fits:
    // the second round must too, and must restore the input exactly.
    if (twice == nullptr || twiceLen != len || std::memcmp(twice, data, len) != 0) {
        std::abort();
    }
    std::free(once);
    std::free(twice);
    return 0;
}
