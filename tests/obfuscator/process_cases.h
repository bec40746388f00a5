// The operations that the process test obfuscates in a child process and
// restores in the parent; the child helper and the test read the same table.
#ifndef KESTREL_TESTS_OBFUSCATOR_PROCESS_CASES_H
#define KESTREL_TESTS_OBFUSCATOR_PROCESS_CASES_H

#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <vector>

#include "kestrel/obfuscation.h"

namespace obfprocess {

struct Case {
    uint32_t kind;
    std::initializer_list<uint32_t> dims;
    int32_t axis;
    int32_t customLen;
    uint32_t dataType;
};

// One configuration for every kind: 8 columns in two blocks, 8 rows,
// groups of 4 for the segment, grouped and variable-length kinds.
inline ObfConfig Config(bool obfuscate)
{
    ObfConfig c{};
    c.colNum = 8;
    c.rowNum = 8;
    c.moeColNum = 4;
    c.segmentLen = 4;
    c.vlColNum = 4;
    c.blockNum = 2;
    c.shuffleRatio = 0.5;
    c.isObfuscate = obfuscate ? 1 : 0;
    return c;
}

inline const std::vector<Case>& Cases()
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

inline ObfOperation Operation(const Case& k)
{
    ObfOperation op{};
    op.obfType = k.kind;
    op.axis = k.axis;
    op.customLen = k.customLen;
    op.dimNum = static_cast<int32_t>(k.dims.size());
    int i = 0;
    for (uint32_t d : k.dims) {
        op.dims[i++] = d;
    }
    op.dataType = k.dataType;
    return op;
}

inline std::vector<uint8_t> Tensor(const Case& k)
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
    std::vector<uint8_t> seed(48);
    std::iota(seed.begin(), seed.end(), uint8_t{100});
    return seed;
}

}  // namespace obfprocess

#endif  // KESTREL_TESTS_OBFUSCATOR_PROCESS_CASES_H
