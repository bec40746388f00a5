// What the files of the obfuscator share: statuses, the custom flag, the
// shape check on a byte count and the bytes a shape needs.
#ifndef KESTREL_SRC_OBFUSCATOR_INTERNAL_H
#define KESTREL_SRC_OBFUSCATOR_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrel/obfuscation.h"

namespace kestrel::obf {

inline constexpr int32_t kOk = 0;
inline constexpr int32_t kRefused = -1;         // argument, list length or shape refused
inline constexpr int32_t kBadWindow = -2;       // list value, axis size or window out of range
inline constexpr int32_t kLengthMismatch = -3;  // transform output differs from len bytes

inline constexpr uint32_t kMaxKind = VL_COL_SHUFFLE;

// IsCustom is the custom flag: the operation carries its own list length.
[[nodiscard]] inline bool IsCustom(const ObfOperation &op)
{
    return op.customLen > 0;
}

// InvertsForDeObf tells whether a de-obfuscating object inverts the list of
// kind; the bit lists of kinds 9 and 11 are used as they are.
[[nodiscard]] inline bool InvertsForDeObf(uint32_t kind)
{
    return kind != SEGMENT_SWITCH && kind != SEGMENT_NEG;
}

// CheckLayer is the shape check on a tensor of tensorBytes bytes: 0, or -1
// for an empty list or tensor, a dimension count outside 1..8, an axis out of
// range, or (kinds other than 13) startIdx + list length past dims[axis].
[[nodiscard]] int32_t CheckLayer(size_t tensorBytes, std::span<const uint32_t> list, const ObfOperation &op);

// ShapeBytes is the byte count of the full shape dims[0..dimNum-1] in 64
// bits (saturating), or UINT64_MAX for a dimension count outside 1..8.
[[nodiscard]] uint64_t ShapeBytes(const ObfOperation &op, uint32_t elementSize);

}  // namespace kestrel::obf

#endif  // KESTREL_SRC_OBFUSCATOR_INTERNAL_H
