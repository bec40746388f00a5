// The tensor transforms behind the obfuscator's fast exported path. The
// dispatch (list, inversion, shape check, length fence) runs first; these
// functions then make one pass from the source to the destination.
#ifndef KESTREL_SRC_OBFUSCATOR_TRANSFORMS_H
#define KESTREL_SRC_OBFUSCATOR_TRANSFORMS_H

#include <cstdint>
#include <span>

#include "kestrel/obfuscation.h"

namespace kestrel::obf {

// ElementSize returns the byte size of one element of dataType: 2 for 1,
// 1 for 3, 4 for every other code.
[[nodiscard]] uint32_t ElementSize(uint32_t dataType);

// RunTransform applies the transform of op.obfType (every kind but 8) from `in`
// to `out` (same size, not overlapping) with `list` (already inverted by the
// caller where the kind requires it). Preconditions: CheckModelLayer passed,
// and in.size() is at least the bytes of the full shape. Returns what
// ApplyWeightObfuscation must return for this transform (0, -1, -2 or -3) and
// writes `out` only when it returns 0; bytes of `in` beyond the transformed
// region are copied through.
[[nodiscard]] int32_t RunTransform(const WeightObfuscator& self, const ObfOperation& op,
                                   std::span<const uint32_t> list, std::span<const uint8_t> in,
                                   std::span<uint8_t> out);

// RunCompositeGather is the same for kind 8, which fetches or builds its two
// lists through the object's cache (the keys of kinds 3 and 7) and inverts
// them itself when the object de-obfuscates.
[[nodiscard]] int32_t RunCompositeGather(WeightObfuscator& self, const ObfOperation& op,
                                         std::span<const uint8_t> in, std::span<uint8_t> out);

}  // namespace kestrel::obf

#endif  // KESTREL_SRC_OBFUSCATOR_TRANSFORMS_H
