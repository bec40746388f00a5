// The operations that the process test obfuscates in a child process and
// restores in the parent; the child helper and the test read the same table.
#ifndef KESTREL_TESTS_OBFUSCATOR_PROCESS_CASES_H
#define KESTREL_TESTS_OBFUSCATOR_PROCESS_CASES_H

#include <cstdint>
#include <vector>

#include "fixture.h"
#include "kestrel/obfuscation.h"

namespace obfprocess {

struct Case {
    uint32_t kind;
    std::vector<uint32_t> dims;
    int32_t axis;
    int32_t customLen;
    uint32_t dataType;
};

// The common configuration (8 columns in two blocks, groups of 4 for the
// segment, grouped and variable-length kinds) with 8 rows.
inline ObfConfig Config(bool obfuscate)
{
    ObfConfig c = obftest::Config(obfuscate);
    c.rowNum = 8;
    return c;
}

inline const std::vector<Case> &Cases()
{
    static const std::vector<Case> cases = {
        {ROW_SHUFFLE, {8, 6}, 0, 0, 1},
        {ROW_SHUFFLE, {8, 6}, 0, 0, 0},  // 4-byte elements
        {ROW_SHUFFLE, {8, 6}, 0, 0, 3},  // 1-byte elements
        {COL_SHUFFLE, {6, 8}, 1, 0, 1},
        {CUSTOM_COL_SHUFFLE, {6, 8}, 1, 8, 1},
        {COL_SHUFFLE_ADD_IN, {6, 8}, 1, 0, 1},
        {MTP_COL_SHUFFLE, {6, 16}, 1, 0, 1},
        {MUL_MASK, {6, 8}, 1, 0, 1},
        {MUL_MASK_2, {6, 8}, 1, 0, 1},
        {COL_SHUFFLE_COEFFICIENT, {6, 8}, 1, 0, 1},
        {MTP_COL_SHUFFLE_COEFFICIENT, {6, 16}, 1, 0, 1},
        {SEGMENT_SWITCH, {6, 8}, 1, 0, 1},
        {SEGMENT_COL_SHUFFLE, {6, 8}, 1, 0, 1},
        {SEGMENT_NEG, {6, 8}, 1, 0, 0},
        {MOE_COL_SHUFFLE, {6, 8}, 1, 0, 1},
        {RESHAPE_SHUFFLE, {1, 1, 2, 16, 16}, 3, 256, 1},
        {VL_COL_SHUFFLE, {6, 8}, 1, 0, 1},
    };
    return cases;
}

inline ObfOperation Operation(const Case &k)
{
    return obftest::Op(k.kind, k.dims, k.axis, k.customLen, 0, k.dataType);
}

inline std::vector<uint8_t> Tensor(const Case &k)
{
    size_t bytes = k.dataType == 1 ? 2 : k.dataType == 3 ? 1 : 4;
    for (uint32_t d : k.dims) {
        bytes *= d;
    }
    std::vector<uint8_t> t(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        t[i] = static_cast<uint8_t>((i * 2654435761U) >> 13);
    }
    return t;
}

inline std::vector<uint8_t> Seed()
{
    return obftest::Seed(48);
}

}  // namespace obfprocess

#endif  // KESTREL_TESTS_OBFUSCATOR_PROCESS_CASES_H
