/* Seeded random streams and the weight obfuscator.
 *
 * Conventions of this family:
 *  - Functions return a 32-bit status: 0 is success, anything else a failure.
 *  - Seeds, additional inputs and output buffers belong to the caller; the
 *    library reads and writes them in place and never frees or wipes them.
 *  - The same seed, additional input and configuration give the same bytes
 *    on every machine and in every process: this is what lets one process
 *    undo what another obfuscated.
 *  - A WeightObfuscator is owned by the host from CreateWeightObfuscator to
 *    DestroyWeightObfuscator.
 */
#ifndef KESTREL_OBFUSCATION_H
#define KESTREL_OBFUSCATION_H

#include <stdint.h>

#include "kestrel/bytebuf.h"
#include "kestrel/export.h"

#ifdef __cplusplus
#include <vector>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Seeded random streams ------------------------------------------- */

/* GenerateRandomSeeds fills out->len bytes at out->data with the seeded
 * stream of seed and addIn (addIn->len 0: no additional input). A 32-byte
 * seed drives CTR_DRBG (AES-128, no derivation function), any other length
 * of at least 32 bytes Hash_DRBG (SHA-256). Returns 0, -1 if the generator
 * cannot be set up, or the generator's non-zero status (empty or null
 * output, short seed, oversized additional input). */
KESTREL_EXPORT int32_t GenerateRandomSeeds(const ByteBuf *seed, const ByteBuf *addIn, ByteBuf *out);

/* GenerateLowPrecisionFloats maps count 32-bit words to coefficients of
 * magnitude 0.5 to 1.5 with four decimal places, written to out. Returns 0. */
KESTREL_EXPORT int32_t GenerateLowPrecisionFloats(const uint32_t *values, uint64_t count, float *out);

/* GenerateRandomBytes fills buf with len non-reproducible random bytes from
 * a generator seeded by the kernel for this call only. Returns 0 or -1. */
KESTREL_EXPORT int32_t GenerateRandomBytes(int32_t len, uint8_t *buf);

#ifdef __cplusplus
} /* extern "C" */

/* GeneraterRandomSeedsList overwrites the count elements of *list (already
 * sized to count) with the seeded permutation of 0..count-1. Returns 0, or
 * -1 and leaves the list untouched when count is 0, 4*count is not below
 * 2^31, the list has another size, or the stream cannot be drawn. */
extern "C" KESTREL_EXPORT int32_t GeneraterRandomSeedsList(const ByteBuf *seed, const ByteBuf *addIn,
                                                           uint64_t count, std::vector<uint32_t> *list);
#endif

/* ---- Weight obfuscator: records --------------------------------------- */

#ifdef __cplusplus
extern "C" {
#endif

/* ObfConfig configures one WeightObfuscator; it is copied at creation. */
typedef struct ObfConfig {
    uint32_t colNum;
    uint32_t rowNum;
    uint32_t moeColNum;
    uint32_t moeColNumOverride;
    uint32_t segmentLen;
    uint32_t segmentDivisor;
    uint32_t vlColNum;
    uint32_t blockNum;
    double shuffleRatio;
    uint32_t isObfuscate;
    uint32_t *whiteSet;
    uint32_t whiteSetNum;
} ObfConfig;

#define KESTREL_MAX_DIMS 8

/* ObfOperation describes one operation on one tensor. */
typedef struct ObfOperation {
    uint32_t obfType;
    int32_t axis;
    int32_t startIdx;
    int32_t customLen;
    int32_t dimNum;
    uint32_t dims[KESTREL_MAX_DIMS];
    uint32_t dataType;
} ObfOperation;

/* Operation kinds (ObfOperation.obfType). */
typedef enum ObfType {
    ROW_SHUFFLE = 0,
    COL_SHUFFLE = 1,
    CUSTOM_COL_SHUFFLE = 2,
    COL_SHUFFLE_ADD_IN = 3,
    MTP_COL_SHUFFLE = 4,
    MUL_MASK = 5,
    MUL_MASK_2 = 6,
    COL_SHUFFLE_COEFFICIENT = 7,
    MTP_COL_SHUFFLE_COEFFICIENT = 8,
    SEGMENT_SWITCH = 9,
    SEGMENT_COL_SHUFFLE = 10,
    SEGMENT_NEG = 11,
    MOE_COL_SHUFFLE = 12,
    RESHAPE_SHUFFLE = 13,
    VL_COL_SHUFFLE = 14
} ObfType;

/* ---- Weight obfuscator: entry points ---------------------------------- */

#ifdef __cplusplus
class WeightObfuscator;
#else
typedef struct WeightObfuscator WeightObfuscator;
#endif

/* KESTREL_OBFUSCATOR_ENTRY_POINTS */

#ifdef __cplusplus
} /* extern "C" */
#endif

/* KESTREL_OBFUSCATOR_CLASS */

#endif /* KESTREL_OBFUSCATION_H */
