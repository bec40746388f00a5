/* A host of the weight obfuscator written against the public header only.
 * First it row-shuffles a small tensor of 2-byte values with one object,
 * shows which rows moved, restores it with a de-obfuscating object built
 * from the same seed and configuration, and checks every byte. Then it runs
 * every operation kind on a small model-like set of tensors and reports per
 * kind that the tensor changed (kinds 5 and 6 copy by design) and came back.
 * Exit status 0 when everything was restored, 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrel/obfuscation.h"

enum { kRows = 8, kCols = 6 };

/* Takes the tensor as a flat row-major array: row 2, column 3 is element 2 * 6 + 3 = 15. */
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

/* One tensor of the model: its name and the operation applied to it. */
typedef struct ModelTensor {
    const char *name;
    uint32_t kind;
    int32_t axis;
    int32_t customLen;
    uint32_t dataType;
    int32_t dimNum;
    /* Only the first dimNum entries count; the initialisers leave the rest zero. */
    uint32_t dims[5];
} ModelTensor;

/* Indexed directly by the kind's numeric value, so the order must match the constants, and a new
   kind needs its name at the matching position. */
static const char *const kKindNames[] = {
    "ROW_SHUFFLE",
    "COL_SHUFFLE",
    "CUSTOM_COL_SHUFFLE",
    "COL_SHUFFLE_ADD_IN",
    "MTP_COL_SHUFFLE",
    "MUL_MASK",
    "MUL_MASK_2",
    "COL_SHUFFLE_COEFFICIENT",
    "MTP_COL_SHUFFLE_COEFFICIENT",
    "SEGMENT_SWITCH",
    "SEGMENT_COL_SHUFFLE",
    "SEGMENT_NEG",
    "MOE_COL_SHUFFLE",
    "RESHAPE_SHUFFLE",
    "VL_COL_SHUFFLE",
};

/* dataType 1: 2-byte elements, 3: 1-byte, 0: 4-byte. */
static const ModelTensor kModel[] = {
    {"embed_tokens.weight", ROW_SHUFFLE, 0, 0, 1, 2, {16, 8}},
    {"layers.0.self_attn.q_proj.weight", COL_SHUFFLE, 1, 0, 1, 2, {8, 16}},
    {"layers.0.self_attn.k_proj.weight", CUSTOM_COL_SHUFFLE, 1, 16, 1, 2, {8, 16}},
    {"layers.0.self_attn.v_proj.weight", COL_SHUFFLE_ADD_IN, 1, 0, 3, 2, {8, 16}},
    {"layers.0.mlp.gate_up_proj.weight", MTP_COL_SHUFFLE, 1, 0, 1, 2, {8, 32}},
    {"layers.0.input_layernorm.weight", MUL_MASK, 0, 0, 1, 1, {16}},
    {"layers.0.post_attention_layernorm.weight", MUL_MASK_2, 0, 0, 0, 1, {16}},
    {"layers.0.self_attn.o_proj.weight", COL_SHUFFLE_COEFFICIENT, 1, 0, 1, 2, {8, 16}},
    {"layers.0.mlp.shared_expert.gate_up_proj.weight", MTP_COL_SHUFFLE_COEFFICIENT, 1, 0, 1, 2, {8, 32}},
    {"layers.0.self_attn.rotary_proj.weight", SEGMENT_SWITCH, 1, 0, 1, 2, {4, 16}},
    {"layers.0.mlp.down_proj.weight", SEGMENT_COL_SHUFFLE, 1, 0, 1, 2, {8, 16}},
    {"layers.0.self_attn.q_norm.weight", SEGMENT_NEG, 1, 0, 0, 2, {4, 16}},
    {"layers.0.mlp.experts.down_proj.weight", MOE_COL_SHUFFLE, 2, 0, 1, 3, {4, 8, 16}},
    {"visual.patch_embed.proj.weight", RESHAPE_SHUFFLE, 3, 256, 1, 5, {1, 1, 2, 16, 16}},
    {"visual.merger.mlp.weight", VL_COL_SHUFFLE, 1, 0, 1, 2, {8, 16}},
};

/* Multiplies the element size by each dimension: {1, 1, 2, 16, 16} with dataType 1 gives 2 * 512 =
   1024 bytes. A dataType other than 1 or 3 counts as 4 bytes. */
static size_t TensorBytes(const ModelTensor *t)
{
    size_t bytes = t->dataType == 1 ? 2 : t->dataType == 3 ? 1 : 4;
    for (int32_t d = 0; d < t->dimNum; ++d) {
        bytes *= t->dims[d];
    }
    return bytes;
}

/* RunModel obfuscates and restores every tensor of kModel; returns the
 * number of tensors that did not behave. */
static int RunModel(const uint8_t *seed, uint32_t seedLen)
{
    ObfConfig config;
    memset(&config, 0, sizeof config);
    config.colNum = 16;
    /* One configuration serves the whole table, so its sizes have to suit the tensors: this equals
       the 16 rows of the ROW_SHUFFLE entry. */
    config.rowNum = 16;
    config.moeColNum = 8;
    config.segmentLen = 8;
    config.vlColNum = 8;
    config.blockNum = 2;
    config.shuffleRatio = 0.5;
    config.isObfuscate = 1;
    WeightObfuscator *obf = CreateWeightObfuscator(seed, seedLen, &config);
    /* Only the direction changes. A different seed or size here would give an object that does not
       reverse the first. */
    config.isObfuscate = 0;
    WeightObfuscator *deobf = CreateWeightObfuscator(seed, seedLen, &config);
    int failures = 0;
    /* Setting failures skips the loop but still reaches the destroy calls, so an object that was
       created is released. */
    if (obf == NULL || deobf == NULL) {
        fprintf(stderr, "cannot create the obfuscators\n");
        failures = 1;
    }
    printf("\nevery kind on a small model:\n");
    for (size_t i = 0; failures == 0 && i < sizeof kModel / sizeof kModel[0]; ++i) {
        const ModelTensor *t = &kModel[i];
        ObfOperation op;
        memset(&op, 0, sizeof op);
        op.obfType = t->kind;
        op.axis = t->axis;
        op.customLen = t->customLen;
        op.dimNum = t->dimNum;
        memcpy(op.dims, t->dims, sizeof t->dims);
        op.dataType = t->dataType;

        const size_t bytes = TensorBytes(t);
        uint8_t *original = malloc(bytes);
        uint8_t *changed = malloc(bytes);
        uint8_t *restored = malloc(bytes);
        int ok = original != NULL && changed != NULL && restored != NULL;
        int s1 = -1;
        int s2 = -1;
        if (ok) {
            for (size_t b = 0; b < bytes; ++b) {
                /* Varied bytes make a shuffle visible, where a constant fill would look unchanged.
                   The first three are 0, 187 and 119. */
                original[b] = (uint8_t)((b * 2654435761u) >> 13);
            }
            s1 = ApplyWeightObfuscation(obf, original, (uint32_t)bytes, &op, changed);
            /* Restoring is tried only after a successful first call, because changed has no
               defined content otherwise. */
            s2 = s1 == 0 ? ApplyWeightObfuscation(deobf, changed, (uint32_t)bytes, &op, restored) : -1;
            ok = s1 == 0 && s2 == 0;
        }
        const int copies = t->kind == MUL_MASK || t->kind == MUL_MASK_2;
        /* ok is tested first, so memcmp never sees a null buffer or one left unfilled. */
        const int same = ok && memcmp(original, changed, bytes) == 0;
        const int back = ok && memcmp(original, restored, bytes) == 0;
        printf("  kind %2u %-28s %-48s %6zu bytes: ", (unsigned)t->kind, kKindNames[t->kind], t->name, bytes);
        if (!ok) {
            printf("FAILED (obfuscate %d, restore %d)\n", s1, s2);
        } else {
            printf("%s, %s\n", copies ? (same ? "copy as designed" : "NOT A COPY") : (same ? "UNCHANGED" : "changed"),
                   back ? "restored" : "NOT RESTORED");
        }
        /* same must equal copies, which checks both directions: a mask kind that alters its data
           fails, and so does any other kind that leaves its data as it was. */
        failures += (!ok || !back || same != copies) ? 1 : 0;
        free(original);
        free(changed);
        free(restored);
    }
    DestroyWeightObfuscator(obf);
    DestroyWeightObfuscator(deobf);
    return failures;
}

int main(void)
{
    uint8_t seed[48];
    for (unsigned i = 0; i < sizeof seed; ++i) {
        /* The cast keeps the low byte: i = 1 gives 0x5A ^ 0x25 = 0x7F, and i = 7 gives 259, cut to
           3, hence 0x59. */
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
            /* Each value names its own position, and row 7 ends at 705, well within 16 bits. Since
               no two rows are alike, a moved row is always noticed and can be traced back. */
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

    /* Sizes are in bytes, not elements: 8 * 6 * 2 = 96. */
    int status = ApplyWeightObfuscation(obf, (const uint8_t *)original, sizeof original, &op, (uint8_t *)obfuscated);
    if (status == 0) {
        status =
            ApplyWeightObfuscation(deobf, (const uint8_t *)obfuscated, sizeof obfuscated, &op, (uint8_t *)restored);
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
            /* Rows move whole, so column 0 holds 100 times the source row: 500 means original row
               5. */
            printf("  row %d now holds original row %u\n", r, (unsigned)(obfuscated[r][0] / 100));
            ++moved;
        }
    }
    printf("%d of %d rows moved\n", moved, kRows);
    PrintTensor("restored by the de-obfuscating object:", &restored[0][0]);

    /* No moved row counts as a failure too, since a plain copy would otherwise pass the
       comparison. */
    if (moved == 0 || memcmp(original, restored, sizeof original) != 0) {
        printf("restored: MISMATCH\n");
        return 1;
    }
    printf("restored: OK\n");

    const int failures = RunModel(seed, sizeof seed);
    if (failures != 0) {
        printf("all kinds: %d FAILED\n", failures);
        return 1;
    }
    printf("all kinds: restored: OK\n");
    return 0;
}
