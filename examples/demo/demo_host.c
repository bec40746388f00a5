/* A host of the weight obfuscator written against the public header only:
 * it row-shuffles a small tensor of 2-byte values with one object, shows
 * which rows moved, restores it with a de-obfuscating object built from the
 * same seed and configuration, and checks every byte. */
#include <stdio.h>
#include <string.h>

#include "kestrel/obfuscation.h"

enum { kRows = 8, kCols = 6 };

static void PrintTensor(const char *title, const uint16_t *t)
{
    printf("%s\n", title);
    for (int r = 0; r < kRows; ++r) {
        printf("  row %d:", r);
        for (int c = 0; c < kCols; ++c) {
            printf(" %5u", (unsigned)t[r * kCols + c]);
        }
        printf("\n");
    }
}

int main(void)
{
    uint8_t seed[48];
    for (unsigned i = 0; i < sizeof seed; ++i) {
        seed[i] = (uint8_t)(0x5A ^ (i * 37));
    }
    ObfConfig config;
    memset(&config, 0, sizeof config);
    config.rowNum = kRows;
    config.blockNum = 1;
    config.isObfuscate = 1;

    ObfOperation op;
    memset(&op, 0, sizeof op);
    op.obfType = ROW_SHUFFLE;
    op.axis = 0;
    op.dimNum = 2;
    op.dims[0] = kRows;
    op.dims[1] = kCols;
    op.dataType = 1; /* 2-byte elements */

    uint16_t original[kRows][kCols];
    uint16_t obfuscated[kRows][kCols];
    uint16_t restored[kRows][kCols];
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
            original[r][c] = (uint16_t)(100 * r + c);
        }
    }

    WeightObfuscator *obf = CreateWeightObfuscator(seed, sizeof seed, &config);
    config.isObfuscate = 0;
    WeightObfuscator *deobf = CreateWeightObfuscator(seed, sizeof seed, &config);
    if (obf == NULL || deobf == NULL) {
        fprintf(stderr, "cannot create the obfuscators\n");
        DestroyWeightObfuscator(obf);
        DestroyWeightObfuscator(deobf);
        return 1;
    }

    int status = ApplyWeightObfuscation(obf, (const uint8_t *)original, sizeof original, &op,
                                        (uint8_t *)obfuscated);
    if (status == 0) {
        status = ApplyWeightObfuscation(deobf, (const uint8_t *)obfuscated, sizeof obfuscated, &op,
                                        (uint8_t *)restored);
    }
    DestroyWeightObfuscator(obf);
    DestroyWeightObfuscator(deobf);
    if (status != 0) {
        fprintf(stderr, "ApplyWeightObfuscation failed with %d\n", status);
        return 1;
    }

    PrintTensor("original (row r holds 100*r + column):", &original[0][0]);
    PrintTensor("obfuscated with kind 0 (row shuffle):", &obfuscated[0][0]);
    int moved = 0;
    for (int r = 0; r < kRows; ++r) {
        if (memcmp(original[r], obfuscated[r], sizeof original[r]) != 0) {
            printf("  row %d now holds original row %u\n", r, (unsigned)(obfuscated[r][0] / 100));
            ++moved;
        }
    }
    printf("%d of %d rows moved\n", moved, kRows);
    PrintTensor("restored by the de-obfuscating object:", &restored[0][0]);

    if (moved == 0 || memcmp(original, restored, sizeof original) != 0) {
        printf("restored: MISMATCH\n");
        return 1;
    }
    printf("restored: OK\n");
    return 0;
}
