/* A host that knows the library only through its installed headers: it
 * row-shuffles a tensor, restores it with the opposite direction, and makes a
 * dictionary. Prints "consumer: OK" and exits 0 when every step worked. */
#include <stdio.h>
#include <string.h>

#include <kestrel/dict.h>
#include <kestrel/obfuscation.h>
#include <kestrel/status.h>

enum { kRows = 8, kCols = 4 };

int main(void)
{
    uint8_t seed[48];
    for (unsigned i = 0; i < sizeof seed; ++i) {
        seed[i] = (uint8_t)(i * 29 + 7);
    }
    ObfConfig config;
    /* Fields not set below are zero instead of stack garbage. */
    memset(&config, 0, sizeof config);
    config.rowNum = kRows;
    config.blockNum = 1;
    config.isObfuscate = 1;
    WeightObfuscator *obf = CreateWeightObfuscator(seed, sizeof seed, &config);
    config.isObfuscate = 0;
    WeightObfuscator *deobf = CreateWeightObfuscator(seed, sizeof seed, &config);

    ObfOperation op;
    memset(&op, 0, sizeof op);
    op.obfType = ROW_SHUFFLE;
    op.dimNum = 2;
    op.dims[0] = kRows;
    op.dims[1] = kCols;
    op.dataType = 1; /* 2-byte elements */

    uint16_t in[kRows * kCols];
    uint16_t mid[kRows * kCols];
    uint16_t back[kRows * kCols];
    for (int i = 0; i < kRows * kCols; ++i) {
        in[i] = (uint16_t)i;
    }
    int status = obf != NULL && deobf != NULL ? KESTREL_OK : KESTREL_REFUSED;
    if (status == KESTREL_OK) {
        status = ApplyWeightObfuscation(obf, (const uint8_t *)in, sizeof in, &op, (uint8_t *)mid);
    }
    if (status == KESTREL_OK) {
        status = ApplyWeightObfuscation(deobf, (const uint8_t *)mid, sizeof mid, &op, (uint8_t *)back);
    }
    DestroyWeightObfuscator(obf);
    DestroyWeightObfuscator(deobf);
    /* The status comes first because mid and back may be unfilled after a failure. The last
       comparison rejects a shuffle that changed nothing, which would otherwise pass the round
       trip. */
    if (status != KESTREL_OK || memcmp(in, back, sizeof in) != 0 || memcmp(in, mid, sizeof in) == 0) {
        printf("consumer: row shuffle failed (status %d)\n", status);
        return 1;
    }

    ByteBuf seedBuf = {seed, sizeof seed};
    ByteBuf noAddIn = {NULL, 0};
    if (GenerateObfAndDeObfDict(&seedBuf, &noAddIn, NULL, 0, 100) != KESTREL_OK) {
        printf("consumer: dictionary failed\n");
        return 1;
    }
    for (uint32_t k = 0; k < 100; ++k) {
        if (GetDeObfDictValueByKey(GetObfDictValueByKey(k)) != k) {
            printf("consumer: dictionary does not invert at %u\n", (unsigned)k);
            return 1;
        }
    }
    printf("consumer: OK\n");
    return 0;
}
