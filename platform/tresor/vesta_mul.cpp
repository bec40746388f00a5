// The data encryption of private instances: vesta's operations run with
// the instance selected for the call.
#include "platform/tresor/internal.h"

using namespace tresor;

extern "C" {

TresorResult VestaEncryptExMul(void *handle, uint32_t domainId, uint32_t algorithm, const uint8_t *plain,
                               uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen)
{
    return RunOn(handle, [&] { return VestaEncryptEx(domainId, algorithm, plain, plainLen, cipher, cipherLen); });
}

TresorResult VestaDecryptExMul(void *handle, uint32_t domainId, const uint8_t *cipher, uint32_t cipherLen,
                               uint8_t *plain, uint32_t *plainLen)
{
    return RunOn(handle, [&] { return VestaDecryptEx(domainId, cipher, cipherLen, plain, plainLen); });
}

}  // extern "C"
