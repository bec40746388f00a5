// The agent's data-key response (message 7) as the export opens it. The
// first input byte chooses the request type (bit 0) and whether the rest is
// the plain text, sealed here under a fixed key and IV so the parser behind
// the decryption is reached (bit 1), or sealed bytes as they came (tampered
// ones must fail). A success hands out "respWkInfo", which is released.
#include <cstdint>
#include <cstdlib>

#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "seedclient/export_seed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 2049) {
        return 0;
    }
    static uint8_t keyBytes[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    static uint8_t ivBytes[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                  0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    const ByteBuf key{keyBytes, sizeof keyBytes};
    const ByteBuf iv{ivBytes, sizeof ivBytes};
    const int32_t dkReqType = (data[0] & 1) != 0 ? 1 : 0;
    const bool seal = (data[0] & 2) != 0;
    const ByteBuf rest{const_cast<uint8_t *>(data + 1), static_cast<uint32_t>(size - 1)};
    ByteBuf sealed{};
    if (seal) {
        if (rest.len == 0 || EncryptWithUnAllocOutData(KESTREL_CIPHER_AES_256_GCM, &rest, &sealed, &key, &iv) != 0) {
            return 0;
        }
    }
    ByteBuf result{};
    const int32_t st = kestrel::seedclient::OpenDkResponse(seal ? sealed : rest, dkReqType, key, iv, &result);
    if (st != 0 && result.data != nullptr) {
        std::abort();  // the caller's buffer is written only on success
    }
    if (st == 0 && result.len > size) {
        std::abort();
    }
    SecureFreeBytes(&result);
    SecureFreeBytes(&sealed);
    return 0;
}
