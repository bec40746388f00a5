/* Seed-derived token dictionaries and patch/channel permutations.
 *
 * Conventions of this family:
 *  - Generation and apply functions return a 32-bit status: 0 on success,
 *    -1 on any refusal or failure. Nothing is logged.
 *  - The dictionaries and the permutations are process-wide: one pair of
 *    dictionaries and one pair of permutations, each replaced as a whole by
 *    the next successful generation. The library keeps no pointer to caller
 *    memory; seeds, additional inputs, reserved lists and tensors are read or
 *    rewritten in place and never freed or wiped.
 *  - The same seed, additional input and arguments give the same results on
 *    every machine and in every process.
 *  - Every function may be called from any thread. A generation waits for the
 *    lookups and applies in progress, and they wait for it; lookups and
 *    applies run concurrently with each other.
 */
#ifndef KESTREL_DICT_H
#define KESTREL_DICT_H

#include <stdint.h>

#include "kestrel/bytebuf.h"
#include "kestrel/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* PermuteShape describes a tensor [channelNum][dim1][dim2][patchNum] of
 * elements of elemSize bytes, stored contiguously in row-major order. */
typedef struct PermuteShape {
    int32_t channelNum;
    int32_t dim1;
    int32_t dim2;
    int32_t patchNum;
    int32_t elemSize;
} PermuteShape;

/* ---- Obfuscation dictionaries ----------------------------------------- */

/* GenerateObfAndDeObfDict replaces the process-wide dictionaries by the
 * seeded permutation P of 0..dictSize-1 (deObf: i -> P[i], obf: P[i] -> i),
 * with every reserved identifier below dictSize made a fixed point (null
 * reservedKeys or reservedNum 0: none). Returns 0, or -1 with the previous
 * dictionaries kept (null record, dictSize 0 or 4*dictSize >= 2^31, seed
 * refused by the generator). */
KESTREL_EXPORT int32_t GenerateObfAndDeObfDict(const ByteBuf *seed, const ByteBuf *addIn, const uint32_t *reservedKeys,
                                               uint64_t reservedNum, uint64_t dictSize);

/* GetObfDictValueByKey returns the obfuscated identifier of key, or key
 * itself when key is outside the dictionary or none has been generated. */
KESTREL_EXPORT uint32_t GetObfDictValueByKey(uint32_t key);

/* GetDeObfDictValueByKey returns the original identifier of key, or key
 * itself when key is outside the dictionary or none has been generated. */
KESTREL_EXPORT uint32_t GetDeObfDictValueByKey(uint32_t key);

/* ---- Patch and channel permutations ----------------------------------- */

/* GeneratePatchAndChannelPermute replaces the process-wide permutations by
 * the seeded permutations of 0..patchNum-1 and of 0..2. Returns 0; -1 with
 * the previous permutations kept for a null record or a patchNum of 0 or
 * with 4*patchNum >= 2^31; -1 with no usable permutation left when the
 * generator refuses the seed. */
KESTREL_EXPORT int32_t GeneratePatchAndChannelPermute(const ByteBuf *seed, const ByteBuf *addIn, uint64_t patchNum);

/* ApplyPatchAndChannelPermute rewrites the byte tensor at data as
 * out[c][x][y][j] = in[channelPermute[c]][x][y][patchPermute[j]]; a channel
 * whose source is at or beyond channelNum keeps its own data (rows still
 * permuted). Returns 0, or -1 with the tensor untouched for a null buffer,
 * a dimension <= 0, channelNum > 3, no generated permutation, a patchNum
 * other than the generated one, or a tensor of 2^31 bytes or more. */
KESTREL_EXPORT int32_t ApplyPatchAndChannelPermute(uint8_t *data, int32_t channelNum, int32_t dim1, int32_t dim2,
                                                   int32_t patchNum);

/* ApplyPatchAndChannelPermuteEx does the same for elements of
 * shape->elemSize bytes; elemSize 1 behaves exactly as
 * ApplyPatchAndChannelPermute. Wider elements need every channel source
 * below channelNum. Returns 0, or -1 with the tensor untouched. */
KESTREL_EXPORT int32_t ApplyPatchAndChannelPermuteEx(uint8_t *data, const PermuteShape *shape);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTREL_DICT_H */
